// Footprint trails, jumps and the selected unit's view cone.
import { screenAngle } from '../geometry';
import type { Frame } from './frame';
import { wedge, footprints } from './shapes';

export function drawTrails(f: Frame): void {
  const { g, t, settings: S, yd, at, onMap, states, tracks, jumps, byActor, selected, spellImage, unitColor } = f;
  const trailMs = S.trailS * 1000;
  const spacing = Math.max(9, 1.6 * yd);
  for (const track of tracks) {
    if (track.kind !== 'player') continue;
    const sel = track.actor === selected;
    if (!sel && trailMs <= 0) continue;
    const st = states.get(track.actor);
    if (!st) continue;
    const from = sel ? (S.fullPath ? -Infinity : t - Math.max(trailMs, 20_000)) : t - trailMs;
    footprints(g, track, from, t, st, at, spacing, 6 * yd, unitColor(track), sel);
  }
  g.setLineDash([5, 4]);
  for (const j of jumps) {
    if (j.t > t) break;
    const sel = j.actor === selected;
    const maxAge = Math.max(trailMs, 3000) * (sel ? 5 : 1);
    if (t - j.t > maxAge || !onMap(j.map)) continue;
    const track = byActor.get(j.actor);
    const st = states.get(j.actor);
    if (!track || !st) continue;
    const [x0, y0] = at(j.from[0], j.from[1]);
    const [x1, y1] = at(j.to[0], j.to[1]);
    const len = Math.hypot(x1 - x0, y1 - y0);
    const mx = (x0 + x1) / 2 + (-(y1 - y0) / Math.max(1, len)) * len * 0.25;
    const my = (y0 + y1) / 2 + ((x1 - x0) / Math.max(1, len)) * len * 0.25;
    g.strokeStyle = unitColor(track);
    g.globalAlpha = 0.85 * (1 - (t - j.t) / maxAge);
    g.lineWidth = 1.5;
    g.beginPath();
    g.moveTo(x0, y0);
    g.quadraticCurveTo(mx, my, x1, y1);
    g.stroke();
    const ang = Math.atan2(y1 - my, x1 - mx);
    g.setLineDash([]);
    g.beginPath();
    g.moveTo(x1, y1);
    g.lineTo(x1 - Math.cos(ang - 0.5) * 7, y1 - Math.sin(ang - 0.5) * 7);
    g.moveTo(x1, y1);
    g.lineTo(x1 - Math.cos(ang + 0.5) * 7, y1 - Math.sin(ang + 0.5) * 7);
    g.stroke();
    g.setLineDash([5, 4]);
    const icon = spellImage(j.spell);
    if (icon) g.drawImage(icon, (x0 + 2 * mx + x1) / 4 - 7, (y0 + 2 * my + y1) / 4 - 7, 14, 14);
    g.globalAlpha = 1;
  }
  g.setLineDash([]);
  if (selected !== null && S.viewCone > 0) {
    const track = byActor.get(selected);
    const st = states.get(selected);
    if (track && st && !st.dead && st.facing !== null) {
      const [x, y] = at(st.x, st.y);
      const grad = g.createRadialGradient(x, y, 0, x, y, 140);
      grad.addColorStop(0, `${unitColor(track)}66`);
      grad.addColorStop(1, `${unitColor(track)}00`);
      g.fillStyle = grad;
      wedge(g, x, y, screenAngle(st.facing), ((S.viewCone / 2) * Math.PI) / 180, 140);
      g.fill();
    }
  }
}
