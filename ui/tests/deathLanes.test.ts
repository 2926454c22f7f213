import { describe, expect, it } from 'vitest';
import { castLane, damageLane, debuffLane, type DeathDetail, type DetailAura } from '../src/lib/analysis/deaths';

const hit = (spell: number, amount: number, ms = 9000, source = 'Boss') => ({ ms, kind: 'dmg', spell_id: spell, spell: `S${spell}`, amount, source });
const aura = (spell: number, from: number, to: number, over: Partial<DetailAura> = {}): DetailAura => ({ spell_id: spell, spell: `S${spell}`, source: 'Boss', debuff: true, from_ms: from, to_ms: to, ...over });
const detail = (events: object[], auras: DetailAura[]): DeathDetail =>
  ({ player: 'Ayla', death_ms: 10_000, start_ms: 2000, full_ms: 3000, max_hp: 1000, events, auras, available: [], heal_cds: [] }) as never;
const label = (a: DetailAura) => a.spell ?? `#${a.spell_id}`;

describe('debuffs lane', () => {
  it('lists the debuffs no damage row draws, one row per spell and source, by first start', () => {
    // spell 1 hurts and has its debuff drawn on its damage row; spell 20 and the
    // second source's spell 21 only debuff; a buff and a debuff outside the range stay out
    const auras = [
      aura(1, 4000, 6000),
      aura(21, 7000, 8000, { source: 'Add' }),
      aura(20, 5000, 5500),
      aura(20, 8000, 9000),
      aura(21, 7500, 8500),
      aura(30, 100, 1500),
      aura(31, 4000, 6000, { debuff: false }),
    ];
    const d = detail([hit(1, 500)], auras);
    const rows = debuffLane(d, damageLane(d, (e) => e.spell ?? '').rows, label);
    expect(rows.map((r) => [r.spellId, r.source, r.spans])).toEqual([
      [20, 'Boss', [{ from: 5000, to: 5500 }, { from: 8000, to: 9000 }]],
      [21, 'Add', [{ from: 7000, to: 8000 }]],
      [21, 'Boss', [{ from: 7500, to: 8500 }]],
    ]);
  });

  it('takes in the debuffs of spells folded into the "More" row, which draws none', () => {
    const events = [...[1, 2, 3, 4, 5, 6, 7, 8].map((s) => hit(s, 100 + s)), hit(9, 50)];
    const d = detail(events, [aura(9, 8000, 9000), aura(8, 8000, 9000)]);
    const rows = debuffLane(d, damageLane(d, (e) => e.spell ?? '').rows, label);
    expect(rows.map((r) => r.spellId)).toEqual([9]);
  });
});

describe('own casts lane', () => {
  it('keeps the casts within the chart, oldest first, defensive ones marked', () => {
    const cast = (ms: number, spell: number, defensive = false) => ({ ms, kind: 'cast', spell_id: spell, spell: spell === 3 ? '' : `S${spell}`, amount: 0, defensive });
    const d = detail([cast(9000, 1), cast(4000, 2, true), cast(1000, 4), cast(10_100, 3), hit(1, 50)], []);
    expect(castLane(d)).toEqual([
      { ms: 4000, spellId: 2, label: 'S2', defensive: true },
      { ms: 9000, spellId: 1, label: 'S1', defensive: false },
      { ms: 10_100, spellId: 3, label: '#3', defensive: false },
    ]);
  });
});
