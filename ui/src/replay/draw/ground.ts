// Ground images of mechanics, whatever the mechanic settings say.
import type { Frame } from './frame';

export function drawGroundImages(f: Frame): void {
  const { g, map: m, at, onMap, active, darkImage } = f;
  for (const inst of active) {
    const sh = inst.mech.shape;
    const pic = inst.mech.image as { src?: string; opacity?: number } | undefined;
    if (sh?.type !== 'ground' || !inst.origin || !pic?.src || !onMap(inst.origin.map ?? m.id)) continue;
    const dark = darkImage(pic.src);
    if (!dark) continue;
    const [x0, y0] = at(inst.origin.x + (sh.height ?? 0) / 2, inst.origin.y + (sh.width ?? 0) / 2);
    const [x1, y1] = at(inst.origin.x - (sh.height ?? 0) / 2, inst.origin.y - (sh.width ?? 0) / 2);
    g.globalAlpha = pic.opacity ?? 1;
    g.drawImage(dark, Math.min(x0, x1), Math.min(y0, y1), Math.abs(x1 - x0), Math.abs(y1 - y0));
    g.globalAlpha = 1;
  }
}
