import { describe, expect, it } from 'vitest';
import { daySegments, joinCode, readTime, stepQuarter, toggleDay } from '../src/features/uploads/quietEdit';

describe('quiet-hours editing', () => {
  it.each([
    [[], 0, [1, 2, 3, 4, 5, 6]],
    [[1, 2, 3, 4, 5, 6], 0, []],
    [[4], 4, [4]],
    [[2, 4], 4, [2]],
    [[4], 1, [1, 4]],
  ])('toggling in %j the day %i gives %j', (days, day, expected) => {
    expect(toggleDay(days, day)).toEqual(expected);
  });

  it('a window 22:00-02:00 on Friday shows 22-24 h on Friday and 0-2 h on Saturday', () => {
    const w = [{ label: '', start: '22:00', end: '02:00', days: [4] }];
    expect(daySegments(w, 4)).toEqual([[1320 / 14.4, 100]]);
    expect(daySegments(w, 5)).toEqual([[0, 120 / 14.4]]);
    expect(daySegments(w, 6)).toEqual([]);
    expect(daySegments([{ label: '', start: '7:5', end: '09:00', days: [] }], 0)).toEqual([]);
  });

  it.each([
    ['7:05', { h: 7, m: 5 }],
    ['30:75', { h: 23, m: 59 }],
    ['x', { h: 0, m: 0 }],
  ])('the field reads %j as %j', (v, expected) => expect(readTime(v)).toEqual(expected));

  it.each([
    [7, 1, 15],
    [8, 1, 30],
    [50, 1, 0],
    [53, 1, 15],
    [0, -1, 45],
  ])('Shift on minute %i in direction %i gives %i', (m, d, expected) => expect(stepQuarter(m, d as 1 | -1)).toBe(expected));
});

describe('join codes', () => {
  it.each([
    ['https://dusklanterns.app/join/abcd-efgh-1234', 'ABCDEFGH1234'],
    ['  ab cd ef gh ', 'ABCDEFGH'],
    ['ABC', null],
    ['https://x/JOIN/short', null],
    ['ABCDEFGH!', null],
  ])('%j reads as %j', (input, expected) => expect(joinCode(input)).toBe(expected));
});
