import { describe, expect, it } from 'vitest';
import { i18n } from '../src/i18n';
import {
  bossColumns,
  causeText,
  earlyDeaths,
  firstDeathBars,
  funnelBars,
  nightBreaks,
  nightStats,
  nightTicks,
  rate,
  rateSummary,
  ratingY,
  smoothPath,
} from '../src/lib/library/evening';
import { localEntry, type LocalRecord } from '../src/lib/library/runs';

i18n().global.locale.value = 'en';

const NIGHT = new Date(2026, 2, 10, 20, 0).getTime();
let n = 1;
const pull = (start: number, over: Partial<LocalRecord> = {}) =>
  localEntry(
    {
      id: String(n++),
      content_type: 'raid',
      encounter_id: 3009,
      difficulty: 16,
      title: 'Boss',
      started_at: start,
      ended_at: start + 300_000,
      duration_secs: 300,
      success: false,
      deaths: [],
      detail_loaded: true,
      ...over,
    },
    null,
  );
const phases = (id: number) => [{ kind: 'phase', id, name: `Phase ${id}: Part`, start: 0, end: 10 }];
const death = (name: string, time: number, cause = 'Slam', cause_id = 100) => ({ name, time, cause, cause_id });

describe('raid night', () => {
  it('counts the first N deaths of a wipe as early, else those 15 s before the last', () => {
    const deaths = [1, 2, 3, 4, 5, 6, 7, 40].map((time) => ({ time }));
    expect(earlyDeaths(deaths, false, 3)).toHaveLength(3);
    expect(earlyDeaths(deaths, false, 0).map((d) => d.time)).toEqual([1, 2, 3, 4, 5, 6, 7]);
    expect(earlyDeaths(deaths, true, 3)).toHaveLength(8);
  });

  it('rates from the second point on, capped at 1.2, smoothed by 0.35', () => {
    const { rating, smooth } = rate([1, 1, 3]);
    expect(rating[0]).toBeNull();
    expect(rating[1]).toBe(1);
    expect(rating[2]).toBe(1.2);
    expect(smooth[2]).toBeCloseTo(1 + 0.35 * 0.2);
  });

  it('scores a kill as phases + 1 and picks the best wipe', () => {
    const phases = (id: number) => [{ kind: 'phase', id, name: `Phase ${id}`, start: 0, end: 10 }];
    const stats = nightStats(
      [
        pull(NIGHT, { lowest_hp_pct: 60, spans: phases(1) }),
        pull(NIGHT + 600_000, { lowest_hp_pct: 20, spans: phases(2) }),
        pull(NIGHT + 1_200_000, { success: true, spans: phases(2) }),
      ],
      0,
      '?',
    );
    const boss = stats.bosses[0];
    expect(boss.funnel.map((f) => [f.id, f.count])).toEqual([
      [1, 3],
      [2, 2],
    ]);
    expect(boss.curve.map((p) => p.score)).toEqual([0.4, 1.8, 3]);
    expect(boss.best.pct).toBe(20);
    expect(boss.kill).not.toBeNull();
  });

  it('lists players in at least min(5, pulls) pulls', () => {
    const roster = (names: string[]) => names.map((name) => ({ name }));
    const twelve = Array.from({ length: 12 }, (_, i) =>
      pull(NIGHT + i * 600_000, { roster: roster(i < 4 ? ['A', 'B'] : ['A']) }),
    );
    expect(nightStats(twelve, 0, '?').players.map((p) => p.name)).toEqual(['A']);
    const three = Array.from({ length: 3 }, (_, i) => pull(NIGHT + i * 600_000, { roster: roster(['A', 'B']) }));
    expect(nightStats(three, 0, '?').players.map((p) => p.name)).toEqual(['A', 'B']);
  });

  it('shows a break from 8 rounded minutes and ticks every 30 min under two hours', () => {
    const end = NIGHT + 300_000;
    const gaps = (secs: number) => nightBreaks([pull(NIGHT), pull(end + secs * 1000)]);
    expect(gaps(7 * 60 + 29)).toEqual([]);
    expect(gaps(7 * 60 + 31).map((b) => b.minutes)).toEqual([8]);
    expect(nightTicks(NIGHT, NIGHT + 110 * 60_000)).toHaveLength(4);
    expect(nightTicks(NIGHT + 60_000, NIGHT + 3 * 3_600_000)).toHaveLength(3);
  });
});

describe('rating summary', () => {
  it.each([
    ['none without ratings', [], null],
    ['one rating: n = 1, first and last the same', [0.8], { avg: 80, a: 80, b: 80, n: 1, worse: false }],
    ['a third of six, falling by more than 0.05', [1, 1, 0.9, 0.8, 0.7, 0.6], { avg: 83, a: 100, b: 65, n: 2, worse: true }],
    ['falling by exactly 0.05 is not worse', [1, 0.95], { avg: 98, a: 100, b: 95, n: 1, worse: false }],
    ['rising', [0.5, 0.7, 1.2], { avg: 80, a: 50, b: 120, n: 1, worse: false }],
  ] as const)('%s', (_w, ratings, want) => {
    expect(rateSummary([...ratings])).toEqual(want);
  });
});

describe('performance panel geometry', () => {
  it.each([
    [0, 100],
    [0.6, 50],
    [1.2, 0],
    [1.5, 0],
  ])('rating %s sits %s %% from the top', (r, y) => expect(ratingY(r)).toBeCloseTo(y));

  it('draws each segment as a Bézier with control points a sixth of the neighbouring differences away', () => {
    const d = smoothPath([
      [0, 0],
      [6, 6],
      [12, 0],
    ]);
    // first segment: c1 = p1 + (p2 - p0)/6 with p0 = p1 at the start; c2 = p2 - (p3 - p1)/6
    expect(d).toBe('M0,0 C1,1 4,6 6,6 C8,6 11,1 12,0');
    expect(smoothPath([[3, 4]])).toBe('M3,4');
  });
});

describe('boss chart', () => {
  const night = (list: Partial<LocalRecord>[]) => nightStats(list.map((o, i) => pull(NIGHT + i * 600_000, o)), 0, '?').bosses[0];

  it('labels the kill column, whatever scores higher before it', () => {
    const b = night([{ lowest_hp_pct: 60, spans: phases(1) }, { lowest_hp_pct: 10, spans: phases(3) }, { success: true, spans: phases(1) }]);
    expect(bossColumns(b).map((c) => c.labelled)).toEqual([false, false, true]);
  });

  it('without a kill labels the first of the highest-scoring columns and never a reset pull', () => {
    const b = night([
      { lowest_hp_pct: 40, spans: phases(1) },
      { lowest_hp_pct: 40, spans: phases(1) },
      { lowest_hp_pct: 99, duration_secs: 10, ended_at: NIGHT + 10_000 },
    ]);
    const cols = bossColumns(b);
    expect(cols.map((c) => [c.labelled, c.cls, c.height])).toEqual([
      [true, '', 60],
      [false, 'good', 60],
      [false, 'reset', 2],
    ]);
  });

  it('places columns over 97 % of the width and numbers every fifth beyond 20 pulls', () => {
    const b = night(Array.from({ length: 21 }, () => ({ lowest_hp_pct: 50 })));
    const cols = bossColumns(b);
    expect([cols[0].left, cols[20].left]).toEqual([1.5, 98.5]);
    expect(cols.filter((c) => c.showNumber).map((c) => c.point.number)).toEqual([1, 5, 10, 15, 20]);
  });
});

describe('funnel and first-death facts', () => {
  const night = (list: Partial<LocalRecord>[]) => nightStats(list.map((o, i) => pull(NIGHT + i * 600_000, o)), 0, 'Unknown').bosses[0];

  it('shares each phase among the tries and adds a kill row', () => {
    const b = night([{ spans: phases(1) }, { spans: phases(2) }, { spans: phases(2) }, { success: true, spans: phases(2) }]);
    expect(funnelBars(b, 'Kill', (s) => s.split(':')[0])).toEqual([
      { label: 'Phase 1', share: 1, value: '4' },
      { label: 'Phase 2', share: 0.75, value: '3' },
      { label: 'Kill', share: 0.25, value: '1' },
    ]);
    expect(funnelBars(night([{ spans: phases(1) }, { spans: phases(1) }]), 'Kill', (s) => s)).toBeNull();
  });

  it('needs three wipes with a first death and counts their causes, most frequent first', () => {
    const wipes = [
      { deaths: [death('Ana', 30, 'Slam'), death('Bo', 12, 'Fire')] },
      { deaths: [death('Bo', 40, 'Fire')] },
      { deaths: [death('Cy', 20, 'Slam'), death('Ana', 50, 'Fire')] },
      { success: true, deaths: [death('Ana', 5, 'Void')] },
    ];
    const b = night(wipes);
    expect(b.wipesWithDeath).toBe(3);
    expect(b.firstDeathMedian).toBe(20);
    expect(firstDeathBars(b)).toEqual([
      { label: 'Fire', share: 2 / 3, value: '2×' },
      { label: 'Slam', share: 1 / 3, value: '1×' },
    ]);
    expect(firstDeathBars(night(wipes.slice(1)))).toBeNull();
  });
});

describe('causes and players of the night', () => {
  it.each([
    ['a named spell', { cause: 'Slam', causeId: 100 }, 'Slam'],
    ['no killing blow: "#0"', { cause: '#0', causeId: 0 }, 'Unknown'],
    ['an empty name', { cause: ' ', causeId: null }, 'Unknown'],
    ['a spell without a known name keeps its id', { cause: '#4711', causeId: 4711 }, '#4711'],
  ])('%s', (_w, d, want) => expect(causeText(d, 'Unknown')).toBe(want));

  it('lists no nameless player and counts a name twice in one roster as one pull', () => {
    const roster = [{ name: 'Ana' }, { name: 'Ana' }, { name: '' }, { name: '' }, { name: 'Bo' }];
    const deaths = [death('', 10, '', 0), death('Ana', 20, '#0', 0)];
    const stats = nightStats(
      Array.from({ length: 3 }, (_, i) => pull(NIGHT + i * 600_000, { roster, deaths, success: i === 2 })),
      0,
      'Unknown',
    );
    // the kill counts both deaths as early; the nameless one counts for nobody
    expect(stats.players.map((p) => [p.name, p.pulls, p.early, p.first, p.topCause])).toEqual([
      ['Ana', 3, 1, 0, { cause: 'Unknown', count: 1 }],
      ['Bo', 3, 0, 0, null],
    ]);
    expect(stats.bosses[0].firstCauses).toEqual([{ cause: 'Unknown', count: 2 }]);
  });
});
