// @vitest-environment happy-dom
// The replay canvas mounted: what it draws at a moment (through a recording
// 2D context) and what the pointer, the wheel and a double click do to the
// selection and the view.
import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import ReplayCanvas from '../src/components/replay/ReplayCanvas.vue';
import { i18n } from '../src/i18n';
import { classColor } from '../src/lib/colors';
import { classKey, project, type ReplayMap, type ReplayTrack } from '../src/replay/geometry';
import { defaultReplaySettings } from '../src/replay/settings';
import { contextOf, fakeCanvas, lastFrame, type Paint } from './support/fakeCanvas';

i18n().global.locale.value = 'en';

// One yard is one map pixel; world y runs along the screen's x axis.
const MAP: ReplayMap = { id: 5, minX: 0, maxX: 100, minY: 0, maxY: 100, uiMin: [0, 0], uiMax: [1, 1], w: 100, h: 100 };
const player = (actor: number, cls: string, t: number[], x: number[], y: number[], map = 5): ReplayTrack => ({
  actor,
  name: `p${actor}`,
  kind: 'player',
  class: cls,
  maxHp: 100,
  t,
  x,
  y,
  hp: t.map(() => 100),
  map: t.map(() => map),
});
const TRACKS = [
  // walks along y: at 500 ms it stands at y = 45
  player(1, 'Priest', [0, 1000, 2000], [50, 50, 50], [40, 50, 60]),
  player(2, 'Mage', [0, 2000], [60, 60], [50, 50]),
  // on another floor of the same place
  player(3, 'Warrior', [0, 2000], [40, 40], [50, 50], 6),
  // in from 1.5 s on
  player(4, 'Rogue', [1500, 3000], [20, 20], [20, 20]),
];
const color = (cls: string) => classColor(classKey(cls));
const HOVER = 'rgba(238,240,244,0.18)';

// The layout box of the canvas (and its host), and the observers of it.
let box = { w: 400, h: 300 };
const observers = new Set<ResizeObserverCallback>();
class FakeResizeObserver {
  constructor(private readonly cb: ResizeObserverCallback) {}
  observe() {
    observers.add(this.cb);
  }
  unobserve() {}
  disconnect() {
    observers.delete(this.cb);
  }
}
function resize(w: number, h: number) {
  box = { w, h };
  for (const cb of [...observers]) cb([], {} as ResizeObserver);
}
// Animation frames run when the test says so.
let frames: FrameRequestCallback[] = [];
async function frame() {
  await nextTick();
  const run = frames;
  frames = [];
  for (const cb of run) cb(0);
}
function setRatio(dpr: number) {
  Object.defineProperty(window, 'devicePixelRatio', { value: dpr, configurable: true });
}

beforeEach(() => {
  fakeCanvas();
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
  vi.stubGlobal('cancelAnimationFrame', () => {});
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(
    () => ({ x: 0, y: 0, left: 0, top: 0, width: box.w, height: box.h, right: box.w, bottom: box.h }) as DOMRect,
  );
  setRatio(1);
});
afterEach(() => {
  document.body.innerHTML = '';
  observers.clear();
  frames = [];
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

type Props = Partial<InstanceType<typeof ReplayCanvas>['$props']>;
function mountCanvas(props: Props = {}) {
  const w = mount(ReplayCanvas, {
    props: { tracks: TRACKS, map: MAP, image: null, time: 500, instances: [], settings: defaultReplaySettings(), ...props },
    attachTo: document.body,
    global: { plugins: [i18n()] },
  });
  resize(400, 300);
  return w;
}
const canvasOf = (w: VueWrapper) => w.find('canvas').element as HTMLCanvasElement;
const viewOf = (w: VueWrapper) => JSON.parse(canvasOf(w).dataset.view!) as { s: number; ox: number; oy: number; r: number };
// Where a world position is on the screen in the current view.
function screen(w: VueWrapper, x: number, y: number): [number, number] {
  const v = viewOf(w);
  const [px, py] = project(MAP, x, y);
  return [px * v.s + v.ox, py * v.s + v.oy];
}
const near = ([x, y]: [number, number]) => [Math.round(x * 10) / 10, Math.round(y * 10) / 10];
// The centres of the full circles of radius r filled with `style` in the last frame.
function circles(w: VueWrapper, style: string, r = viewOf(w).r): number[][] {
  return lastFrame(contextOf(canvasOf(w)))
    .filter((p: Paint) => p.op === 'fill' && p.style === style && p.arcs.length === 1)
    .map((p) => p.arcs[0])
    .filter((a) => Math.abs(a.r - r) < 1e-9 && Math.abs(a.end - a.start - 2 * Math.PI) < 1e-9)
    .map((a) => near([a.x, a.y]));
}
function pointer(w: VueWrapper, type: string, [x, y]: [number, number]) {
  canvasOf(w).dispatchEvent(new PointerEvent(type, { clientX: x, clientY: y, pointerId: 1, bubbles: true }));
}
async function click(w: VueWrapper, at: [number, number]) {
  pointer(w, 'pointerdown', at);
  pointer(w, 'pointerup', at);
  await nextTick();
}
function wheel(w: VueWrapper, deltaY: number): WheelEvent {
  const ev = new WheelEvent('wheel', { deltaY, bubbles: true, cancelable: true });
  canvasOf(w).dispatchEvent(ev);
  return ev;
}
const selects = (w: VueWrapper) => (w.emitted('select') ?? []).map((e) => e[0]);

describe('the backing store', () => {
  it.each([
    [2, 400, 300, 800, 600],
    [1.5, 401, 301, 602, 452],
    [1, 400.4, 300.6, 400, 301],
  ])('at a pixel ratio of %s, a %s × %s box has a store of %s × %s drawn at that ratio', (dpr, w, h, bw, bh) => {
    setRatio(dpr);
    const wrapper = mountCanvas();
    resize(w, h);
    const c = canvasOf(wrapper);
    expect([c.width, c.height]).toEqual([bw, bh]);
    const transforms = contextOf(c).calls.filter((x) => x.name === 'setTransform');
    expect(transforms.at(-1)!.args).toEqual([dpr, 0, 0, dpr, 0, 0]);
  });
});

describe('the units at the given moment', () => {
  it('draws each unit on the shown floor where it stands at the time, and follows the time', async () => {
    const w = mountCanvas({ time: 500 });
    expect(circles(w, color('Priest'))).toEqual([near(screen(w, 50, 45))]);
    expect(circles(w, color('Mage'))).toEqual([near(screen(w, 60, 50))]);
    // another floor, and not yet in
    expect(circles(w, color('Warrior'))).toEqual([]);
    expect(circles(w, color('Rogue'))).toEqual([]);
    await w.setProps({ time: 1800 });
    await frame();
    expect(circles(w, color('Priest'))).toEqual([near(screen(w, 50, 58))]);
    expect(circles(w, color('Rogue'))).toEqual([near(screen(w, 20, 20))]);
  });
});

describe('the pointer', () => {
  it('selects the unit under a click, deselects it with a second one, and picks nothing on empty ground', async () => {
    const w = mountCanvas();
    const [x, y] = screen(w, 50, 45);
    await click(w, [x + 4, y - 3]);
    expect(selects(w)).toEqual([1]);
    await w.setProps({ selected: 1 });
    await click(w, [x, y]);
    expect(selects(w)).toEqual([1, null]);
    await click(w, screen(w, 80, 80));
    expect(selects(w)).toEqual([1, null, null]);
  });

  it('does not pick a unit standing on another floor', async () => {
    const w = mountCanvas();
    await click(w, screen(w, 40, 50));
    expect(selects(w)).toEqual([null]);
  });

  it('pans the view by a drag without selecting, and takes a jitter of a few pixels as a click', async () => {
    const w = mountCanvas();
    const before = viewOf(w);
    pointer(w, 'pointerdown', [200, 150]);
    pointer(w, 'pointermove', [230, 170]);
    pointer(w, 'pointermove', [260, 190]);
    pointer(w, 'pointerup', [260, 190]);
    await frame();
    const after = viewOf(w);
    expect([after.s, after.ox - before.ox, after.oy - before.oy].map((v) => Math.round(v * 1000) / 1000)).toEqual([before.s, 60, 40]);
    expect(selects(w)).toEqual([]);

    const [x, y] = screen(w, 60, 50);
    pointer(w, 'pointerdown', [x, y]);
    pointer(w, 'pointermove', [x + 2, y + 1]);
    pointer(w, 'pointerup', [x + 2, y + 1]);
    await frame();
    expect(viewOf(w)).toEqual(after);
    expect(selects(w)).toEqual([2]);
  });

  it('rings the hovered unit until the pointer leaves, and none on another floor', async () => {
    const w = mountCanvas();
    const r = viewOf(w).r;
    const at = screen(w, 50, 45);
    pointer(w, 'pointermove', [at[0] + 2, at[1]]);
    await frame();
    expect(circles(w, HOVER, r + 6)).toEqual([near(at)]);
    pointer(w, 'pointermove', screen(w, 40, 50));
    await frame();
    expect(circles(w, HOVER, r + 6)).toEqual([]);
    pointer(w, 'pointermove', at);
    await frame();
    canvasOf(w).dispatchEvent(new PointerEvent('pointerleave'));
    await frame();
    expect(circles(w, HOVER, r + 6)).toEqual([]);
  });
});

describe('zoom and reset', () => {
  it('zooms in and out by the wheel between half and eight times the fitted scale', async () => {
    const w = mountCanvas();
    const s0 = viewOf(w).s;
    const ev = wheel(w, -100);
    await frame();
    expect(ev.defaultPrevented).toBe(true);
    expect(viewOf(w).s / s0).toBeCloseTo(1.15);
    for (let i = 0; i < 30; i++) wheel(w, -100);
    await frame();
    expect(viewOf(w).s / s0).toBeCloseTo(8);
    for (let i = 0; i < 60; i++) wheel(w, 100);
    await frame();
    expect(viewOf(w).s / s0).toBeCloseTo(0.5);
  });

  it('goes back to the fitted view on a double click, which goes no further', async () => {
    const w = mountCanvas();
    const fitted = viewOf(w);
    const outer = vi.fn();
    w.element.addEventListener('dblclick', outer);
    wheel(w, -100);
    pointer(w, 'pointerdown', [100, 100]);
    pointer(w, 'pointermove', [150, 100]);
    pointer(w, 'pointerup', [150, 100]);
    await frame();
    expect(viewOf(w)).not.toEqual(fitted);
    canvasOf(w).dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    await frame();
    expect(viewOf(w)).toEqual(fitted);
    expect(outer).not.toHaveBeenCalled();
  });

  it('keeps the view of a compact canvas, zoomed before: no wheel zoom, drag, reset or selection', async () => {
    const w = mountCanvas();
    wheel(w, -100);
    await w.setProps({ compact: true });
    await frame();
    const kept = viewOf(w);
    expect(kept.r).toBeCloseTo(12 * defaultReplaySettings().unitSize * 0.7);
    const ev = wheel(w, -100);
    pointer(w, 'pointerdown', [100, 100]);
    pointer(w, 'pointermove', [150, 120]);
    pointer(w, 'pointerup', [150, 120]);
    await click(w, screen(w, 50, 45));
    canvasOf(w).dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    await frame();
    expect([ev.defaultPrevented, viewOf(w), selects(w)]).toEqual([false, kept, []]);
  });
});
