// Shapes drawn over the video: their rules, their drawing on a canvas, and
// the screenshot of a frame with them. Coordinates are fractions 0..1 of the
// drawing area; widths and text sizes fractions of its height.

export type Point = [number, number];
export type Tool = 'free' | 'arrow' | 'rect' | 'ellipse' | 'text';
export type Shape =
  | { kind: 'free'; points: Point[]; color: string; width: number }
  | { kind: 'arrow' | 'rect' | 'ellipse'; from: Point; to: Point; color: string; width: number }
  | { kind: 'text'; at: Point; text: string; size: number; color: string; width: number };

export const TOOLS: Tool[] = ['free', 'arrow', 'rect', 'ellipse', 'text'];
export const COLORS = ['#FFFFFF', '#00D47A', '#FFD400', '#111316'];
export const CUSTOM_COLOR = '#FF3B30';
export const WIDTHS = [0.005, 0.009, 0.015];
export const TEXT_SIZE = 0.05;

// Whether a finished stroke is kept: a free line with more than one point, a
// drag whose diagonal on screen is longer than 4 px, any text.
export function keepShape(shape: Shape, areaW: number, areaH: number): boolean {
  if (shape.kind === 'free') return shape.points.length > 1;
  if (shape.kind === 'text') return shape.text.length > 0;
  return Math.hypot((shape.to[0] - shape.from[0]) * areaW, (shape.to[1] - shape.from[1]) * areaH) > 4;
}

// The two strokes of an arrow head at ±30° from the shaft, max(10 px, 3.2 × line width) long.
export function arrowHead(from: Point, to: Point, lineWidth: number): [Point, Point] {
  const len = Math.max(10, 3.2 * lineWidth);
  const angle = Math.atan2(to[1] - from[1], to[0] - from[0]);
  const wing = (a: number): Point => [to[0] - len * Math.cos(angle + a), to[1] - len * Math.sin(angle + a)];
  return [wing(Math.PI / 6), wing(-Math.PI / 6)];
}

// The picture's place inside a box that shows it whole (letterboxed).
export function letterbox(videoW: number, videoH: number, boxW: number, boxH: number): { x: number; y: number; w: number; h: number } {
  if (!(videoW > 0 && videoH > 0 && boxW > 0 && boxH > 0)) return { x: 0, y: 0, w: boxW, h: boxH };
  const wide = boxW * videoH > videoW * boxH;
  const w = wide ? (videoW * boxH) / videoH : boxW;
  const h = wide ? boxH : (videoH * boxW) / videoW;
  return { x: (boxW - w) / 2, y: (boxH - h) / 2, w, h };
}

// Draws the shapes on a context of w × h pixels.
export function drawShapes(g: CanvasRenderingContext2D, shapes: Shape[], w: number, h: number, fontFamily = 'Sora, sans-serif'): void {
  g.lineCap = 'round';
  g.lineJoin = 'round';
  for (const s of shapes) {
    g.strokeStyle = s.color;
    g.fillStyle = s.color;
    g.lineWidth = Math.max(1, s.width * h);
    if (s.kind === 'free') {
      g.beginPath();
      s.points.forEach(([x, y], i) => (i ? g.lineTo(x * w, y * h) : g.moveTo(x * w, y * h)));
      g.stroke();
    } else if (s.kind === 'text') {
      g.save();
      g.font = `600 ${Math.round(s.size * h)}px ${fontFamily}`;
      g.textBaseline = 'top';
      g.shadowColor = 'rgba(0,0,0,.6)';
      g.shadowBlur = Math.max(2, s.size * h * 0.15);
      g.fillText(s.text, s.at[0] * w, s.at[1] * h);
      g.restore();
    } else {
      const a: Point = [s.from[0] * w, s.from[1] * h];
      const b: Point = [s.to[0] * w, s.to[1] * h];
      g.beginPath();
      if (s.kind === 'arrow') {
        g.moveTo(a[0], a[1]);
        g.lineTo(b[0], b[1]);
        const [l, r] = arrowHead(a, b, g.lineWidth);
        g.moveTo(l[0], l[1]);
        g.lineTo(b[0], b[1]);
        g.lineTo(r[0], r[1]);
      } else if (s.kind === 'rect') {
        g.rect(Math.min(a[0], b[0]), Math.min(a[1], b[1]), Math.abs(b[0] - a[0]), Math.abs(b[1] - a[1]));
      } else {
        g.ellipse((a[0] + b[0]) / 2, (a[1] + b[1]) / 2, Math.abs(b[0] - a[0]) / 2, Math.abs(b[1] - a[1]) / 2, 0, 0, Math.PI * 2);
      }
      g.stroke();
    }
  }
}
