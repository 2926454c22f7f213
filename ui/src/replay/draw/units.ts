// The units: bosses, other NPCs, players on top, with facing, portraits,
// death, selection, defensives and the enemies' health and shields.
import { formatCompact } from '../../lib/format';
import { screenAngle } from '../geometry';
import { vitalsAt } from '../vitals';
import { unitRadius, type Frame, type PlacedUnit } from './frame';
import { angelAt, drawOrder, lastShield, vitalText } from './scene';
import { circlePath, ring, orb, tombstone } from './shapes';
import { FAIL, SELECT, NPC, SHIELD, VITALS } from './style';

// Returns where each drawn unit went.
export function drawUnits(f: Frame, lineSources: Set<number>): Map<number, PlacedUnit> {
  const { g, t, settings: S, compact, at, asks, line, states, tracks, roles, bosses, selected, hovered, tones, image, spellImage, unitColor, portraitOf, visible } = f;
  const placedUnits = new Map<number, PlacedUnit>();
  const order = drawOrder(tracks, (actor) => states.has(actor), bosses, selected);
  const vf = S.vitals.for;
  for (const track of order) {
    const st = states.get(track.actor)!;
    if (!visible(track, st, t)) continue;
    const player = track.kind === 'player';
    const boss = bosses.has(track.actor);
    const angel = player && st.dead && angelAt(track, t);
    const dead = st.dead && !angel;
    const [x, y] = at(st.x, st.y);
    const r = unitRadius(f, track);
    const sel = track.actor === selected;
    const color = player ? unitColor(track) : boss ? FAIL : lineSources.has(track.actor) ? tones.warn : NPC;
    placedUnits.set(track.actor, { x, y, r, alive: !dead });
    if (roles.get(track.npcId ?? -1) === 'orb') {
      orb(g, x, y, r, tones.good, 1);
      continue;
    }
    if (player && dead) {
      tombstone(g, x, y, r);
      if (sel) ring(g, x, y, r + 4, 1, SELECT, 2.5);
      continue;
    }
    if (track.actor === hovered && !sel) {
      circlePath(g, x, y, r + 6);
      g.fillStyle = 'rgba(238,240,244,0.18)';
      g.fill();
    }
    const faceOn = !dead && st.facing !== null && (S.facing === 'all' || (S.facing === 'players' && player) || (boss && S.facing !== 'off'));
    if (faceOn) {
      const a = screenAngle(st.facing!);
      g.fillStyle = color;
      g.beginPath();
      g.moveTo(x + Math.cos(a) * (r + 7), y + Math.sin(a) * (r + 7));
      g.lineTo(x + Math.cos(a + 0.35) * (r + 1.5), y + Math.sin(a + 0.35) * (r + 1.5));
      g.lineTo(x + Math.cos(a - 0.35) * (r + 1.5), y + Math.sin(a - 0.35) * (r + 1.5));
      g.closePath();
      g.fill();
    }
    circlePath(g, x + 1.2, y + 1.8, r);
    g.fillStyle = 'rgba(0,0,0,0.45)';
    g.fill();
    circlePath(g, x, y, r);
    g.fillStyle = player ? color : '#15191b';
    g.fill();
    const pic = portraitOf(track);
    const pi = pic ? image(pic) : null;
    if (pi) {
      g.save();
      circlePath(g, x, y, r - 2);
      g.clip();
      if (dead) g.globalAlpha = 0.45;
      g.drawImage(pi, x - r + 2, y - r + 2, 2 * r - 4, 2 * r - 4);
      g.restore();
    }
    circlePath(g, x, y, r);
    g.strokeStyle = dead ? '#5a625e' : color;
    g.lineWidth = player || boss ? 2.5 : 1.5;
    g.stroke();
    if (dead) {
      g.strokeStyle = FAIL;
      g.lineWidth = 2;
      g.beginPath();
      g.moveTo(x - r * 0.6, y - r * 0.6);
      g.lineTo(x + r * 0.6, y + r * 0.6);
      g.moveTo(x + r * 0.6, y - r * 0.6);
      g.lineTo(x - r * 0.6, y + r * 0.6);
      g.stroke();
    }
    if (angel) {
      g.setLineDash([3, 3]);
      ring(g, x, y, r + 3, 1, '#f2f2f2', 1.5);
      g.setLineDash([]);
    }
    if (sel) ring(g, x, y, r + 4, 1, SELECT, 2.5);
    if (player) {
      const save = (track.saves ?? []).find(([st0]) => st0 <= t && t <= st0 + 4000);
      const si = save ? spellImage(save[1]) : null;
      if (si) g.drawImage(si, x + r * 0.45, y - r * 1.25, r * 0.8, r * 0.8);
    }
    const vitalsOn = !player && !dead && (vf === 'all' || (vf === 'bosses' && boss) || (vf === 'adds' && !boss));
    if (vitalsOn) {
      const vt = vitalsAt(track, t);
      let ringR = r + 3;
      const texts: { text: string; color: string }[] = [];
      const vv = S.vitals.values;
      const valueText = (pct: number, abs: number) => vitalText(vv, pct, abs, formatCompact);
      if (S.vitals.hp) {
        ring(g, x, y, ringR, vt.hp / 100, FAIL, 2);
        texts.push({ text: valueText(vt.hp, vt.hpAbs), color: FAIL });
        ringR += 3;
      }
      const sh = lastShield(track, t);
      if (S.vitals.shield && sh && sh.v > 0 && sh.cap > 0) {
        ring(g, x, y, ringR, sh.v / sh.cap, SHIELD, 2);
        texts.push({ text: valueText((100 * sh.v) / sh.cap, sh.v), color: SHIELD });
      }
      // The values above the unit take part in the label layout, so they keep clear of names and shapes' texts.
      if (vv !== 'off' && !compact)
        texts.forEach((v, i) =>
          asks.push({ key: `v:${track.actor}:${i}`, text: v.text, x, y: y - ringR - 4 - line / 2 - i * (line + 2), color: v.color, priority: VITALS }),
        );
    }
  }
  return placedUnits;
}
