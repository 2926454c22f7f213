import { describe, expect, it } from 'vitest';
import { abilityBreakdown, dispelBreakdown, type MeterEvent } from '../src/lib/analysis/meters';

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
