// The map, dimmed, under a vignette; without a map the vignette is the background itself.
import type { Frame } from './frame';
import { BG, VIGNETTE_EDGE } from './style';

export function drawBackground(f: Frame, img: HTMLCanvasElement | null): void {
  const { g, w, h, map: m, settings: S, view: v } = f;
  const vig = g.createRadialGradient(w / 2, h / 2, 0.35 * Math.min(w, h), w / 2, h / 2, 0.6 * Math.hypot(w, h));
  if (img) {
    g.fillStyle = BG;
    g.fillRect(0, 0, w, h);
    g.drawImage(img, v.ox, v.oy, m.w * v.s, m.h * v.s);
    g.fillStyle = BG;
    g.globalAlpha = S.mapDim;
    g.fillRect(0, 0, w, h);
    g.globalAlpha = 1;
    vig.addColorStop(0, 'rgba(0,0,0,0)');
    vig.addColorStop(1, 'rgba(0,0,0,0.7)');
  } else {
    vig.addColorStop(0, BG);
    vig.addColorStop(1, VIGNETTE_EDGE);
  }
  g.fillStyle = vig;
  g.fillRect(0, 0, w, h);
}
