import { describe, expect, it } from 'vitest';
import { barShare, tooltipPosition } from '../src/directives/tooltip';

const view = { width: 1000, height: 700 };
const tip = { width: 100, height: 40 };

describe('tooltip placement', () => {
  it.each([
    // a narrow element: above it, centred
    ['above a small element', { left: 200, top: 300, width: 40, height: 20 }, { x: 210, y: 310 }, { left: 170, top: 252 }],
    // no room above: below it
    ['below when the top is near', { left: 200, top: 20, width: 40, height: 20 }, null, { left: 170, top: 48 }],
    // kept 6 px inside the sides
    ['inside the left side', { left: 0, top: 300, width: 20, height: 20 }, null, { left: 6, top: 252 }],
    ['inside the right side', { left: 980, top: 300, width: 20, height: 20 }, null, { left: 894, top: 252 }],
    // a wide element with the pointer inside: 14 right, 18 below the pointer
    ['follows the pointer over a wide element', { left: 100, top: 100, width: 400, height: 200 }, { x: 300, y: 150 }, { left: 314, top: 168 }],
    // near the right edge: to the pointer's left
    ['left of the pointer near the right edge', { left: 500, top: 100, width: 490, height: 200 }, { x: 900, y: 150 }, { left: 786, top: 168 }],
    // near the bottom: 8 px above the pointer
    ['above the pointer near the bottom', { left: 100, top: 400, width: 400, height: 300 }, { x: 300, y: 680 }, { left: 314, top: 632 }],
    // wide, but not wider than 240 px: above the element
    ['not wider than 240 px: above', { left: 100, top: 300, width: 200, height: 20 }, { x: 150, y: 310 }, { left: 150, top: 252 }],
    // wide, pointer outside (focus): above the element
    ['pointer outside a wide element: above', { left: 100, top: 300, width: 400, height: 20 }, null, { left: 250, top: 252 }],
  ])('%s', (_what, target, at, expected) => {
    expect(tooltipPosition(target, tip, view, at)).toEqual(expected);
  });
});

describe('tooltip bars', () => {
  it.each([
    [0.5, 0.5],
    [1.7, 1],
    [-0.2, 0],
    [Number.NaN, 0],
  ])('a share of %s fills %s of the track', (share, filled) => {
    expect(barShare(share)).toBe(filled);
  });
});
