import { describe, expect, it } from 'vitest';
import { i18n } from '../src/i18n';
import {
  causesOf,
  deathTimes,
  commaOne,
  decimalIn,
  defensiveLines,
  detailFigures,
  detailFromRecap,
  entrySums,
  healLane,
  healTipLines,
  limitDeaths,
  resurrectionOf,
  sequenceRows,
  watchStartSecs,
  type DeathDetail,
  type DeathEntry,
  type DetailEvent,
  type RecapEntry,
} from '../src/lib/analysis/deaths';

const rc = (o: Partial<RecapEntry>): RecapEntry => ({ secsBefore: 0, spellId: 1, spell: 'Hit', source: 'Boss', amount: 0, isKB: false, kind: 'dmg', ...o });
const death = (o: Partial<DeathEntry>): DeathEntry => ({ time: 10, player: 'Ayla', cause: 'Slam', ...o });
const save = { spellId: 45181, survived: true };

describe('death list', () => {
  it('sums the recap and merges neighbouring last hits of one spell', () => {
    const d = death({
      recap: [
        rc({ secsBefore: 4.26, spellId: 7, spell: 'Fire', amount: 100 }),
        rc({ secsBefore: 3, kind: 'heal', spellId: 9, spell: 'Mend', amount: 40 }),
        rc({ secsBefore: 2, spellId: 5, spell: 'Slam', amount: 200 }),
        rc({ secsBefore: 1, spellId: 5, spell: 'Slam', amount: 300 }),
        rc({ secsBefore: 0, spellId: 8, spell: 'Bite', amount: 50, isKB: true }),
      ],
    });
    expect(entrySums(d)).toEqual({
      window: '4.3s',
      damage: 650,
      healing: 40,
      lastHits: [
        { spell: 'Slam', spellId: 5, n: 2 },
        { spell: 'Bite', spellId: 8, n: 1 },
      ],
    });
    expect(entrySums(death({})).lastHits).toEqual([]);
  });

  it.each([
    ['no limit keeps everything, sorted', 0, [30, 10, 20], [], [10, 20, 30]],
    ['a save between the first and second counted death stays; later ones go', 2, [10, 15, 20, 25], [15, 25], [10, 15, 20]],
    ['a save does not count toward the limit', 1, [5, 10, 20], [5], [5, 10]],
    ['a limit above the deaths keeps all', 5, [10, 20], [], [10, 20]],
  ])('death limit: %s', (_n, limit, times, saves, want) => {
    const list = times.map((t) => death({ time: t, cheat: saves.includes(t) ? save : null }));
    expect(limitDeaths(list, limit).map((d) => d.time)).toEqual(want);
  });

  it('matches a resurrection only before the next counted death of the same player', () => {
    const first = death({ time: 12 });
    const second = death({ time: 52 });
    const saved = death({ time: 70, cheat: save });
    const other = death({ time: 14, player: 'Brin' });
    const all = [first, second, saved, other];
    const rezzes = [
      { player: 'Ayla', ms: 60_000, by: 'Cleric', spell_id: 2006 },
      { player: 'Brin', ms: 20_000, by: 'Cleric', spell_id: 2006 },
    ];
    // Lead-in 2 s: the deaths are at fight seconds 10 and 50; the rez at 60 belongs to the second.
    expect(resurrectionOf(first, all, rezzes, 2)).toBeNull();
    expect(resurrectionOf(second, all, rezzes, 2)?.ms).toBe(60_000);
    expect(resurrectionOf(saved, all, rezzes, 2)).toBeNull();
    expect(resurrectionOf(other, all, rezzes, 2)?.by).toBe('Cleric');
    // A rez at the very moment of the death is not after it.
    expect(resurrectionOf(first, all, [{ player: 'Ayla', ms: 10_000, spell_id: 1 }], 2)).toBeNull();
  });

  it('groups counted deaths by cause, by count then text; saves left out', () => {
    const list = [death({ cause: 'Slam' }), death({ cause: 'Bite' }), death({ cause: 'Bite' }), death({ cause: 'Aura' }), death({ cause: 'Zap', cheat: save })];
    expect(causesOf(list).map(({ cause, n }) => ({ cause, n }))).toEqual([
      { cause: 'Bite', n: 2 },
      { cause: 'Aura', n: 1 },
      { cause: 'Slam', n: 1 },
    ]);
  });
});

const ev = (o: Partial<DetailEvent>): DetailEvent => ({ ms: 0, kind: 'dmg', spell_id: 1, spell: 'Hit', source: 'Boss', amount: 0, ...o });
const detail = (o: Partial<DeathDetail>): DeathDetail => ({ player: 'Ayla', death_ms: 10_000, start_ms: 5_000, max_hp: 10_000, events: [], auras: [], available: [], heal_cds: [], ...o });

describe('death detail', () => {
  it('merges hits of one spell and source within 150 ms, never a killing blow', () => {
    const d = detail({
      events: [
        ev({ ms: 6000, kind: 'heal', spell_id: 3, source: 'Cleric', amount: 500, hp: 5000 }),
        ev({ ms: 6140, kind: 'heal', spell_id: 3, source: 'Cleric', amount: 400, over: 100, hp: 5300, crit: true }),
        ev({ ms: 7000, spell_id: 4, amount: 1000 }),
        ev({ ms: 7160, spell_id: 4, amount: 1000 }),
        ev({ ms: 7200, spell_id: 4, amount: 2000, killing: true }),
      ],
    });
    const { rows } = sequenceRows(d);
    expect(rows.map((r) => [r.ms, r.kind, r.n, r.amount, r.hp, r.crit])).toEqual([
      [6000, 'heal', 2, 800, 5300, true],
      [7000, 'dmg', 1, 1000, null, false],
      [7160, 'dmg', 1, 1000, null, false],
      [7200, 'dmg', 1, 2000, null, false],
    ]);
  });

  it('hides heals below half a percent of max health and counts them', () => {
    const d = detail({
      events: [
        ev({ ms: 6000, kind: 'heal', amount: 49 }),
        ev({ ms: 6500, kind: 'heal', amount: 200, over: 160 }),
        ev({ ms: 7000, kind: 'heal', amount: 50 }),
      ],
    });
    const out = sequenceRows(d);
    expect(out.hiddenHeals).toBe(2);
    expect(out.rows.map((r) => r.amount)).toEqual([50]);
  });

  it('adds debuffs and defensives that start inside the window, externals marked', () => {
    const d = detail({
      auras: [
        { spell_id: 10, debuff: true, source: 'Boss', from_ms: 6000, to_ms: 9000 },
        { spell_id: 11, defensive: true, source: 'Cleric', from_ms: 7000, to_ms: 8000 },
        { spell_id: 12, defensive: true, source: 'Ayla', from_ms: 8000, to_ms: 9000 },
        { spell_id: 13, debuff: true, source: 'Boss', from_ms: 4000, to_ms: 9000 },
        { spell_id: 14, source: 'Cleric', from_ms: 7000, to_ms: 9000 },
      ],
    });
    expect(sequenceRows(d).rows.map((r) => [r.spellId, r.kind, r.external])).toEqual([
      [10, 'debuff', false],
      [11, 'buff', true],
      [12, 'buff', false],
    ]);
  });

  it('sums the figures from the last moment at full health to the death', () => {
    const d = detail({
      full_ms: 7000,
      events: [
        ev({ ms: 6000, amount: 9000 }),
        ev({ ms: 7500, amount: 3000, absorbed: 500 }),
        ev({ ms: 8000, kind: 'heal', amount: 1000, over: 400 }),
        ev({ ms: 9000, spell: 'Slam', amount: 7000, killing: true }),
        ev({ ms: 9500, kind: 'cast', amount: 0 }),
      ],
    });
    const f = detailFigures(d);
    expect([f.taken, f.hits, f.healed, f.absorbed, f.biggest?.spell]).toEqual([10_000, 2, 600, 500, 'Slam']);
  });

  it('builds a detail from the stored recap, in order, with the last full moment', () => {
    const d = death({
      playerClass: 'mage',
      recap: [
        rc({ secsBefore: 3, amount: 100, hpCur: 1000, hpMax: 1000, source: 'Add' }),
        rc({ secsBefore: 3, amount: 200, hpCur: 800, hpMax: 1000 }),
        rc({ secsBefore: 0, amount: 800, hpCur: 0, hpMax: 1000, isKB: true }),
      ],
    });
    const out = detailFromRecap(d, 20_000, { Add: 'warrior' })!;
    expect(out.events.map((e) => [e.ms, e.hp, e.source_class])).toEqual([
      [17_000, 1000, 'warrior'],
      [17_001, 800, undefined],
      [20_002, 0, undefined],
    ]);
    expect([out.full_ms, out.start_ms, out.max_hp]).toEqual([17_000, 16_200, 1000]);
    expect(detailFromRecap(death({ recap: [] }), 1, {})).toBeNull();
  });

  it.each([
    ['ready', { status: 'available' }, ['warlock'], 'ready', 'deathView.stReady'],
    ['ready only shortly before death', { status: 'available', ready_ms: 3200 }, [], 'ready', 'deathView.stReadyLate'],
    ['active at death', { status: 'active_at_death' }, [], 'active', 'deathView.stActive'],
    ['on cooldown with a time', { status: 'on_cooldown', secs_ago: 12.3 }, [], 'cooldown', 'deathView.stCooldown'],
    ['on cooldown without a time', { status: 'on_cooldown' }, [], 'cooldown', 'deathView.stCooldownNoTime'],
    ['needs a warlock, none in the raid', { status: 'available', requires_warlock: true }, ['mage'], 'none', 'deathView.stNoWarlock'],
    ['needs a warlock, empty roster counts as one', { status: 'available', requires_warlock: true }, [], 'ready', 'deathView.stReady'],
    ['ready with charges used', { status: 'available', charges_total: 2, charges_available: 1 }, [], 'ready', 'deathView.stReadyCharges'],
  ])('defensive state: %s', (_n, def, classes, state, key) => {
    const [line] = defensiveLines([{ spell_id: 1, ...def }], classes);
    expect([line.state, line.key]).toEqual([state, key]);
  });

  it('leaves out externals and sorts ready, active, cooldown, none', () => {
    const lines = defensiveLines(
      [
        { spell_id: 1, status: 'on_cooldown' },
        { spell_id: 2, status: 'available', requires_warlock: true },
        { spell_id: 3, status: 'active_at_death' },
        { spell_id: 4, status: 'available' },
        { spell_id: 5, status: 'available', kind: 'external' },
      ],
      ['priest'],
    );
    expect(lines.map((l) => l.def.spell_id)).toEqual([4, 3, 1, 2]);
    // The seconds in the interface language's decimal form.
    const locale = i18n().global.locale.value;
    expect(defensiveLines([{ spell_id: 1, status: 'available', ready_ms: 1250 }], [])[0].params.s).toBe(locale === 'de' ? '1,3' : '1.3');
  });
});

import { withCheatDeaths } from '../src/lib/analysis/deaths';

describe('cheat deaths', () => {
  const label = (id: number) => `S${id}`;
  it('a spirit replaces the log death that follows it, at the spirit start', () => {
    const log = [death({ player: 'Prie', time: 62 }), death({ player: 'Ayla', time: 30 })];
    const auras = [{ spell_id: 27827, target: 'Prie', windows: [[40, 55]] as [number, number][] }];
    const taken = [
      { t: 28, source: 'Prie', spell_id: 1, amount: 5 },
      { t: 35, source: 'Prie', spell_id: 2, amount: 10 },
      { t: 39.5, source: 'Prie', spell_id: 3, amount: 20 },
      { t: 39, source: 'Ayla', spell_id: 9, amount: 99 },
    ];
    // Lead-in 2 s: the spirit runs from video 42 to 57; the log death at 62 lies within the 5 s after.
    const out = withCheatDeaths(log, auras, taken, 2, { Prie: 'priest' }, label);
    expect(out.map((d) => [d.player, d.time, d.cheat?.survived ?? null, d.cause])).toEqual([
      ['Ayla', 30, null, 'Slam'],
      ['Prie', 42, false, 'S3'],
    ]);
    expect(out[1].recap?.map((r) => [r.secsBefore, r.spellId, r.isKB])).toEqual([
      [5, 2, false],
      [0.5, 3, true],
    ]);
  });
  it('a save adds a marked entry and keeps the log deaths', () => {
    const log = [death({ player: 'Mage', time: 80 })];
    const out = withCheatDeaths(log, [{ spell_id: 87024, target: 'Mage', windows: [[20, 21]] }], [], 0, {}, label);
    expect(out.map((d) => [d.time, d.cheat?.survived ?? null, d.cause])).toEqual([
      [20, true, ''],
      [80, null, 'Slam'],
    ]);
    // Without cheat auras nothing changes.
    expect(withCheatDeaths(log, [{ spell_id: 1, target: 'Mage', windows: [[1, 2]] }], [], 0, {}, label)).toEqual(log);
  });
});

import { buckets, hpCurve, hpFractionAt, robustScale } from '../src/lib/analysis/deaths';

describe('death chart helpers', () => {
  const d = detail({
    start_ms: 0,
    death_ms: 1000,
    max_hp: 1000,
    full_ms: 100,
    events: [
      ev({ ms: 100, kind: 'heal', amount: 300, over: 200, hp: 1000 }),
      ev({ ms: 200, kind: 'cast', hp: 5 }),
      ev({ ms: 300, amount: 600, hp: 400 }),
      ev({ ms: 1000, amount: 500, hp: 0, killing: true }),
      ev({ ms: 1200, amount: 999 }),
    ],
  });
  it.each([
    [50, 1],
    [250, 1],
    [300, 0.4],
    [999, 0.4],
  ])('health at %s ms is %s', (ms, f) => expect(hpFractionAt(d, ms)).toBe(f));
  it('draws the curve from the start to 0 at the death, casts left out', () => {
    expect(hpCurve(d)).toEqual([
      { ms: 0, f: 1 },
      { ms: 100, f: 1 },
      { ms: 300, f: 0.4 },
      { ms: 1000, f: 0 },
      { ms: 1000, f: 0 },
    ]);
    expect(hpFractionAt(detail({ max_hp: 0 }), 1)).toBeNull();
  });
  it('sums 250 ms buckets, healing without overhealing, nothing after the death', () => {
    expect(buckets(d)).toEqual([
      { dmg: 0, heal: 100 },
      { dmg: 600, heal: 0 },
      { dmg: 0, heal: 0 },
      { dmg: 0, heal: 0 },
      { dmg: 500, heal: 0 },
    ]);
  });
  it.each([
    [[], 1],
    [[0, 0], 1],
    [[10, 10, 10, 10, 10, 10, 10, 10, 10, 1000], 12.5],
    [[4], 4],
  ])('robust scale of %j is %s', (values, want) => expect(robustScale(values)).toBe(want));
});

import { talentSpellIds } from '../src/lib/analysis/deaths';
import { borrowedIcons } from '../src/lib/analysis/timeline';

describe('talent spells of the death detail request', () => {
  const nodes = [
    { id: 1, entries: [{ id: 11, spell_id: 100 }] },
    { id: 2, entries: [{ id: 21, spellId: 200 }, { id: 22, spell: 201 }] },
    { id: 3, entries: [{ id: 31, spell: { id: 300 } }] },
    { id: 4, entries: [{ id: 41 }] },
  ];
  it.each([
    ['a list of nodes', nodes],
    ['nodes under a key', { nodes }],
    ['nodes by id', { nodes: Object.fromEntries(nodes.map((n) => [n.id, n])) }],
  ])('reads %s', (_, tree) => {
    const talents = [[1, 11, 1], [2, 22, 1], [3, 31, 2], [4, 41, 1], [9, 99, 1], [2, 21, 0], [1, 11, 1]];
    expect(talentSpellIds(tree, talents)).toEqual([100, 201, 300]);
  });
  it.each([
    [undefined, [[1, 11, 1]]],
    [{ nodes }, null],
    [{ nodes }, [[1, 11]]],
  ])('gives nothing without a tree or with malformed talents (%#)', (tree, talents) => {
    expect(talentSpellIds(tree, talents)).toEqual([]);
  });
});

describe('borrowed cast icons', () => {
  const labels: Record<number, string> = { 1: 'Fireball', 2: 'Fireball', 3: 'Frostbolt', 4: 'Fireball', 5: 'Blink' };
  it('a spell without an icon shows the one of a spell with the same label', () => {
    const has = new Set([2, 3, 4]);
    const got = borrowedIcons([1, 2, 3, 4, 5], (id) => labels[id], (id) => has.has(id));
    expect([...got]).toEqual([
      [1, 2],
      [2, 2],
      [3, 3],
      [4, 4],
      [5, null],
    ]);
  });
});

describe('death times on the video clock', () => {
  // Death times are video seconds; the detail is asked for the fight millisecond.
  it.each([
    [75, 12, '01:15', 63_000],
    [12, 12, '00:12', 0],
    [3661.4, 0, '61:01', 3_661_400],
    [59.6, 30, '01:00', 29_600],
  ])('video %s s with lead-in %s s: clock %s, fight ms %s', (video, leadIn, clock, fightMs) => {
    const got = deathTimes(video, leadIn);
    expect(got.clock).toBe(clock);
    expect(got.fightMs).toBeCloseTo(fightMs, 6);
  });

  it('starts "Watch" at the detail start, in the recap fallback at min(last full − 800, death − 2,000)', () => {
    const pkg = { start_ms: 41_200, full_ms: 42_000 } as DeathDetail;
    expect(watchStartSecs(pkg, 50_000)).toBe(41.2);
    // Recap: full health 1 s before the death, so the start is 2 s before it.
    const d = death({ time: 62, recap: [rc({ secsBefore: 1, amount: 10, hpCur: 100, hpMax: 100 }), rc({ secsBefore: 0, amount: 100, isKB: true, hpCur: 0, hpMax: 100 })] });
    const recap = detailFromRecap(d, 50_000, {})!;
    expect(watchStartSecs(recap, 50_000)).toBe(48);
    const early = death({ recap: [rc({ secsBefore: 6, amount: 10, hpCur: 100, hpMax: 100 }), rc({ secsBefore: 0, amount: 100, isKB: true, hpCur: 0, hpMax: 100 })] });
    expect(watchStartSecs(detailFromRecap(early, 50_000, {}), 50_000)).toBe(43.2);
    expect(watchStartSecs(null, 3_000)).toBe(0);
  });

  it('gives each cause chip the spell of its killing blow', () => {
    const list = [death({ cause: 'Slam', causeId: 5 }), death({ cause: 'Slam', causeId: 5 }), death({ cause: '', causeId: null }), death({ cause: 'Fire', causeId: 7, cheat: save })];
    expect(causesOf(list)).toEqual([
      { cause: 'Slam', n: 2, spellId: 5 },
      { cause: '', n: 1, spellId: 0 },
    ]);
  });
});

describe('healing lane', () => {
  const heal = (ms: number, source: string, spell_id: number, amount: number, over = 0): DetailEvent => ({ ms, kind: 'heal', spell_id, spell: `S${spell_id}`, source, amount, over }) as DetailEvent;
  const base = (events: DetailEvent[], cds: DeathDetail['heal_cds']): DeathDetail => ({
    player: 'Ayla', death_ms: 10_000, full_ms: 2_000, start_ms: 1_200, max_hp: 1000, events, auras: [], available: [], heal_cds: cds,
  });

  it('shows a healer with a cooldown that healed nothing and names the idle cooldown', () => {
    const d = base([heal(3000, 'Mira', 1, 500), heal(4000, 'Tiny', 2, 5)], [
      { spell_id: 33206, spell: 'Pain Suppression', source: 'Oren', from_ms: 5000, to_ms: 9000 },
      { spell_id: 1, spell: 'Renew', source: 'Mira', from_ms: 2500, to_ms: 6000 },
    ]);
    const rows = healLane(d, (e) => e.spell ?? '').rows;
    expect(rows.map((r) => r.healer)).toEqual(['Mira', 'Oren', '']);
    const oren = rows[1];
    expect(oren).toMatchObject({ total: 0, spells: 0, cds: ['Pain Suppression'], idleCds: ['Pain Suppression'], lanes: 1 });
    expect(rows[0].idleCds).toEqual([]);
    expect(rows[2].more).toEqual(['Tiny']);
  });

  it('lists eight spells in the tooltip and the rest as one "More" line with its sum', () => {
    const events = Array.from({ length: 10 }, (_, i) => heal(3000 + i, 'Mira', i + 1, 100 - i));
    const [row] = healLane(base(events, []), (e) => e.spell ?? '').rows;
    const tip = healTipLines(row);
    expect(tip.top.map((x) => x.label)).toEqual(['S1', 'S2', 'S3', 'S4', 'S5', 'S6', 'S7', 'S8']);
    expect(tip.top[1].share).toBeCloseTo(0.99);
    expect(tip.more).toEqual({ n: 2, amount: 91 + 92 });
  });
});

describe('decimals of the death views', () => {
  it.each([
    ['en', '4.4', '0.0', '1.25'],
    ['de', '4,4', '0,0', '1,25'],
  ])('%s writes its own decimal mark', (lang, one, zero, two) => {
    const before = i18n().global.locale.value;
    i18n().global.locale.value = lang as 'en' | 'de';
    try {
      expect([commaOne(4.44), commaOne(0), decimalIn(1.25, 2)]).toEqual([one, zero, two]);
    } finally {
      i18n().global.locale.value = before;
    }
  });
});
