import { describe, expect, it } from 'vitest';
import { arrowHead, keepShape, letterbox, type Shape } from '../src/lib/library/annotator';
import { castAge, castSources, castSpellName, castsPerMinute, keepInside, logSpellNames, shownCasts, streamPlayer } from '../src/lib/library/casts';
import type { Cast } from '../src/lib/analysis/meters';
import { probeRemote } from '../src/lib/library/videoLog';

const cast = (source: string, ms: number, extra: Partial<Cast> = {}): Cast => ({ source, ms, spell_id: ms, ...extra });

describe('cast stream', () => {
  it('names a spell the game data lacks as the log names it', () => {
    const names = logSpellNames([
      { spell_id: 1459, name: 'Arcane Intellect', school: 64 },
      { spell_id: 7, name: '' },
      { name: 'no id' },
    ]);
    expect(castSpellName(1459, names)).toBe('Arcane Intellect');
    expect(castSpellName(7, names)).toBe('#7');
    expect(castSpellName(9, logSpellNames(null))).toBe('#9');
  });

  const casts = [cast('Ann', 1000), cast('Bo', 500), cast('Bo', 2000), cast('Bo', 3000, { pet: true }), cast('Bo', 2500), cast('Cy', 100)];

  it.each([
    ['the chosen player', 'Cy', 'Ann', 'Cy'],
    ["the perspective's character when it cast", null, 'Ann', 'Ann'],
    ['else the one with most casts (pets not counted)', null, 'Dee', 'Bo'],
  ])('follows %s', (_n, chosen, pov, want) => expect(streamPlayer(casts, chosen, pov)).toBe(want));

  it('lists the sources by cast count', () => {
    expect(castSources(casts)).toEqual([{ name: 'Bo', count: 3 }, { name: 'Ann', count: 1 }, { name: 'Cy', count: 1 }]);
  });

  it('shows the last casts up to the pull time, oldest first, faded in, the newest fresh', () => {
    const shown = shownCasts(casts, 'Bo', 2.6, 2, 0.34);
    expect(shown.map((s) => s.cast.ms)).toEqual([2000, 2500]);
    expect(shown.map((s) => s.opacity)).toEqual([0.34, 1]);
    expect(shown.map((s) => s.fresh)).toEqual([true, true]);
    expect(shownCasts(casts, 'Bo', 0.4, 9, 0.55)).toEqual([]);
    expect(shownCasts(casts, 'Bo', 1.5, 9, 0.55)[0]).toMatchObject({ opacity: 1, fresh: false });
  });

  it.each([
    [0.4, 'now'],
    [0.99, 'now'],
    [1, '-1s'],
    [12.7, '-12s'],
  ])('an age of %s s reads %s', (age, want) => expect(castAge(age, 'now')).toBe(want));

  it('counts casts per minute from 5 s on', () => {
    const many = Array.from({ length: 10 }, (_, i) => cast('Ann', i * 1000));
    expect(castsPerMinute(many, 'Ann', 4.9)).toBe(0);
    expect(castsPerMinute(many, 'Ann', 6)).toBe(70);
  });

  it('keeps the overlay box inside the picture', () => {
    expect(keepInside(95, -3, 20, 10)).toEqual({ x: 80, y: 0 });
    expect(keepInside(40, 50, 20, 10)).toEqual({ x: 40, y: 50 });
  });
});

describe('drawing', () => {
  it.each([
    ['a free line of one point is dropped', { kind: 'free', points: [[0.1, 0.1]], color: '#fff', width: 0.009 }, false],
    ['a free line of two points is kept', { kind: 'free', points: [[0.1, 0.1], [0.1, 0.1]], color: '#fff', width: 0.009 }, true],
    ['an arrow of 4 px is dropped', { kind: 'arrow', from: [0, 0], to: [0.004, 0], color: '#fff', width: 0.009 }, false],
    ['a rectangle of 5 px is kept', { kind: 'rect', from: [0, 0], to: [0.003, 0.004], color: '#fff', width: 0.009 }, true],
  ] as [string, Shape, boolean][])('%s', (_n, shape, want) => expect(keepShape(shape, 1000, 1000)).toBe(want));

  it('draws the arrow head at ±30° with at least 10 px', () => {
    const [l, r] = arrowHead([0, 0], [100, 0], 2);
    expect(l[0]).toBeCloseTo(100 - 10 * Math.cos(Math.PI / 6));
    expect(l[1]).toBeCloseTo(-5);
    expect(r[1]).toBeCloseTo(5);
    expect(Math.hypot(100 - arrowHead([0, 0], [100, 0], 10)[0][0], arrowHead([0, 0], [100, 0], 10)[0][1])).toBeCloseTo(32);
  });

  it('finds the letterboxed picture inside the player box', () => {
    expect(letterbox(1920, 1080, 1000, 1000)).toEqual({ x: 0, y: 218.75, w: 1000, h: 562.5 });
    expect(letterbox(640, 480, 1600, 900)).toEqual({ x: 200, y: 0, w: 1200, h: 900 });
  });
});

describe('remote video probe', () => {
  it('probes a remote MP4 at most once per 30 s per address without its query, and nothing else', () => {
    const asked: string[] = [];
    const probe = async (url: string) => void asked.push(url);
    const cdn = 'https://cdn.example/v/abc.mp4';
    expect(probeRemote(`${cdn}?sig=1`, 1000, probe)).toBe(true);
    expect(probeRemote(`${cdn}?sig=2`, 30_999, probe)).toBe(false);
    expect(probeRemote(`${cdn}?sig=3`, 31_000, probe)).toBe(true);
    expect(probeRemote('https://cdn.example/v/abc.m3u8', 1000, probe)).toBe(false);
    expect(probeRemote('http://127.0.0.1:5/asset/%2Fx.mp4', 1000, probe)).toBe(false);
    expect(asked).toEqual([`${cdn}?sig=1`, `${cdn}?sig=3`]);
  });
});
