import { describe, expect, it } from 'vitest';
import { i18n, setLanguage } from '../src/i18n';
import { localEntry, type LocalRecord } from '../src/lib/library/runs';
import { applyFacets, buildSections, buildSessions, defaultFacets, isResetPull, pullSecs, sortRuns, type Facets } from '../src/lib/library/sections';

i18n().global.locale.value = 'en';
const t = (k: string, a: Record<string, unknown> = {}) => i18n().global.t(k, a);

const H = 3_600_000;
// 2026-03-10 20:00 local time.
const NIGHT = new Date(2026, 2, 10, 20, 0, 0).getTime();
const NOW = new Date(2026, 2, 12, 12, 0, 0);

let next = 1;
function rec(over: Partial<LocalRecord>): LocalRecord {
  return {
    id: String(next++),
    content_type: 'raid',
    encounter_id: 3009,
    difficulty: 16,
    started_at: NIGHT,
    ended_at: NIGHT + 300_000,
    duration_secs: 300,
    success: false,
    title: 'Boss',
    ...over,
  };
}
const entry = (over: Partial<LocalRecord>) => localEntry(rec(over), null, NOW);


describe('battleground names', () => {
  // Stored under the game's English map name; German shows the German one where it is known.
  it.each([
    ['en', 'Warsong Gulch', 'Warsong Gulch'],
    ['de', 'Warsong Gulch', 'Kriegshymnenschlucht'],
    ['de', 'Alterac Valley', 'Alteractal'],
    ['de', 'Deephaul Ravine', 'Deephaul Ravine'],
  ])('%s: "%s" reads "%s"', (lang, title, name) => {
    setLanguage(lang);
    expect(entry({ content_type: 'battleground', title }).name).toBe(name);
    setLanguage('en');
  });
});

describe('a local record as a list entry', () => {
  it('shows its start and kind, and carries its game version, its lock and that it is local', () => {
    const e = entry({ game_version: '11.2.5', permanent: true });
    expect([e.mode, e.startedAt, e.subtext, e.gameVersion, e.permanent, e.source, e.guildId, e.cloudGuildIds]).toEqual([
      'raid', NIGHT, `10.03. 20:00 · ${t('difficulty.mythic')}`, '11.2.5', true, 'local', undefined, [],
    ]);
    const bare = entry({ started_at: null, game_version: null });
    expect([bare.startedAt, bare.gameVersion, bare.permanent]).toEqual([0, '', false]);
  });

  it.each([
    [{ difficulty: 14 }, 'N'],
    [{ difficulty: 17 }, 'LFR'],
    [{ difficulty: 233 }, 'M'],
    [{ difficulty: 8 }, 'D8'],
    [{ difficulty: null }, '?'],
    [{ content_type: 'manual' }, 'MAN'],
    [{ content_type: 'clip' }, 'CLIP'],
    [{ content_type: 'mythic_plus', keystone: { keystone_level: 12 } }, '+12'],
  ])('badge of %j is %s', (over, lvl) => expect(entry(over as Partial<LocalRecord>).lvl).toBe(lvl));

  it.each([
    ['aborted', { aborted: true, file_path: '/v/recording_1.mp4' }, 'result.aborted', 'abrt', '—'],
    // Its folder refused the file: a failed recording, not a reset or a wipe.
    ['aborted without a video', { aborted: true, success: false, duration_secs: 12 }, 'result.recordingFailed', 'abrt', '—'],
    ['recording', { success: null, ended_at: null }, 'result.inProgress', 'up', '...'],
    ['kill', { success: true, duration_secs: 125 }, 'result.kill', 'killc', '02:05'],
    ['wipe without duration', { success: false, duration_secs: null }, 'result.wipe', 'wipec', '—'],
    ['arena win', { content_type: 'arena', success: true, pvp: { bracket: '3v3', rating: 1800 } }, 'result.win', 'killc', '3v3 · 1800'],
    ['bg without result', { content_type: 'battleground', success: null, duration_secs: 61 }, '—', '', '01:01'],
    [
      'key in time by duration',
      { content_type: 'mythic_plus', success: true, map_id: 9999, keystone: { keystone_level: 10, map_id: 9999, duration_ms: 1_200_000, run_rio: 12 } },
      'result.inTime',
      'killc',
      '20:00',
    ],
    [
      'key in time without rating is depleted when rating is zero',
      { content_type: 'mythic_plus', success: true, keystone: { keystone_level: 10, duration_ms: 1_200_000, run_rio: 0 } },
      'result.depleted',
      'wipec',
      '20:00',
    ],
    // Map 2648 has a stored limit of 1,740 s; map 9999 has none.
    [
      'key within the stored limit and without rating is in time with its upgrades',
      { content_type: 'mythic_plus', success: true, keystone: { keystone_level: 10, map_id: 2648, duration_ms: 1_300_000 } },
      'result.inTime',
      'killc',
      '+2 · 21:40',
    ],
    [
      'key over the stored limit and without rating is depleted',
      { content_type: 'mythic_plus', success: true, keystone: { keystone_level: 10, map_id: 2648, duration_ms: 1_800_000 } },
      'result.depleted',
      'wipec',
      '30:00',
    ],
    [
      'finished key without a known limit or rating is depleted',
      { content_type: 'mythic_plus', success: true, keystone: { keystone_level: 10, map_id: 9999, duration_ms: 1_800_000 } },
      'result.depleted',
      'wipec',
      '30:00',
    ],
    [
      'failed key without a known limit is depleted',
      { content_type: 'mythic_plus', success: false, keystone: { keystone_level: 10, map_id: 9999, duration_ms: 1_800_000 } },
      'result.depleted',
      'wipec',
      '30:00',
    ],
  ])('%s', (_name, over, key, cls, sub) => {
    const e = entry(over as Partial<LocalRecord>);
    expect([e.result, e.resultClass, e.resultSub]).toEqual([key === '—' ? '—' : t(key), cls, sub]);
  });

  // A 12 s wipe: a reset only when it ended as pulls do.
  it.each([
    ['aborted, its video kept', { aborted: true, file_path: '/v/recording_1.mp4' }, false, false],
    ['aborted, never a video', { aborted: true }, true, false],
    ['ended, without a video', { aborted: false }, false, true],
  ])('%s: without a video %s, a reset %s', (_name, over, noVideo, reset) => {
    const e = entry({ success: false, duration_secs: 12, ...over } as Partial<LocalRecord>);
    expect([e.detail.noVideo, isResetPull(e)]).toEqual([noVideo, reset]);
  });

  // The back end titles every manual recording in German; the list names it
  // in the interface language, and leaves other titles as they are.
  it.each([
    ['en', 'Manuelle Aufnahme', 'Manual recording'],
    ['de', 'Manuelle Aufnahme', 'Manuelle Aufnahme'],
    ['en', '', 'Manual recording'],
    ['en', 'Trash before Ansurek', 'Trash before Ansurek'],
  ])('%s: a manual recording titled %j is named %j', (lang, title, name) => {
    i18n().global.locale.value = lang as 'en' | 'de';
    try {
      const e = entry({ content_type: 'manual', title });
      expect([e.name, e.detail.title]).toEqual([name, name]);
    } finally {
      i18n().global.locale.value = 'en';
    }
  });

  it('fills percentages only for failed non-PvP runs', () => {
    expect(entry({ success: false, lowest_hp_pct: 12.5, stage_hp_pct: 40 })).toMatchObject({ pct: 12.5, stagePct: 40 });
    expect(entry({ success: true, lowest_hp_pct: 0 }).pct).toBeUndefined();
    expect(entry({ content_type: 'arena', success: false, lowest_hp_pct: 3 }).pct).toBeUndefined();
  });

  it('builds death rows, recap lines and time-sorted markers', () => {
    const e = entry({
      roster: [{ name: 'Ayla', class: 'PRIEST', role: 'healer' }],
      deaths: [
        {
          name: 'Ayla',
          time: 40,
          cause: 'Fire',
          recap: [
            { secs_before: 2, spell_id: 1, amount: -1_250_000, overkill: true },
            { secs_before: 0, kind: 'heal', amount: 999.96 },
          ],
        },
      ],
      interrupts: [{ time: 12, source: 'Bor', spell: 'Bolt' }],
    });
    const d = e.detail.deaths[0];
    expect([d.playerClass, d.cause, d.damage]).toEqual(['PRIEST', 'Fire', '−1.3M']);
    expect(d.recap?.map((r) => [r.time, r.spell, r.damage])).toEqual([
      ['-2s', t('recap.melee'), '−1.3M'],
      ['0s', t('recap.healing'), '+1k'],
    ]);
    expect(e.detail.events.map((m) => [m.type, m.time, m.label, m.role])).toEqual([
      ['int', 12, 'Bor: Bolt', ''],
      ['death', 40, 'Ayla', 'healer'],
    ]);
    expect(e.detail.noLogData).toBe(false);
  });

  it('judges log data: manual, clips and running recordings never lack it', () => {
    expect(entry({ roster: [] }).detail.noLogData).toBe(true);
    expect(entry({ content_type: 'manual' }).detail.noLogData).toBe(false);
    expect(entry({ success: null, ended_at: null }).detail.noLogData).toBe(false);
  });

  it.each([
    ['the lead-out: a result, no end yet', { success: false, ended_at: null, roster: [] }, false],
    ['finished without a roster', { success: false, roster: [] }, true],
    ['finished, the slice had advanced logging on', { success: false, roster: [], advanced_logging: true }, false],
    ['interrupted, no slice', { success: null, aborted: true, roster: [] }, true],
  ])('log data is judged only once the row is finished: %s', (_name, record, lacking) => {
    expect(entry(record).detail.noLogData).toBe(lacking);
  });

  it('an index record counts the stored deaths and is marked not loaded', () => {
    const e = entry({ deaths: null, death_count: 7, detail_loaded: false });
    expect([e.detail.deathCount, e.detail.detailLoaded]).toEqual([7, false]);
    // The index answers with an empty death list beside the count.
    const wire = entry({ deaths: [], death_count: 2, detail_loaded: false });
    expect([wire.detail.deathCount, wire.detail.deaths]).toEqual([2, []]);
    // A full record counts its own list.
    expect(entry({ deaths: [{ name: 'Ayla', time: 3 }], death_count: 5 }).detail.deathCount).toBe(1);
  });

  it('splits arena teams except in Solo Shuffle', () => {
    const roster = [
      { name: 'Me', guid: 'G1', faction: 1 },
      { name: 'Foe', guid: 'G2', faction: 0 },
    ];
    const arena = entry({ content_type: 'arena', recorder_guid: 'G1', roster, pvp: { bracket: '3v3', winner: 1 } });
    expect([arena.detail.pvpTeamSplit, arena.detail.pvpMyTeam, arena.detail.pvpWinnerTeam]).toEqual([true, 1, 1]);
    const shuffle = entry({ content_type: 'arena', roster, pvp: { bracket: 'Solo Shuffle' } });
    expect(shuffle.detail.pvpTeamSplit).toBeUndefined();
  });
});

describe('sessions and day sections', () => {
  const pull = (start: number, over: Partial<LocalRecord> = {}) =>
    entry({ started_at: start, duration_secs: 300, ended_at: start + 300_000, ...over });

  it('joins a pull at exactly 3 h after the last end, not at 3 h 1 min', () => {
    const a = pull(NIGHT);
    const end = NIGHT + 300_000;
    const joined = buildSessions([a, pull(end + 3 * H)]).sessions;
    expect(joined).toHaveLength(1);
    const split = buildSessions([a, pull(end + 3 * H + 60_000)]).sessions;
    expect(split).toHaveLength(2);
  });

  it('numbers reset pulls but leaves them out of pulls, best percent and fight time', () => {
    const reset = pull(NIGHT, { duration_secs: 25, lowest_hp_pct: 97 });
    const wipe = pull(NIGHT + 600_000, { lowest_hp_pct: 40, stage_hp_pct: 55 });
    const better = pull(NIGHT + 1_200_000, { lowest_hp_pct: 30 });
    expect(isResetPull(reset)).toBe(true);
    const [s] = buildSessions([better, reset, wipe]).sessions;
    expect(s.pullNumbers.get(reset.id)).toBe(1);
    expect(s.pullNumbers.get(better.id)).toBe(3);
    expect(s.effectivePullCount).toBe(2);
    expect(s.bestPercent).toBe(30);
    expect(s.totalFightTime).toBe(600);
    expect(s.pulls.map((p) => p.id)).toEqual([better.id, wipe.id, reset.id]);
  });

  // A recording runs on past the fight (overrun): a pull's length is its fight
  // wherever the list writes one, so its rows add up to the session's total.
  it.each([
    ['raid pull with fight times', { fight_started_at: NIGHT + 2_000, fight_ended_at: NIGHT + 254_000 }, 252],
    ['raid pull without fight times', {}, 300],
    ['raid pull whose fight end is not after its start', { fight_started_at: NIGHT + 9_000, fight_ended_at: NIGHT + 9_000 }, 300],
    ['key: the keystone timer', { content_type: 'mythic_plus', fight_started_at: NIGHT, fight_ended_at: NIGHT + 200_000, keystone: { duration_ms: 1_234_400 } }, 1234],
    ['manual recording', { content_type: 'manual', fight_started_at: NIGHT, fight_ended_at: NIGHT + 10_000 }, 300],
  ])('the length of a %s', (_name, over, secs) => expect(pullSecs(pull(NIGHT, over as Partial<LocalRecord>))).toBe(secs));

  it('totals the same lengths its pulls show', () => {
    const fights = [180.5, 241, 95];
    const pulls = fights.map((f, i) => {
      const start = NIGHT + i * 600_000;
      return pull(start, { fight_started_at: start + 3_000, fight_ended_at: start + 3_000 + f * 1000 });
    });
    const [s] = buildSessions(pulls).sessions;
    expect(s.totalFightTime).toBe(pulls.reduce((n, p) => n + pullSecs(p), 0));
    expect(s.totalFightTime).toBe(516.5);
  });

  it('keeps 01:30 on the evening before and splits after a gap over two hours', () => {
    const evening = new Date(2026, 2, 10, 23, 40).getTime();
    const late = new Date(2026, 2, 11, 1, 30).getTime();
    const other = { encounter_id: 3010 };
    const sections = buildSections([pull(evening), pull(late, other)], 'recent', 'en', null, NOW);
    expect(sections).toHaveLength(1);
    expect(sections[0].totalPulls).toBe(2);
    const gap = buildSections([pull(evening), pull(evening + 300_000 + 2 * H + 60_000, other)], 'recent', 'en', null, NOW);
    expect(gap).toHaveLength(2);
    expect(gap[0].startTs).toBeGreaterThan(gap[1].startTs);
  });

  it('gives one section without label for any sort but recent and oldest', () => {
    const s = buildSections([pull(NIGHT), pull(NIGHT + H)], 'name', 'en', null, NOW);
    expect(s.map((x) => [x.key, x.label, x.items.length])).toEqual([['_all', '', 2]]);
  });

  it('counts bosses and kills of a section', () => {
    const s = buildSections(
      [pull(NIGHT), pull(NIGHT + 600_000, { success: true }), pull(NIGHT + 1_200_000, { encounter_id: 3010 })],
      'recent',
      'en',
      null,
      NOW,
    );
    expect([s[0].bosses, s[0].kills]).toEqual([2, 1]);
  });
});

describe('sorts', () => {
  it('"best" puts kills first and runs without percent last; "time" puts no duration last', () => {
    const kill = entry({ success: true });
    const p40 = entry({ lowest_hp_pct: 40 });
    const p10 = entry({ lowest_hp_pct: 10 });
    const none = entry({});
    expect(sortRuns([none, p40, kill, p10], 'best', 'en').map((r) => r.id)).toEqual([kill.id, p10.id, p40.id, none.id]);
    const long = entry({ duration_secs: 500 });
    const zero = entry({ duration_secs: 0 });
    const short = entry({ duration_secs: 20 });
    expect(sortRuns([zero, long, short], 'time', 'en').map((r) => r.id)).toEqual([short.id, long.id, zero.id]);
  });
});

describe('facets', () => {
  const runs = [
    entry({ difficulty: 15, success: true, title: 'Alpha', encounter_id: 1 }),
    entry({ difficulty: 16, success: false, title: 'Beta', encounter_id: 2 }),
    entry({ content_type: 'mythic_plus', success: true, title: 'Dawn, Lower', keystone: { keystone_level: 12, run_rio: 5 } }),
    entry({ content_type: 'arena', success: false, pvp: { bracket: '2v2' } }),
    entry({ content_type: 'mythic_plus', success: true, title: 'Dusk', keystone: { keystone_level: 9, map_id: 9999 } }),
  ];
  const ids = (f: Partial<Facets>, raids = new Map<string, number[]>()) =>
    applyFacets(runs, { ...defaultFacets(), ...f }, raids).map((r) => runs.indexOf(r));
  it.each([
    [{ diffs: ['H'] }, [0]],
    [{ results: ['kill'] }, [0]],
    [{ results: ['wipe', 'inTime'] }, [1, 2]],
    [{ results: ['loss'] }, [3]],
    // A finished key without a known limit or rating counts as depleted.
    [{ results: ['inTime', 'depleted'] }, [2, 4]],
    [{ results: ['depleted'] }, [4]],
    [{ dungeon: 'Dawn' }, [2]],
    [{ minKey: 13 }, []],
    [{ minKey: 12 }, [2]],
  ] as [Partial<Facets>, number[]][])('%j keeps %j', (f, want) => expect(ids(f)).toEqual(want));
  it('a whole raid keeps the raid entries of its encounters', () => {
    expect(ids({ boss: 'raid:7' }, new Map([['7', [2, 3]]]))).toEqual([1]);
  });
});
