// What sits on the drawn units: boosts, badges, stacks, marks, tags, "!" and interrupt counts.
import { lastAtOrBefore, mechanicAnchor, stackCountAt } from '../geometry';
import { mechanicDrawn, type Frame, type PlacedUnit } from './frame';
import { circlePath, fillStroke, ring, orb, numberBadge, shieldBadge } from './shapes';
import { KICK, AVOID } from './style';

// Boost icons left of their player.
export function drawBoosts(f: Frame, placedUnits: Map<number, PlacedUnit>): void {
  const { g, t, boosts, spellImage } = f;
  for (const b of boosts) {
    if (b.start > t) break;
    if (t > b.end) continue;
    const u = placedUnits.get(b.actor);
    const icon = spellImage(b.spell);
    if (!u || !icon) continue;
    const s = Math.max(12, 1.1 * u.r);
    g.globalAlpha = Math.min(1, (b.end - t) / 600);
    g.drawImage(icon, u.x - u.r - s - 2, u.y - s / 2, s, s);
    g.globalAlpha = 1;
  }
}

export function drawBadges(f: Frame, placedUnits: Map<number, PlacedUnit>): void {
  const { g, t, compact, yd, asks, line, active, kicks, selected, hovered, tones, labelFor } = f;
  const showMech = f.settings.showMechanics;
  if (showMech) {
    const marks = new Map<number, number>();
    const tagged = new Set<string>();
    const warned = new Set<number>();
    for (const inst of active) {
      if (!mechanicDrawn(f, inst)) continue;
      const type = inst.mech.shape?.type;
      const anchor = mechanicAnchor(inst);
      if (type === 'badge') {
        const u = inst.dst == null ? undefined : placedUnits.get(inst.dst);
        if (!u) continue;
        const sh = inst.mech.shape!;
        const color = inst.mech.color ?? tones.good;
        if (sh.radius) {
          circlePath(g, u.x, u.y, sh.radius * yd);
          fillStroke(g, color, 0.8, 0.08, 1);
        }
        const bx = u.x + u.r * 0.85;
        const by = u.y - u.r * 0.85;
        const br = Math.max(4, u.r * 0.45);
        orb(g, bx, by, br, color, 1);
        const left = Math.max(0, inst.end - t);
        ring(g, bx, by, br + 2.5, inst.end > inst.start ? left / (inst.end - inst.start) : 0, color, 2);
        if (!compact) asks.push({ key: `b:${inst.mech.id}:${inst.start}:${inst.dst}`, text: `${(left / 1000).toFixed(1)} s`, x: bx + br + 16, y: by, color, priority: 30 });
      } else if (type === 'stacks') {
        const u = anchor == null ? undefined : placedUnits.get(anchor);
        const n = stackCountAt(inst, t);
        if (!u || !u.alive || n <= 0) continue;
        shieldBadge(g, u.x - u.r * 0.9, u.y - u.r * 0.9, Math.max(6, u.r * 0.55), inst.mech.color ?? tones.warn, inst.mech.shape?.count === false ? '' : String(n));
      } else if (type === 'mark') {
        const u = anchor == null ? undefined : placedUnits.get(anchor);
        if (!u) continue;
        const k = marks.get(anchor!) ?? 0;
        marks.set(anchor!, k + 1);
        g.setLineDash([4, 3]);
        ring(g, u.x, u.y, u.r + 6 + 4 * k, 1, inst.mech.color ?? tones.warn, 2);
        g.setLineDash([]);
        const label = labelFor(inst);
        const near = anchor === selected || anchor === hovered;
        if (label && !inst.mech.avoid && near && !compact)
          asks.push({ key: `k:${inst.mech.id}:${anchor}`, text: label, x: u.x, y: u.y + u.r + 10 + 4 * k + line / 2, color: inst.mech.color ?? tones.warn, priority: 40 });
      } else if (type === 'tag') {
        const u = anchor == null ? undefined : placedUnits.get(anchor);
        const key = `${inst.mech.id}:${anchor}`;
        if (!u || compact || tagged.has(key)) continue;
        tagged.add(key);
        asks.push({ key: `t:${key}`, text: labelFor(inst), x: u.x, y: u.y - u.r - line, color: inst.mech.color ?? tones.warn, priority: 40 });
      }
      if (inst.avoidFail && inst.dst != null && !warned.has(inst.dst)) {
        const u = placedUnits.get(inst.dst);
        if (!u || !u.alive) continue;
        warned.add(inst.dst);
        numberBadge(g, u.x + u.r * 0.85, u.y + u.r * 0.85, Math.max(6, u.r * 0.5), AVOID, '!');
      }
    }
  }
  for (const [src, times] of kicks) {
    const u = placedUnits.get(src);
    const n = lastAtOrBefore(times, t) + 1;
    if (!u || !u.alive || n <= 0) continue;
    numberBadge(g, u.x - u.r * 0.85, u.y + u.r * 0.85, Math.max(6, u.r * 0.5), KICK, String(n));
  }
}
