import { describe, expect, it } from 'vitest';
import { abilityBreakdown, abilityPlayers, dispelBreakdown, enemyCastsAt, groupByKind, type MeterEvent } from '../src/lib/analysis/meters';

const ev = (o: Partial<MeterEvent>): MeterEvent => ({ t: 0, source: 'Ayla', target: 0, spell_id: 1, kind: 'taken', amount: 0, ...o });
const names: Record<number, string> = { 0: 'Melee', 1: 'Slam', 2: 'Fire', 500: 'Curse', 501: 'Poison', 900: 'Remove Curse', 901: 'Cleanse' };
const label = (id: number) => names[id] ?? `#${id}`;

describe('damage taken breakdown', () => {
  const opts = { withOver: false, divisor: 10, label, school: () => 1, casts: [], misses: [], tab: 'taken', scope: null };

  it('shares each ability of the total, sums what shields soaked and what mitigation took', () => {
    const rows = [
      ev({ spell_id: 1, amount: 600, raw: 1000 }),
      ev({ spell_id: 1, kind: 'taken_absorb', amount: 200 }),
      ev({ spell_id: 2, amount: 200, raw: 200 }),
    ];
    const out = abilityBreakdown(rows, opts);
    expect(out.map((r) => [r.label, r.value, r.share, r.absorbed, r.hits, r.mitigatedPct])).toEqual([
      // the soaked 200 count in the value and the absorbed column, not as a hit
      ['Slam', 800, 80, 200, 1, 20],
      ['Fire', 200, 20, 0, 1, 0],
    ]);
  });

  it('knows no mitigation without the damage before it', () => {
    expect(abilityBreakdown([ev({ spell_id: 2, amount: 50 })], opts)[0].mitigatedPct).toBeNull();
  });

  // Casts in the taken tab are the enemies' casts at the player, not the player's own.
  describe('casts from enemy casts', () => {
    const taken = [
      ev({ spell_id: 1, amount: 300, target: 7, t: 5 }),
      ev({ spell_id: 2, amount: 100, target: 7, t: 5 }),
      // a second spell named "Fire" of another school: a row of its own
      ev({ spell_id: 3, amount: 900, target: 8, t: 5 }),
    ];
    const bigLabel = (id: number) => (id === 3 || id === 4 ? 'Fire' : label(id));
    const school = (id: number) => (id === 3 ? 4 : 1);
    const enemy = (o: Partial<MeterEvent>) => ev({ kind: 'enemy_cast', amount: 1, ...o });
    const byKind = groupByKind([
      ...taken,
      enemy({ spell_id: 1, target: 7, t: 2 }),
      enemy({ spell_id: 1, target: 7, t: 4, n: 2 }),
      enemy({ spell_id: 2, source: '', target: 7, t: 4 }),
      enemy({ spell_id: 4, target: 8, t: 6 }),
      enemy({ spell_id: 2, source: 'Brom', target: 7, t: 3 }),
      enemy({ spell_id: 1, target: 7, t: 40 }),
      enemy({ spell_id: 1, target: 9, t: 3 }),
    ]);
    const own = [{ spell_id: 1, source: 'Ayla', ms: 1000 }];
    it.each<[string, { scope: [number, number] | null; target: number }, Record<string, number>]>([
      ['whole fight: own and unnamed casts, a spell without a part goes to the largest row of its label', { scope: null, target: 0 }, { Slam: 5, 'Fire|1': 1, 'Fire|4': 1 }],
      ['a scope drops the later cast', { scope: [0, 10], target: 0 }, { Slam: 4, 'Fire|1': 1, 'Fire|4': 1 }],
      ['a target filter keeps that enemy only', { scope: null, target: 7 }, { Slam: 4, 'Fire|1': 1, 'Fire|4': 0 }],
    ])('%s', (_w, f, want) => {
      const filters = { ...f, group: null, spell: 0, withOver: false, noPets: false };
      const out = abilityBreakdown(taken, { ...opts, label: bigLabel, school, casts: own, enemyCasts: enemyCastsAt(byKind, 'Ayla', filters) });
      const got = Object.fromEntries(out.map((r) => [r.label === 'Fire' ? `Fire|${school(r.spellId)}` : r.label, r.casts]));
      expect(got).toEqual(want);
    });
  });
});

describe('ability parts', () => {
  // Two spells named Slam: one cast by the player, one by two pets (one named).
  const rows = [
    ev({ kind: 'dmg', spell_id: 1, amount: 300, raw: 400, crit: true }),
    ev({ kind: 'dmg', spell_id: 1, amount: 100, raw: 100 }),
    ev({ kind: 'dmg', spell_id: 3, amount: 400, pet: true, pet_name: 'Wolf', n: 2 }),
    ev({ kind: 'dmg', spell_id: 3, amount: 200, pet: true }),
  ];
  const out = abilityBreakdown(rows, {
    withOver: false,
    divisor: 10,
    label: (id) => (id === 3 ? 'Slam' : label(id)),
    school: () => 1,
    casts: [],
    misses: [ev({ kind: 'miss', spell_id: 1 }), ev({ kind: 'miss', spell_id: 3, pet: true, pet_name: 'Wolf', n: 2 })],
    tab: 'dmg',
    scope: null,
  });

  it('keeps each spell id and pet as a part with its own figures, largest first', () => {
    expect(out).toHaveLength(1);
    const parts = out[0].parts.map((p) => [p.spellId, p.pet, p.value, p.share, p.hits, p.avgHit, p.critPct, p.misses, p.missPct, p.mitigatedPct, p.rate]);
    expect(parts).toEqual([
      [1, '', 400, 40, 2, 200, 50, 1, 33.3, 20, 40],
      [3, 'Wolf', 400, 40, 2, 200, 0, 2, 50, null, 40],
      [3, 'Pets', 200, 20, 1, 200, 0, 0, 0, null, 20],
    ]);
  });

  it('the parts add up to their row', () => {
    const sum = (k: 'value' | 'hits' | 'misses' | 'crits') => out[0].parts.reduce((s, p) => s + p[k], 0);
    expect([sum('value'), sum('hits'), sum('misses'), sum('crits')]).toEqual([out[0].value, out[0].hits, out[0].misses, out[0].crits]);
  });
});

describe('dispel breakdown', () => {
  // dispel rows: the removed aura in `target`, the dispelling spell in `spell_id`
  const dispel = (ms: number, aura: number, spell: number, victim?: string): MeterEvent => ({
    t: Math.floor(ms / 1000),
    ms,
    source: 'Ayla',
    target: aura,
    spell_id: spell,
    kind: 'dispel',
    amount: 1,
    victim,
  });

  it('groups by the removed aura with its victims and the spells that removed it', () => {
    const out = dispelBreakdown(
      [dispel(9000, 500, 900, 'Bo'), dispel(2000, 500, 901, 'Cy'), dispel(5000, 500, 900, 'Bo'), dispel(3000, 501, 901, 'Di'), dispel(4000, 500, 900)],
      label,
    );
    expect(out.map((r) => [r.label, r.value, r.share])).toEqual([
      ['Curse', 4, 80],
      ['Poison', 1, 20],
    ]);
    const curse = out[0];
    expect(curse.victims).toEqual([
      { name: 'Bo', count: 2 },
      { name: 'Cy', count: 1 },
    ]);
    expect(curse.with).toEqual([
      { spellId: 900, label: 'Remove Curse', count: 3 },
      { spellId: 901, label: 'Cleanse', count: 1 },
    ]);
    expect(curse.parts.map((p) => [p.ms, p.victim, p.spellId])).toEqual([
      [2000, 'Cy', 901],
      [4000, '', 900],
      [5000, 'Bo', 900],
      [9000, 'Bo', 900],
    ]);
  });
});

describe('enemy ability players', () => {
  it('lists the players of the ability parts with hits, share and average hit; shields add no hit', () => {
    const rows = [
      ev({ source: 'Ayla', spell_id: 1, amount: 300, over: 50 }),
      ev({ source: 'Ayla', spell_id: 2, amount: 100 }),
      ev({ source: 'Brom', spell_id: 1, amount: 100, n: 2 }),
      ev({ source: 'Brom', spell_id: 1, kind: 'taken_absorb', amount: 100 }),
      ev({ source: 'Cleo', spell_id: 9, amount: 999 }),
    ];
    expect(abilityPlayers(rows, new Set([1, 2]), false)).toEqual([
      { key: 'Ayla', value: 400, hits: 2, share: 66.7, avgHit: 200, bar: 100 },
      { key: 'Brom', value: 200, hits: 2, share: 33.3, avgHit: 100, bar: 50 },
    ]);
    expect(abilityPlayers(rows, new Set([1]), true)[0]).toMatchObject({ key: 'Ayla', value: 350, share: 63.6 });
  });
});
