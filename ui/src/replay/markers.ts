// The eight raid-target markers as 16-unit vector symbols: drawn on the map
// canvas and, by RaidMarker, as small inline pictures.

export interface MarkerSymbol {
  color: string;
  // SVG path data in a 16 × 16 box; holes (the skull's eyes) use even-odd filling
  d: string;
}

export const RAID_MARKERS: Record<number, MarkerSymbol> = {
  1: { color: '#f5d33a', d: 'M8.00 1.40 L9.70 6.05 L14.66 6.24 L10.76 9.30 L12.11 14.06 L8.00 11.30 L3.89 14.06 L5.24 9.30 L1.34 6.24 L6.30 6.05 Z' },
  2: { color: '#f08a24', d: 'M8 1.5 A6.5 6.5 0 1 1 7.99 1.5 Z' },
  3: { color: '#c35be0', d: 'M8 1 L14 8 L8 15 L2 8 Z' },
  4: { color: '#3fc24a', d: 'M8 2 L15 14 L1 14 Z' },
  5: { color: '#c8d4e0', d: 'M10.5 1.8 A6.6 6.6 0 1 0 14.6 11.2 A5.4 5.4 0 0 1 10.5 1.8 Z' },
  6: { color: '#2f8bea', d: 'M2.5 2.5 H13.5 V13.5 H2.5 Z' },
  7: { color: '#e8463a', d: 'M3.5 1.5 L8 6 L12.5 1.5 L14.5 3.5 L10 8 L14.5 12.5 L12.5 14.5 L8 10 L3.5 14.5 L1.5 12.5 L6 8 L1.5 3.5 Z' },
  8: {
    color: '#f2f2f2',
    d: 'M8 1.5 C12 1.5 14 4 14 7.2 C14 9.4 12.8 10.6 11.6 11.2 V14.5 H4.4 V11.2 C3.2 10.6 2 9.4 2 7.2 C2 4 4 1.5 8 1.5 Z M5.8 6.2 A1.6 1.6 0 1 0 5.81 6.2 Z M10.2 6.2 A1.6 1.6 0 1 0 10.21 6.2 Z',
  },
};

const paths = new Map<number, Path2D>();

// Marker m (1 to 8) of `size` pixels centred on (x, y), with a dark outline.
export function drawRaidMarker(g: CanvasRenderingContext2D, m: number, x: number, y: number, size: number): void {
  const sym = RAID_MARKERS[m];
  if (!sym) return;
  let p = paths.get(m);
  if (!p) paths.set(m, (p = new Path2D(sym.d)));
  const k = size / 16;
  g.save();
  g.translate(x - size / 2, y - size / 2);
  g.scale(k, k);
  g.lineJoin = 'round';
  g.lineWidth = 2 / k;
  g.strokeStyle = 'rgba(0,0,0,0.85)';
  g.stroke(p);
  g.fillStyle = sym.color;
  g.fill(p, 'evenodd');
  g.restore();
}
