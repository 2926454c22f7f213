// Lines between units (a source and its target) and icons of the active mechanics.
import { instanceFade, lastAtOrBefore, mechanicSpotAt, shortName, type Instance } from '../geometry';
import { shownState, unitRadius, mechanicDrawn, type Frame } from './frame';
import { circlePath, fillStroke, orb, skull } from './shapes';

// Returns the NPCs that are the source of a line and those labelled with their target's name.
export function drawLinks(f: Frame): { lineSources: Set<number>; chaseLabelled: Set<number> } {
  const { g, t, compact, yd, at, onMap, unitR, asks, line, active, states, byActor, selected, tones, unitColor } = f;
  const showMech = f.settings.showMechanics;
  const lineSources = new Set<number>();
  const chaseLabelled = new Set<number>();
  if (showMech) {
    for (const inst of active) {
      if (!mechanicDrawn(f, inst)) continue;
      const type = inst.mech.shape?.type;
      if (type === 'line') drawLine(inst);
      else if (type === 'icon') drawIcon(inst);
    }
  }
  function drawLine(inst: Instance): void {
    const dstTrack = inst.dst == null ? undefined : byActor.get(inst.dst);
    const srcTrack = inst.src == null ? undefined : byActor.get(inst.src);
    const db = shownState(f, inst.dst);
    if (!dstTrack || !srcTrack || !db) return;
    let sa: { x: number; y: number } | null = states.get(srcTrack.actor) ?? null;
    let ghost = false;
    if (!sa) {
      const i = lastAtOrBefore(srcTrack.t, t);
      if (i < 0 || srcTrack.t[i] < inst.start - 2000 || !onMap(srcTrack.map?.[i])) return;
      sa = { x: srcTrack.x[i], y: srcTrack.y[i] };
      ghost = true;
    }
    const [x0, y0] = at(sa.x, sa.y);
    const [x1, y1] = at(db.x, db.y);
    const color = dstTrack.kind === 'player' ? unitColor(dstTrack) : (inst.mech.color ?? tones.warn);
    const dim = selected !== null && inst.src !== selected && inst.dst !== selected ? 0.25 : 1;
    const fade = instanceFade(inst, t) * dim * (ghost ? 0.5 : 1);
    g.strokeStyle = color;
    g.fillStyle = color;
    g.lineWidth = 2;
    g.globalAlpha = 0.8 * fade;
    if (ghost) g.setLineDash([2, 4]);
    g.beginPath();
    g.moveTo(x0, y0);
    g.lineTo(x1, y1);
    g.stroke();
    g.setLineDash([]);
    const a = Math.atan2(y1 - y0, x1 - x0);
    const tipX = x1 - Math.cos(a) * unitR;
    const tipY = y1 - Math.sin(a) * unitR;
    g.beginPath();
    g.moveTo(tipX, tipY);
    g.lineTo(tipX - Math.cos(a - 0.45) * 9, tipY - Math.sin(a - 0.45) * 9);
    g.lineTo(tipX - Math.cos(a + 0.45) * 9, tipY - Math.sin(a + 0.45) * 9);
    g.closePath();
    g.fill();
    g.globalAlpha = 1;
    if (ghost) {
      g.globalAlpha = 0.35 * dim;
      circlePath(g, x0, y0, unitRadius(f, srcTrack));
      g.fillStyle = unitColor(srcTrack);
      g.fill();
      g.globalAlpha = 1;
    }
    if (srcTrack.kind !== 'player') {
      lineSources.add(srcTrack.actor);
      if (dstTrack.kind === 'player' && !chaseLabelled.has(srcTrack.actor) && !compact && !ghost) {
        chaseLabelled.add(srcTrack.actor);
        asks.push({ key: `c:${srcTrack.actor}`, text: shortName(dstTrack.name), x: x0, y: y0 - unitRadius(f, srcTrack) - line / 2 - 4, color, priority: 30, fixed: true });
      }
    }
  }
  function drawIcon(inst: Instance): void {
    const spot = mechanicSpotAt(inst, byActor, t) ?? (inst.origin ? { ...inst.origin, map: inst.origin.map ?? 0, facing: null } : null);
    if (!spot || !onMap(spot.map)) return;
    const sh = inst.mech.shape!;
    const [x, y] = at(spot.x, spot.y);
    const fadeIn = Math.max(0, Math.min(1, (t - inst.start) / 250));
    const r = unitR * 0.8;
    if (sh.icon === 'skull') {
      if (t > inst.end) return;
      g.globalAlpha = fadeIn;
      skull(g, x, y, r);
      g.globalAlpha = 1;
      return;
    }
    if (sh.radius) {
      circlePath(g, x, y, sh.radius * yd);
      fillStroke(g, tones.good, fadeIn * 0.8, 0.08, 1);
    }
    orb(g, x, y, r, tones.good, fadeIn);
  }
  return { lineSources, chaseLabelled };
}
