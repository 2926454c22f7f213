// @vitest-environment happy-dom
// The analysis tabs mounted under a pull context, as FullAnalytics provides it.
import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import { computed, defineComponent, h, ref, type Component } from 'vue';
import AuraTab, { type Aura } from '../src/components/analysis/AuraTab.vue';
import InterruptsTab from '../src/components/analysis/InterruptsTab.vue';
import MeterTab, { type MeterInput } from '../src/components/analysis/MeterTab.vue';
import { providePullContext, type PullContext } from '../src/composables/pullContext';
import { i18n } from '../src/i18n';
import type { MeterEvent } from '../src/lib/analysis/meters';

i18n().global.locale.value = 'en';

const NAMES: Record<number, string> = { 17: 'Power Word: Shield', 139: 'Renew', 2139: 'Counterspell', 0: 'Melee' };
function context(): PullContext {
  const player = ref('');
  return {
    roster: ref([{ name: 'Ayla', class: 'Priest' }, { name: 'Bren', class: 'Mage' }]),
    classOf: computed(() => ({ Ayla: 'priest', Bren: 'mage' })),
    ilvlOf: computed(() => ({ Ayla: 639 })),
    labelOf: (id) => NAMES[id] ?? `#${id}`,
    schoolOf: () => 1,
    targetLabel: (id) => (id === 90 ? 'Boss Caster' : `npc ${id}`),
    filter: { player, spell: ref(0), target: ref(0), group: ref(null), withOver: ref(false), noPets: ref(false), selfApplied: ref(false), expr: computed(() => null) },
    togglePlayer: (name) => (player.value = player.value === name ? '' : name),
  };
}
// The tab inside a parent that provides the context.
function mountTab(tab: Component, props: Record<string, unknown>, ctx = context()) {
  const Host = defineComponent({
    setup() {
      providePullContext(ctx);
      return () => h(tab, props);
    },
  });
  const wrapper = mount(Host, { global: { plugins: [i18n()], stubs: { SpellIcon: true, DpsChart: true, FightTimeTag: true } } });
  return { wrapper, ctx };
}
const rowTexts = (w: ReturnType<typeof mount>, cell: string) => w.findAll(`[data-part="row"] [data-cell="${cell}"]`).map((x) => x.text());

describe('the aura tab under a pull context', () => {
  const aura = (spell: number, source: string, target: string, self = false): Aura => ({ spell_id: spell, kind: 'BUFF', source, target, self_applied: self, uptime: 0, count: 1, windows: [[0, 10]] });
  const auras = [aura(17, 'Ayla', 'Bren'), aura(17, 'Ayla', 'Ayla', true), aura(139, 'Ayla', 'Bren')];

  it('names spells by the context, drills into one and filters on a carrier through the shared filter', async () => {
    const { wrapper, ctx } = mountTab(AuraTab, { kind: 'BUFF', auras, base: 100, cut: null });
    expect(wrapper.findAll('[data-spell]').map((x) => x.text()).sort()).toEqual(['Power Word: Shield', 'Renew']);
    await wrapper.find('[data-spell="17"]').trigger('click');
    expect(ctx.filter.spell.value).toBe(17);
    expect(rowTexts(wrapper, 'carrier').sort()).toEqual(['Ayla', 'Bren']);
    const bren = wrapper.findAll('[data-cell="carrier"]').find((x) => x.text() === 'Bren')!;
    await bren.trigger('click');
    expect(ctx.filter.player.value).toBe('Bren');
    expect(rowTexts(wrapper, 'carrier')).toEqual(['Bren']);
  });

  it('keeps only self-applied auras with the chip on', async () => {
    const { wrapper, ctx } = mountTab(AuraTab, { kind: 'BUFF', auras, base: 100, cut: null });
    await wrapper.find('[data-chip="self"]').trigger('click');
    expect(ctx.filter.selfApplied.value).toBe(true);
    expect(wrapper.findAll('[data-spell]').map((x) => x.text())).toEqual(['Power Word: Shield']);
  });
});

describe('the interrupts tab under a pull context', () => {
  const kick = (source: string, t: number, target: number): MeterEvent => ({ t, ms: t * 1000, source, target, spell_id: 2139, kind: 'interrupt', amount: 0 });
  const marks = [
    { player: 'Bren', time: 15 },
    { player: 'Ayla', time: 40 },
  ];

  it('names the matched target and ability by the context and follows the player filter', async () => {
    const { wrapper, ctx } = mountTab(InterruptsTab, { marks, packageRows: [kick('Bren', 10.5, 90)], leadIn: 5, cut: null });
    expect(rowTexts(wrapper, 'target')).toEqual(['Boss Caster', '']);
    expect(wrapper.findAll('[data-part="row"]')[0].text()).toContain('Counterspell');
    await wrapper.findAll('button.name').find((x) => x.text() === 'Ayla')!.trigger('click');
    expect(ctx.filter.player.value).toBe('Ayla');
    expect(wrapper.findAll('button.name').map((x) => x.text())).toEqual(['Ayla']);
  });
});

describe('the meter tab with one meter input', () => {
  const hit = (source: string, t: number, amount: number): MeterEvent => ({ t, ms: t * 1000, source, target: 90, spell_id: 17, kind: 'dmg', amount });
  const rows = [hit('Ayla', 1, 600), hit('Ayla', 50, 400), hit('Bren', 20, 500)];
  const input = (over: Partial<MeterInput> = {}): MeterInput => ({
    byKind: new Map([['dmg', rows]]),
    casts: [],
    scope: null,
    divisor: 100,
    chartLen: 100,
    playhead: null,
    curve: null,
    activeOf: null,
    chartWindow: null,
    ...over,
  });

  it('rates over the input divisor and cuts to its scope', async () => {
    const { wrapper } = mountTab(MeterTab, { tab: 'dmg', input: input(), enemyView: false, loading: false });
    expect(wrapper.findAll('[data-part="player-table"] [data-player]').map((x) => x.text())).toEqual(['Ayla', 'Bren']);
    expect(wrapper.find('[data-part="rate-basis"]').text()).toContain('01:40');
    const scoped = mountTab(MeterTab, { tab: 'dmg', input: input({ scope: [10, 30], divisor: 20 }), enemyView: false, loading: false }).wrapper;
    expect(scoped.findAll('[data-part="player-table"] [data-player]').map((x) => x.text())).toEqual(['Bren']);
  });

  it('takes the activity of several pulls from the input, the ilvl from the context, and drills through the shared filter', async () => {
    const { wrapper, ctx } = mountTab(MeterTab, { tab: 'dmg', input: input({ activeOf: (name) => (name === 'Ayla' ? 42 : null) }), enemyView: false, loading: false });
    expect(rowTexts(wrapper, 'active')).toEqual(['42 %', '']);
    expect(wrapper.find('[data-part="player-table"] [data-part="row"]').text()).toContain('639');
    await wrapper.find('[data-player="Ayla"]').trigger('click');
    expect(ctx.filter.player.value).toBe('Ayla');
  });
});
