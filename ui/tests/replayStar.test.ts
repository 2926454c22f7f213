import { describe, expect, it } from 'vitest';
import { starRays, type Instance } from '../src/replay/geometry';

const star = (shape: object) => ({ mech: { id: 's', shape: { type: 'star', ...shape } }, start: 1000, end: 9000 }) as Instance;

describe('star rays', () => {
  it.each([
    ['before the start: at the spot, fully opaque', 500, 0, 1],
    ['a second in: 10 yards out', 2000, 10, 1 - 0.6 * 0.5],
    ['at its length: faded to 40 %', 3000, 20, 0.4],
    ['later: stays at its length', 8000, 20, 0.4],
  ])('a wave of 10 yards per second up to 20 yards, %s', (_w, t, reach, alpha) => {
    const s = starRays(star({ rays: 4, length: 20, speed: 10 }), 0, t);
    expect(s.wave).toBe(true);
    expect(s.reach).toBeCloseTo(reach);
    expect(s.alpha).toBeCloseTo(alpha);
  });

  it('spreads the rays evenly from its angle on the facing; without a speed they are static lines', () => {
    const s = starRays(star({ rays: 4, length: 12, angle: 90 }), Math.PI, 5000);
    expect(s.angles.map((a) => a / Math.PI)).toEqual([1.5, 2, 2.5, 3]);
    expect([s.wave, s.reach, s.alpha]).toEqual([false, 12, 0.5]);
  });
});
