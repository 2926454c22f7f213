import { describe, expect, it } from 'vitest';
import { dragBox, fileName, fittedHeight, hexOf, rgbOf } from '../src/settings/coverSlots';
import { MjpegReader } from '../src/settings/mjpeg';
import { filterGroups } from '../src/settings/licenses';

const box = { x: 10, y: 10, w: 25, h: 15 };

describe('dragging a cover slot', () => {
  it.each([
    ['move far right stops at the right edge', 'move', box, 500, 0, null, { x: 75, y: 10, w: 25, h: 15 }],
    ['move far up-left stops at 0', 'move', box, -50, -50, null, { x: 0, y: 0, w: 25, h: 15 }],
    ['nw past the opposite corner leaves 2 %', 'nw', box, 60, 60, null, { x: 33, y: 23, w: 2, h: 2 }],
    ['se grows both ways', 'se', box, 5, 5, null, { x: 10, y: 10, w: 30, h: 20 }],
    ['se may pass the right edge', 'se', box, 90, 0, null, { x: 10, y: 10, w: 115, h: 15 }],
    ['sw keeps the left edge inside', 'sw', box, -30, 0, null, { x: 0, y: 10, w: 35, h: 15 }],
    ['ne moves the top edge', 'ne', box, 5, -5, null, { x: 10, y: 5, w: 30, h: 20 }],
    ['se with an aspect follows the width', 'se', { x: 0, y: 0, w: 20, h: 10 }, 10, 0, 2, { x: 0, y: 0, w: 30, h: 15 }],
    ['ne with an aspect keeps the bottom edge', 'ne', { x: 0, y: 50, w: 20, h: 10 }, 10, 0, 2, { x: 0, y: 45, w: 30, h: 15 }],
  ] as const)('%s', (_name, op, start, dx, dy, aspect, want) => {
    const got = dragBox(op, { ...start }, dx, dy, aspect);
    for (const k of ['x', 'y', 'w', 'h'] as const) expect(got[k]).toBeCloseTo(want[k], 6);
  });
});

describe('fills', () => {
  it('round-trips a colour through its hex text', () => {
    expect(hexOf({ r: 255, g: 8, b: 0 })).toBe('#ff0800');
    expect(rgbOf('#FF0800')).toEqual({ r: 255, g: 8, b: 0 });
    expect(rgbOf('red')).toBeNull();
  });
  it.each([
    ['C:\\covers\\chat.png', 'chat.png'],
    ['/home/u/covers/a.jpg', 'a.jpg'],
    ['', '—'],
  ])('file name of %j is %j', (p, n) => expect(fileName(p)).toBe(n));
  it('fits the height to a picture', () => expect(fittedHeight(25, 1920, 1080)).toBe(14.06));
});

const enc = (s: string) => new TextEncoder().encode(s);
describe('preview stream', () => {
  it('waits for the rest of a picture and skips parts without a length', () => {
    const r = new MjpegReader();
    r.push(enc('--frame\r\nContent-Type: image/jpeg\r\n\r\nxx\r\n--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 6\r\n\r\nAB'));
    expect(r.take()).toEqual([]);
    r.push(enc('CDEF\r\n--frame\r\ncontent-length:2\r\n\r\nGH\r\n'));
    expect(r.take().map((b) => new TextDecoder().decode(b))).toEqual(['ABCDEF', 'GH']);
  });
});

describe('licence search', () => {
  const groups = [
    { id: 'lib', title: 'Libraries', components: [
      { name: 'zlib', version: '1', license: 'Zlib License', short: 'Zlib' },
      { name: 'smithy', version: '2', license: 'Apache License 2.0', short: 'Apache-2.0' },
      { name: 'serde', version: '3', license: 'MIT License', short: 'MIT' },
    ] },
    { id: 'ui', title: 'Interface', components: [{ name: 'vue', version: '3', license: 'Apache', short: 'Apache-2.0' }] },
  ];
  it('"mit" keeps MIT components and names holding it; empty groups go', () => {
    const got = filterGroups(groups, '  MIT ');
    expect(got.map((g) => [g.id, g.components.map((c) => c.name)])).toEqual([['lib', ['smithy', 'serde']]]);
    expect(filterGroups(groups, 'nothing')).toEqual([]);
  });
});
