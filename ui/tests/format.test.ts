import { describe, expect, it } from 'vitest';
import { classColor, inkOn, nameColor, NAME_COLORS } from '../src/lib/colors';
import { setLanguage } from '../src/i18n';
import { sourceFiles } from './support/sources';
import {
  dateLocale,
  daysLeft,
  expiryUrgency,
  formatBytes,
  formatCompact,
  formatFreeSpace,
  fightClock,
  fightMsClock,
  fightSecond,
  formatMinSec,
  videoClock,
  localUsageText,
  raidNightKey,
  timeMs,
} from '../src/lib/format';

describe('formatBytes', () => {
  it.each([
    [null, '0 B'],
    [-5, '0 B'],
    [999, '999 B'],
    [1000, '1 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1 MB'],
    [1_250_000_000, '1.3 GB'],
    [2_000_000_000, '2 GB'],
  ])('%s bytes', (v, text) => expect(formatBytes(v as number | null)).toBe(text));
});

describe('formatCompact', () => {
  it.each([
    [999_499, '999k'],
    [999_500, '1M'],
    [-1_500, '2k'],
    [999.96, '1k'],
    [12.34, '12.3'],
    [3_000_000, '3M'],
  ])('%s', (v, text) => expect(formatCompact(v, 'en')).toBe(text));

  // German writes the decimal comma, as beside "2,3 s".
  it.each([
    [1_250_000, '1,3M'],
    [12.34, '12,3'],
    [999_499, '999k'],
    [3_000_000, '3M'],
  ])('%s in German', (v, text) => expect(formatCompact(v, 'de')).toBe(text));
  it('follows the interface language', () => {
    setLanguage('de');
    expect(formatCompact(1_500_000)).toBe('1,5M');
    setLanguage('en');
    expect(formatCompact(1_500_000)).toBe('1.5M');
  });
});

describe('formatMinSec', () => {
  it.each([
    [59.6, '01:00'],
    [3725, '62:05'],
    [-1, '00:00'],
    [undefined, '00:00'],
  ])('%s s', (v, text) => expect(formatMinSec(v)).toBe(text));
});

describe('fightClock', () => {
  // A death 4:19 into the fight, seen in a video with 5 s of lead-in, is 4:19
  // on the fight's clock; moments in the lead-in are the fight's start.
  it.each([
    [264, 5, '04:19'],
    [259, 0, '04:19'],
    [3.4, 5, '00:00'],
    [3725.4, 0, '62:05'],
  ])('%s s with %s s of lead-in', (secs, leadIn, text) => expect(fightClock(secs, leadIn)).toBe(text));
});

describe('videoClock', () => {
  // The same death on the video's clock: the lead-in kept before the pull
  // added, so it reads the second the player shows; and back to the fight's.
  it.each([
    [259, 5, '04:24'],
    [12, 5.6, '00:18'],
    [0, 0, '00:00'],
    [10, -3, '00:07'],
    [1, -3, '00:00'],
  ])('%s s of fight with %s s of lead-in', (secs, leadIn, text) => {
    expect(videoClock(secs, leadIn)).toBe(text);
    if (secs + leadIn >= 0) expect(fightClock(secs + leadIn, leadIn)).toBe(formatMinSec(secs));
  });
});

describe('fightSecond and fightMsClock', () => {
  // A moment in fight milliseconds counts in the whole second the pull's
  // records store it in (truncated), not the nearest one: a death 12.6 s into
  // the fight is the record's 12, which the lists beside the video show with
  // the lead-in added. A fraction of a millisecond from float sums is no
  // second of its own.
  it.each([
    [12_600, 12, '00:12'],
    [12_000, 12, '00:12'],
    [11_999.9996, 12, '00:12'],
    [59_999, 59, '00:59'],
    [754_000, 754, '12:34'],
    [-200, -1, '00:00'],
    [Number.NaN, 0, '00:00'],
  ])('%s ms', (ms, second, text) => {
    expect(fightSecond(ms)).toBe(second);
    expect(fightMsClock(ms)).toBe(text);
  });
});

describe('disk banner and local usage', () => {
  it('writes free space as GB from 1 GB on, else whole MB', () => {
    expect(formatFreeSpace(1_250_000_000)).toBe('1.3 GB');
    expect(formatFreeSpace(999_999_999)).toBe('1000 MB');
  });
  it('drops the used unit under a cap', () => {
    expect(localUsageText(12_300_000_000, 50)).toBe('12.3 / 50 GB');
    expect(localUsageText(500_000_000, 50)).toBe('500 MB / 50 GB');
    expect(localUsageText(500_000_000, 0)).toBe('500 MB');
  });
});

describe('raid night key', () => {
  it('counts the hours after midnight to the night before', () => {
    const late = raidNightKey(new Date(2026, 2, 4, 23, 30));
    expect(raidNightKey(new Date(2026, 2, 5, 1, 30))).toBe(late);
    expect(late).toBe('2026-3-4');
    expect(raidNightKey(new Date(2026, 2, 5, 6, 30))).toBe('2026-3-5');
  });
});

describe('times and expiry', () => {
  it('reads epoch milliseconds, numeric texts and dates', () => {
    expect(timeMs(1_700_000_000_000)).toBe(1_700_000_000_000);
    expect(timeMs('1700000000000')).toBe(1_700_000_000_000);
    expect(timeMs('2026-01-01T00:00:00Z')).toBe(Date.UTC(2026, 0, 1));
    expect(timeMs('not a date')).toBe(0);
    expect(timeMs(null)).toBe(0);
  });
  it('rounds days up and grades the urgency', () => {
    const now = Date.UTC(2026, 0, 1);
    expect(daysLeft(now + 2.1 * 86_400_000, now)).toBe(3);
    expect(daysLeft(null, now)).toBeNull();
    expect([3, 4, 7, 8, null].map((d) => expiryUrgency(d))).toEqual([
      'danger',
      'warn',
      'warn',
      'soon',
      'soon',
    ]);
  });
});

describe('colours', () => {
  it('picks dark ink on priest and white ink on shaman', () => {
    expect(inkOn(classColor('priest'))).toBe('#0B0E10');
    expect(inkOn(classColor('shaman'))).toBe('#FFFFFF');
  });
  it('falls back to white for an unknown class', () => {
    expect(classColor('bard')).toBe('#ffffff');
  });
  it('hashes names as unsigned 32-bit numbers into the palette', () => {
    // "a": 97 -> index 97 % 7 = 6; a long name overflows 32 bits
    expect(nameColor('a')).toBe(NAME_COLORS[6]);
    const long = 'Zzzzzzzzzzzzzzzzzzzzzzzz';
    let h = 0;
    for (const c of long) h = (h * 31 + c.charCodeAt(0)) % 2 ** 32;
    expect(nameColor(long)).toBe(NAME_COLORS[h % 7]);
  });
});

describe('dates in the interface language', () => {
  // 22 January 2027, 20:00 local time.
  const at = new Date(2027, 0, 22, 20, 0).getTime();
  it.each([
    ['en', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' }, '22/01/2027, 20:00'],
    ['de', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' }, '22.01.2027, 20:00'],
    ['en', { hour: '2-digit', minute: '2-digit' }, '20:00'],
  ] as const)('%s %j reads %s', (lang, options, text) => {
    expect(new Date(at).toLocaleString(dateLocale(lang), options)).toBe(text);
  });

  // A bare "en" formats as en-US (month first, 12-hour clock): every date and
  // time the interface writes goes through dateLocale or names its locale.
  it('are never formatted with the bare language code', async () => {
    const { readFileSync } = await import('node:fs');
    const bare: string[] = [];
    for (const path of sourceFiles()) {
      const text = readFileSync(path, 'utf8');
      for (const m of text.matchAll(/(?:toLocale(?:Date|Time)?String|DateTimeFormat)\(([^)]*)/g)) {
        const arg = m[1].trim();
        if (arg === '' && !m[0].startsWith('DateTimeFormat')) continue;
        if (/^(dateLocale\(|'(?:en-GB|de-DE)'|loc\b|locale\b(?!\.value))/.test(arg)) continue;
        bare.push(`${path.slice(path.indexOf('src/'))}: ${m[0]}`);
      }
    }
    expect(bare).toEqual([]);
  });
});
