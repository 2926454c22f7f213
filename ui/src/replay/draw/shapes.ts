// Drawing primitives of the replay picture: paths, rings, markers and badges.
import { lastAtOrBefore, type ReplayTrack, type UnitState } from '../geometry';

export function circlePath(g: CanvasRenderingContext2D, x: number, y: number, r: number): void {
  g.beginPath();
  g.arc(x, y, r, 0, Math.PI * 2);
}

// A pie slice from (x, y) facing `a`, `half` radians to each side.
export function wedge(g: CanvasRenderingContext2D, x: number, y: number, a: number, half: number, r: number): void {
  g.beginPath();
  g.moveTo(x, y);
  g.arc(x, y, r, a - half, a + half);
  g.closePath();
}

// Fills the current path faintly and strokes it.
export function fillStroke(g: CanvasRenderingContext2D, color: string, fade: number, fill = 0.1, width = 1.5): void {
  g.fillStyle = color;
  g.globalAlpha = fill * fade;
  g.fill();
  g.strokeStyle = color;
  g.globalAlpha = 0.9 * fade;
  g.lineWidth = width;
  g.stroke();
  g.globalAlpha = 1;
}

export interface FootprintSpot {
  x: number;
  y: number;
  // 0 (oldest quarter) to 3 (newest)
  band: number;
}
const BANDS = 4;

// Alternating footprints every `spacing` pixels along a path of screen points;
// a step longer than `breakPx` (a jump, a gap in the samples) leaves none.
export function footprintSpots(pts: [number, number][], spacing: number, breakPx: number): FootprintSpot[] {
  const out: FootprintSpot[] = [];
  if (pts.length < 2) return out;
  let carry = 0;
  let step = 0;
  const total = pts.length - 1;
  for (let k = 1; k < pts.length; k++) {
    const [x0, y0] = pts[k - 1];
    const [x1, y1] = pts[k];
    const len = Math.hypot(x1 - x0, y1 - y0);
    if (len > breakPx) {
      carry = 0;
      continue;
    }
    const nx = -(y1 - y0) / (len || 1);
    const ny = (x1 - x0) / (len || 1);
    let d = spacing - carry;
    while (d <= len) {
      const f = d / (len || 1);
      const side = step++ % 2 ? 1 : -1;
      const band = Math.min(BANDS - 1, Math.floor((BANDS * (k - 1 + f)) / total));
      out.push({ x: x0 + (x1 - x0) * f + nx * side * 2.2, y: y0 + (y1 - y0) * f + ny * side * 2.2, band });
      d += spacing;
    }
    carry = len - (d - spacing);
  }
  return out;
}

// The footprints of a track from `from` to t, fading in from old to new.
export function footprints(
  g: CanvasRenderingContext2D,
  track: ReplayTrack,
  from: number,
  t: number,
  now: UnitState,
  at: (x: number, y: number) => [number, number],
  spacing: number,
  breakPx: number,
  color: string,
  strong: boolean,
): void {
  const end = lastAtOrBefore(track.t, t);
  if (end < 0) return;
  let i = Math.max(0, lastAtOrBefore(track.t, from));
  if (track.t[i] < from) i++;
  const pts: [number, number][] = [];
  for (let k = i; k <= end; k++) if ((track.map?.[k] ?? 0) === now.map) pts.push(at(track.x[k], track.y[k]));
  pts.push(at(now.x, now.y));
  if (pts.length < 2) return;
  g.fillStyle = color;
  const size = strong ? 2.4 : 1.6;
  // Footprints are filled in four strengths, old to new: one path each.
  let band = -1;
  for (const s of footprintSpots(pts, spacing, breakPx)) {
    if (s.band !== band) {
      if (band >= 0) g.fill();
      band = s.band;
      g.globalAlpha = ((strong ? 0.9 : 0.6) * (band + 1)) / BANDS;
      g.beginPath();
    }
    g.moveTo(s.x + size, s.y);
    g.arc(s.x, s.y, size, 0, Math.PI * 2);
  }
  if (band >= 0) g.fill();
  g.globalAlpha = 1;
}

// A ring filled clockwise from the top to `frac`.
export function ring(g: CanvasRenderingContext2D, x: number, y: number, r: number, frac: number, color: string, width: number): void {
  g.strokeStyle = color;
  g.lineWidth = width;
  g.beginPath();
  g.arc(x, y, r, -Math.PI / 2, -Math.PI / 2 + Math.PI * 2 * Math.max(0, Math.min(1, frac)));
  g.stroke();
}

export function roundRect(g: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  g.beginPath();
  g.roundRect(x, y, w, h, Math.min(r, h / 2, w / 2));
}

export function orb(g: CanvasRenderingContext2D, x: number, y: number, r: number, color: string, alpha: number): void {
  const grad = g.createRadialGradient(x, y, 0, x, y, r * 1.8);
  grad.addColorStop(0, color);
  grad.addColorStop(0.45, `${color}aa`);
  grad.addColorStop(1, `${color}00`);
  g.globalAlpha = alpha;
  g.fillStyle = grad;
  g.beginPath();
  g.arc(x, y, r * 1.8, 0, Math.PI * 2);
  g.fill();
  g.fillStyle = '#ffffff';
  g.beginPath();
  g.arc(x, y, r * 0.35, 0, Math.PI * 2);
  g.fill();
  g.globalAlpha = 1;
}

export function skull(g: CanvasRenderingContext2D, x: number, y: number, r: number): void {
  g.fillStyle = '#f2f2f2';
  g.beginPath();
  g.arc(x, y - r * 0.15, r * 0.75, Math.PI, 0);
  g.lineTo(x + r * 0.5, y + r * 0.6);
  g.lineTo(x - r * 0.5, y + r * 0.6);
  g.closePath();
  g.fill();
  g.fillStyle = '#0B0E10';
  g.beginPath();
  g.arc(x - r * 0.3, y - r * 0.1, r * 0.18, 0, Math.PI * 2);
  g.arc(x + r * 0.3, y - r * 0.1, r * 0.18, 0, Math.PI * 2);
  g.fill();
}

export function tombstone(g: CanvasRenderingContext2D, x: number, y: number, r: number): void {
  const w = r * 1.2;
  const h = r * 1.5;
  g.fillStyle = '#6f7773';
  g.strokeStyle = '#2a2f2d';
  g.lineWidth = 1.5;
  g.beginPath();
  g.moveTo(x - w / 2, y + h / 2);
  g.lineTo(x - w / 2, y - h / 2 + w / 2);
  g.arc(x, y - h / 2 + w / 2, w / 2, Math.PI, 0);
  g.lineTo(x + w / 2, y + h / 2);
  g.closePath();
  g.fill();
  g.stroke();
  g.strokeStyle = '#2a2f2d';
  g.beginPath();
  g.moveTo(x, y - h * 0.2);
  g.lineTo(x, y + h * 0.25);
  g.moveTo(x - w * 0.22, y - h * 0.02);
  g.lineTo(x + w * 0.22, y - h * 0.02);
  g.stroke();
}

function badgeText(g: CanvasRenderingContext2D, x: number, y: number, r: number, text: string): void {
  if (!text) return;
  g.fillStyle = '#0B0E10';
  g.font = `bold ${Math.round(r * 1.4)}px sans-serif`;
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  g.fillText(text, x, y + 0.5);
  g.textBaseline = 'alphabetic';
}

export function numberBadge(g: CanvasRenderingContext2D, x: number, y: number, r: number, color: string, text: string): void {
  g.fillStyle = color;
  g.beginPath();
  g.arc(x, y, r, 0, Math.PI * 2);
  g.fill();
  badgeText(g, x, y, r, text);
}

export function shieldBadge(g: CanvasRenderingContext2D, x: number, y: number, r: number, color: string, text: string): void {
  g.fillStyle = color;
  g.beginPath();
  g.moveTo(x - r, y - r * 0.8);
  g.lineTo(x, y - r * 1.1);
  g.lineTo(x + r, y - r * 0.8);
  g.lineTo(x + r * 0.8, y + r * 0.3);
  g.lineTo(x, y + r * 1.1);
  g.lineTo(x - r * 0.8, y + r * 0.3);
  g.closePath();
  g.fill();
  badgeText(g, x, y, r * 0.9, text);
}
