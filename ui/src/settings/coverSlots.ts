// Cover slots: adding, dragging and resizing rectangles in percent of the frame.
import type { CoverFill, CoverSlot } from './form';

export const MAX_SLOTS = 5;
export const MIN_SIZE = 2;

export type DragOp = 'move' | 'nw' | 'ne' | 'sw' | 'se';
export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function newSlot(id: string): CoverSlot {
  return { id, enabled: true, x_pct: 5, y_pct: 5, w_pct: 25, h_pct: 15, fill: { type: 'color', r: 0, g: 0, b: 0 } };
}

export function initialFill(type: CoverFill['type']): CoverFill {
  switch (type) {
    case 'color':
      return { type, r: 0, g: 0, b: 0 };
    case 'image':
      return { type, path: '' };
    case 'blur':
      return { type, radius: 10 };
    default:
      return { type: 'default' };
  }
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// The box after a drag of (dx, dy) percent from the box at the press; with
// an aspect (w ÷ h) the height follows the width.
export function dragBox(op: DragOp, start: Box, dx: number, dy: number, aspect: number | null): Box {
  const { x, y, w, h } = start;
  if (op === 'move') return { x: clamp(x + dx, 0, 100 - w), y: clamp(y + dy, 0, 100 - h), w, h };
  const out = { ...start };
  if (op === 'se' || op === 'ne') {
    out.w = Math.max(MIN_SIZE, w + dx);
  } else {
    out.x = clamp(x + dx, 0, x + w - MIN_SIZE);
    out.w = Math.max(MIN_SIZE, w - (out.x - x));
  }
  if (op === 'se' || op === 'sw') {
    out.h = aspect ? out.w / aspect : Math.max(MIN_SIZE, h + dy);
  } else if (aspect) {
    out.h = out.w / aspect;
    out.y = clamp(y + h - out.h, 0, y + h - MIN_SIZE);
  } else {
    out.y = clamp(y + dy, 0, y + h - MIN_SIZE);
    out.h = Math.max(MIN_SIZE, h - (out.y - y));
  }
  return out;
}

export function hexOf(fill: { r: number; g: number; b: number }): string {
  return `#${[fill.r, fill.g, fill.b].map((c) => c.toString(16).padStart(2, '0')).join('')}`;
}
export function rgbOf(hex: string): { r: number; g: number; b: number } | null {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  return m ? { r: parseInt(m[1], 16), g: parseInt(m[2], 16), b: parseInt(m[3], 16) } : null;
}
export function fileName(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? '';
  return name || '—';
}
// The height that keeps a picture's proportions at width w, two decimals.
export const fittedHeight = (w: number, naturalW: number, naturalH: number) =>
  Math.round((w / (naturalW / naturalH)) * 100) / 100;
