// A 2D context that records what is drawn (happy-dom draws nothing): every
// method call with its arguments, and every fill and stroke with the path it
// paints and the style it paints with. `fakeCanvas()` makes each canvas hand
// out one such context; `contextOf(canvas)` is that canvas's recording.
import { vi } from 'vitest';

export interface Arc {
  x: number;
  y: number;
  r: number;
  start: number;
  end: number;
}
export interface Paint {
  op: 'fill' | 'stroke';
  style: string;
  alpha: number;
  // the arcs of the painted path
  arcs: Arc[];
}
export interface Recording {
  calls: { name: string; args: unknown[] }[];
  paints: Paint[];
  // where in `paints` the last frame began (its setTransform call)
  frameStart: number;
}

const STATE = {
  fillStyle: '#000000',
  strokeStyle: '#000000',
  lineWidth: 1,
  globalAlpha: 1,
  font: '10px sans-serif',
  textAlign: 'start',
  textBaseline: 'alphabetic',
  filter: 'none',
  lineCap: 'butt',
  lineJoin: 'miter',
  shadowBlur: 0,
  shadowColor: 'rgba(0, 0, 0, 0)',
  globalCompositeOperation: 'source-over',
  imageSmoothingEnabled: true,
};

function recordingContext(canvas: HTMLCanvasElement): { g: CanvasRenderingContext2D; rec: Recording } {
  const rec: Recording = { calls: [], paints: [], frameStart: 0 };
  let state: Record<string, unknown> = { ...STATE };
  const saved: Record<string, unknown>[] = [];
  let path: Arc[] = [];
  const gradient = () => ({ addColorStop() {} });
  const methods: Record<string, (...args: never[]) => unknown> = {
    setTransform: () => (rec.frameStart = rec.paints.length),
    save: () => saved.push({ ...state }),
    restore: () => (state = saved.pop() ?? state),
    beginPath: () => (path = []),
    arc: (x: number, y: number, r: number, start: number, end: number) => path.push({ x, y, r, start, end }),
    fill: () => rec.paints.push({ op: 'fill', style: String(state.fillStyle), alpha: Number(state.globalAlpha), arcs: [...path] }),
    stroke: () => rec.paints.push({ op: 'stroke', style: String(state.strokeStyle), alpha: Number(state.globalAlpha), arcs: [...path] }),
    measureText: (text: string) => ({ width: String(text).length * 6, actualBoundingBoxAscent: 8, actualBoundingBoxDescent: 2 }),
    createLinearGradient: gradient,
    createRadialGradient: gradient,
    createConicGradient: gradient,
    createPattern: () => ({}),
    getLineDash: () => [],
    isPointInPath: () => false,
  };
  const g = new Proxy({} as CanvasRenderingContext2D, {
    get(_, key) {
      if (key === 'canvas') return canvas;
      if (typeof key !== 'string') return undefined;
      if (key in state) return state[key];
      return (...args: never[]) => {
        rec.calls.push({ name: key, args });
        return methods[key]?.(...args);
      };
    },
    set(_, key, value) {
      state[key as string] = value;
      return true;
    },
  });
  return { g, rec };
}

const recordings = new WeakMap<HTMLCanvasElement, { g: CanvasRenderingContext2D; rec: Recording }>();

export function fakeCanvas(): void {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement, kind: string) {
    if (kind !== '2d') return null;
    let made = recordings.get(this);
    if (!made) {
      made = recordingContext(this);
      recordings.set(this, made);
    }
    return made.g;
  } as HTMLCanvasElement['getContext']);
}

// The paints of the last frame drawn.
export const lastFrame = (rec: Recording): Paint[] => rec.paints.slice(rec.frameStart);

export function contextOf(canvas: HTMLCanvasElement): Recording {
  const made = recordings.get(canvas);
  if (!made) throw new Error('no 2D context was asked of this canvas');
  return made.rec;
}
