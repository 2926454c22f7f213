import { describe, expect, it } from 'vitest';
import { categories, type DefTexts, type DefensiveUse } from '../src/lib/analysis/defensives';
import { damageLane, healLane } from '../src/lib/analysis/deaths';
import { checkMoment, clockMs, mechanicChips, mechanicRows, outcomeOf, phaseIndexAt, type MechTexts } from '../src/lib/analysis/mechanics';
import type { Instance, Mechanic, ReplayTrack } from '../src/replay/geometry';

const tx: MechTexts = {
  lang: 'en',
  label: (m) => m.label ?? m.id,
  avoidFail: 'Should have avoided',
  kickedBy: (n) => `Interrupted by ${n}`,
  notKicked: 'Not interrupted',
  stopped: 'Stopped',
  lasted: (s) => `${s} s`,
  noCause: (s) => `No cause found (${s} s)`,
  died: 'Died',
  subject: { players: 'players', other_players: 'others', enemies: 'enemies' },
};
// A unit standing at (x, 0) for a minute, sampled every second.
const SECS = Array.from({ length: 61 }, (_, i) => i * 1000);
const track = (actor: number, name: string, x: number, o: Partial<ReplayTrack> = {}): ReplayTrack => ({
  actor,
  name,
  kind: 'player',
  class: 'Mage',
  maxHp: 100,
  t: SECS,
  x: SECS.map(() => x),
  y: SECS.map(() => 0),
  hp: SECS.map(() => 100),
  ...o,
});
const mech = (o: Partial<Mechanic>): Mechanic => ({ id: 'm', label: 'Soak', color: '#ff0000', ...o });
const inst = (m: Mechanic, o: Partial<Instance> = {}): Instance => ({ mech: m, src: 1, dst: 1, start: 10_000, end: 15_000, ...o });
const soak = mech({
  id: 'soak',
  trigger: { type: 'cast_start', spells: [1] },
  place: { type: 'source' },
  shape: { type: 'circle', radius: 5 },
  rules: [{ who: 'players', min: 3 }],
});

describe('circle checks', () => {
  it('judges a soak that lands at its end 1 ms before the end, never before its start', () => {
    expect(checkMoment(inst(soak))).toBe(14_999);
    expect(checkMoment(inst(soak, { start: 7000, end: 7000 }))).toBe(7000);
    expect(checkMoment(inst(mech({ trigger: { type: 'hit', spells: [1] } })))).toBe(10_000);
  });

  it('counts the units inside at that moment and names the failing rule', () => {
    // Bo walks out of the circle exactly at the end: still inside 1 ms before.
    const bo = track(2, 'Bo-Realm', 2, { t: [...SECS.slice(0, 15), 14_999, 15_000], x: [...SECS.slice(0, 15).map(() => 2), 2, 50], y: SECS.slice(0, 17).map(() => 0), hp: SECS.slice(0, 17).map(() => 100) });
    const tracks = [track(1, 'Ayla-Realm', 0), bo, track(3, 'Cy', 30)];
    const rows = mechanicRows({ tracks, instances: [inst(soak)], roles: new Map() }, null, tx);
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({ time: 15, ok: false, failed: 'players 2/3', anchor: 'Ayla', circle: true });
    expect(rows[0].inside.map((u) => u.name)).toEqual(['Ayla', 'Bo']);
  });

  it('leaves out dead and hidden units, and the surplus of a per-unit rule', () => {
    const boss = track(9, 'Boss', 1, { kind: 'npc', npcId: 77 });
    const hidden = track(8, 'Stalker', 1, { kind: 'npc', npcId: 66 });
    const dead = track(4, 'Dee', 1, { hp: SECS.map(() => 0) });
    const m = mech({ ...soak, id: 'orb', rules: [{ who: 'enemies', npc_ids: [77], min: 1, per_unit: 1 } as never] });
    const one = inst(m, { surplus: [{ actor: 9, hits: 2, max: 1 }] });
    const rows = mechanicRows({ tracks: [track(1, 'Ayla', 0), boss, hidden, dead], instances: [one], roles: new Map([[66, 'hide']]) }, null, tx);
    expect(rows[0].ok).toBe(false);
    expect(rows[0].failed).toBe('Boss 2/1');
    expect(rows[0].inside.map((u) => u.name)).toEqual(['Boss', 'Ayla']);
  });

  it('drops a circle without a spot and keeps only impacts in the scope', () => {
    const far = inst(soak, { src: 99, dst: 99 });
    const late = inst(soak, { start: 40_000, end: 45_000 });
    const rows = mechanicRows({ tracks: [track(1, 'Ayla', 0)], instances: [far, late, inst(soak)], roles: new Map() }, [0, 30], tx);
    expect(rows.map((r) => r.time)).toEqual([15]);
  });
});

describe('listed instances', () => {
  const kick = mech({ id: 'kick', list: true, kicks: true, trigger: { type: 'cast', spells: [2] } });
  const cases: [string, Partial<Mechanic>, Partial<Instance>, { ok: boolean | null; text: string }][] = [
    ['an interrupted kick', kick, { kick: { result: 'interrupted', by: 2 } }, { ok: true, text: 'Interrupted by Bo' }],
    ['a completed kick', kick, { kick: { result: 'completed' } }, { ok: false, text: 'Not interrupted' }],
    ['a kick stopped by a stun', kick, { kick: { result: 'stopped' } }, { ok: null, text: 'Stopped' }],
    ['an avoid hit', { avoid: 'all', list: true }, { avoidFail: true }, { ok: false, text: 'Should have avoided' }],
    ['a mechanic without causes', { list: true }, { start: 1000, end: 3400 }, { ok: null, text: '2 s' }],
    ['no cause found', { list: true, causes: [{ label: 'Soaked', fail: false }] }, { start: 0, end: 200 }, { ok: null, text: 'No cause found (1 s)' }],
    ['a harmless cause', { list: true, causes: [{ label: 'Soaked' }] }, { cause: 0 }, { ok: true, text: 'Soaked' }],
    [
      'death and a failing cause in the language',
      { list: true, causes: [{ label: 'Late', labels: { en: 'Too late' }, fail: true }], fail_auras: [{ label: 'Burn', fail: true }] },
      { cause: 0, failAura: 0, died: true },
      { ok: false, text: 'Died · Too late · Burn' },
    ],
    ['milliseconds appended', { list: true, list_ms: true, avoid: 'all' }, { start: 61_234, avoidFail: true }, { ok: false, text: 'Should have avoided · 01:01.234' }],
  ];
  it.each(cases)('%s', (_, m, i, want) => {
    const one = inst(mech(m), i);
    expect(outcomeOf(one, tx, one.start, (a) => (a === 2 ? 'Bo' : '?'))).toEqual(want);
  });

  it('lists an avoid mechanic only when flagged and shows its plain count as bad', () => {
    const avoid = mech({ id: 'swirl', avoid: 'all', list: true, trigger: { type: 'hit', spells: [3] } });
    const rows = mechanicRows(
      { tracks: [track(1, 'Ayla', 0)], instances: [inst(avoid), inst(avoid, { avoidFail: true }), inst(avoid, { avoidFail: true, start: 20_000 })], roles: new Map() },
      null,
      tx,
    );
    expect(rows).toHaveLength(2);
    expect(mechanicChips(rows, [avoid], tx.label)).toEqual([expect.objectContaining({ mech: 'swirl', text: '2', bad: true })]);
  });

  it('counts a stopped kick neither as passed nor as failed', () => {
    const rows = mechanicRows(
      {
        tracks: [track(1, 'Boss', 0, { kind: 'npc' }), track(2, 'Bo', 5)],
        instances: [inst(kick, { kick: { result: 'interrupted', by: 2 } }), inst(kick, { start: 30_000, kick: { result: 'stopped' } })],
        roles: new Map(),
      },
      null,
      tx,
    );
    expect(rows.map((r) => [r.anchor, r.ok, r.by])).toEqual([
      ['Boss', true, 'Bo'],
      ['Boss', null, ''],
    ]);
    expect(mechanicChips(rows, [kick], tx.label)[0]).toMatchObject({ text: '1/2', bad: false });
  });
});

describe('helpers', () => {
  it('writes milliseconds and finds the phase of a time', () => {
    expect(clockMs(754_005)).toBe('12:34.005');
    const phases = [
      { start: 0, end: 60 },
      { start: 60, end: 120 },
    ];
    expect([0, 59.9, 60, 130].map((x) => phaseIndexAt(phases, x))).toEqual([0, 0, 1, 1]);
  });
});

describe('potions and defensives', () => {
  const dtx: DefTexts = {
    stone: 'Healthstone',
    potion: 'Health potion',
    wasted: 'wasted (full health)',
    fromWho: (w) => `from ${w}`,
    spellName: (id) => `#${id}`,
    compact: (v) => String(v),
    clock: (s) => `${s}`,
  };
  const use = (o: Partial<DefensiveUse>): DefensiveUse => ({ player: 'Ayla', ms: 10_000, spell_id: 1, name: 'Shield', ...o });
  const players = [
    { name: 'Ayla', class: 'Mage' },
    { name: 'Bo', class: 'Priest' },
  ];

  it('shows a potion that only overhealed as wasted', () => {
    const [heal] = categories(players, [use({ category: 'potion', spell_id: 6262, healed: 0, overhealed: 5000 })], [], null, 300, dtx);
    expect(heal.used.map((r) => [r.player, r.effect, r.groups[0].label])).toEqual([['Ayla', 'wasted (full health)', 'Healthstone']]);
    expect(heal.unused.map((r) => r.player)).toEqual(['Bo']);
  });

  it('counts a player who only received an external as no user of defensives, yet lists it', () => {
    const cats = categories(players, [use({ caster: 'Bo', spell_id: 33206, name: 'Pain Suppression', prevented: 900 })], [], null, 300, dtx);
    const def = cats[1];
    expect(def.used).toEqual([]);
    expect(def.unused.find((r) => r.player === 'Ayla')?.groups.map((g) => g.label)).toEqual(['Pain Suppression from Bo']);
    // The giver counts under external help; the mage cannot hand out any.
    expect(cats[2]).toMatchObject({ total: 1, used: [expect.objectContaining({ player: 'Bo', effect: '1×' })] });
  });

  it('keeps only uses in the range and flags spells pressed more than twice a minute', () => {
    const many = Array.from({ length: 7 }, (_, i) => use({ ms: i * 10_000, spell_id: 5, name: 'Block' }));
    const [, def] = categories(players, [...many, use({ ms: 200_000, spell_id: 6, name: 'Wall' })], [], [0, 120], 300, dtx);
    expect(def.used[0].groups.map((g) => [g.label, g.times.length, g.rotational])).toEqual([['Block', 7, true]]);
  });
});

describe('death chart lanes', () => {
  const hit = (spell: number, amount: number, ms = 9000, source = 'Boss') => ({ ms, kind: 'dmg', spell_id: spell, amount, source });
  const detail = (events: object[]) =>
    ({ player: 'Ayla', death_ms: 10_000, start_ms: 0, full_ms: 2000, max_hp: 1000, events, auras: [], available: [], heal_cds: [] }) as never;
  it('lists seven damage spells and folds the two left into one row', () => {
    const events = [...[1, 2, 3, 4, 5, 6, 7, 8].map((s) => hit(s, 100 + s)), hit(9, 5)];
    const { rows, sum } = damageLane(detail(events), (e) => `#${e.spell_id}`);
    expect(rows.map((r) => r.more || r.spellId)).toEqual([8, 7, 6, 5, 4, 3, 2, 2]);
    expect(rows[7]).toMatchObject({ key: 'more', total: 101 + 5, count: 2 });
    expect(sum).toBe(events.reduce((a, e) => a + e.amount, 0));
  });
  it('keeps a single spell left over as its own row and names several sources', () => {
    const { rows } = damageLane(detail([hit(1, 500), hit(1, 300, 9500, 'Add'), hit(2, 5)]), (e) => `#${e.spell_id}`);
    expect(rows.map((r) => [r.spellId, r.count, r.source])).toEqual([
      [1, 2, null],
      [2, 1, 'Boss'],
    ]);
  });
  it('counts healing without overhealing since the last full health', () => {
    const heal = (source: string, amount: number, over: number, ms: number) => ({ ms, kind: 'heal', spell_id: 1, amount, over, source });
    const { rows, sum } = healLane(detail([heal('Bo', 300, 100, 1000), heal('Bo', 300, 0, 5000), heal('Cy', 10, 0, 6000)]), () => 'Mend');
    expect(sum).toBe(310);
    expect(rows.map((r) => [r.healer, r.total, r.more])).toEqual([
      ['Bo', 500, []],
      ['', 10, ['Cy']],
    ]);
  });
});
