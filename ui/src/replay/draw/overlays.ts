// Cast bars, raid markers and names; then every label of the frame laid out and drawn.
import { markerAt, shortName } from '../geometry';
import { layoutLabels, type PlacedLabel } from '../labels';
import { drawRaidMarker } from '../markers';
import type { Frame, PlacedUnit } from './frame';
import { angelAt, nameShown } from './scene';
import { circlePath, ring, roundRect } from './shapes';
import { LABEL_BG } from './style';

// Returns the placed labels.
export function drawOverlays(f: Frame, placedUnits: Map<number, PlacedUnit>, chaseLabelled: Set<number>): PlacedLabel[] {
  const { g, t, settings: S, compact, asks, blocked, fontSize, line, states, tracks, casts, bosses, selected, hovered, tones, spellImage, unitColor, tr, textWidth, previousOffsets } = f;
  if (S.casts !== 'off') {
    const stacked = new Map<number, number>();
    g.font = `${fontSize}px sans-serif`;
    for (const cst of casts) {
      if (cst.outcome !== 'channel' || cst.start > t || cst.end < t) continue;
      if (S.casts === 'bosses' && !bosses.has(cst.actor)) continue;
      const u = placedUnits.get(cst.actor);
      if (!u) continue;
      const f = cst.end > cst.start ? (t - cst.start) / (cst.end - cst.start) : 1;
      ring(g, u.x, u.y, u.r + 9, f, tones.warn, 2.5);
      if (compact) continue;
      const k = stacked.get(cst.actor) ?? 0;
      stacked.set(cst.actor, k + 1);
      const text = `${cst.name || `#${cst.spell}`} · ${((cst.end - t) / 1000).toFixed(1)} s`;
      const bw2 = Math.min(220, textWidth(g, text) + 30);
      const bx = u.x - bw2 / 2;
      const by = u.y + u.r + 12 + k * 24;
      g.fillStyle = LABEL_BG;
      roundRect(g, bx, by, bw2, 20, 4);
      g.fill();
      const icon = spellImage(cst.spell);
      if (icon) g.drawImage(icon, bx + 3, by + 3, 14, 14);
      g.fillStyle = tones.neutral;
      g.textAlign = 'left';
      g.textBaseline = 'middle';
      g.fillText(text, bx + 21, by + 10, bw2 - 24);
      g.fillStyle = tones.warn;
      g.fillRect(bx, by + 18, bw2 * f, 2);
      blocked.push({ x0: bx, y0: by, x1: bx + bw2, y1: by + 20 });
    }
  }
  const markerTop = new Map<number, number>();
  for (const track of tracks) {
    const u = placedUnits.get(track.actor);
    if (!u || !u.alive) continue;
    const mk = markerAt(track, t);
    if (mk < 1 || mk > 8) continue;
    const s = Math.max(22, 1.8 * u.r);
    drawRaidMarker(g, mk, u.x, u.y - u.r - 4 - s / 2, s);
    markerTop.set(track.actor, u.y - u.r - 4 - s);
  }
  const n = S.names;
  for (const track of tracks) {
    const u = placedUnits.get(track.actor);
    if (!u || chaseLabelled.has(track.actor)) continue;
    const st = states.get(track.actor)!;
    const player = track.kind === 'player';
    const angel = player && st.dead && angelAt(track, t);
    const deadPlayer = player && st.dead && !angel;
    const sel = track.actor === selected;
    if (!nameShown(n, { player, deadPlayer, angel, selected: sel, hovered: track.actor === hovered })) continue;
    const text = angel ? `${shortName(track.name)} · ${tr('replay.angel')}` : shortName(track.name);
    const top = markerTop.get(track.actor) ?? u.y - u.r - (deadPlayer ? 6 : 2);
    asks.push({ key: `n:${track.actor}`, text, x: u.x, y: top - line / 2 - 1, color: player ? unitColor(track) : tones.neutral, priority: 20, fixed: true });
  }
  g.font = `${fontSize}px sans-serif`;
  const placed = layoutLabels(asks, (a) => textWidth(g, a.text) + (a.dot ? 18 : 12), line, previousOffsets, blocked);
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  for (const p of placed) {
    const a = p.ask;
    g.globalAlpha = a.alpha ?? 1;
    g.fillStyle = LABEL_BG;
    roundRect(g, p.x0, p.y0, p.x1 - p.x0, p.y1 - p.y0, (p.y1 - p.y0) / 2);
    g.fill();
    if (a.dot) {
      g.fillStyle = a.dot;
      circlePath(g, p.x0 + 8, p.y, 3);
      g.fill();
      g.fillStyle = tones.neutral;
      g.fillText(a.text, p.x + 3, p.y + 0.5);
    } else {
      g.fillStyle = a.color;
      g.fillText(a.text, p.x, p.y + 0.5);
    }
  }
  g.globalAlpha = 1;
  g.textBaseline = 'alphabetic';
  return placed;
}
