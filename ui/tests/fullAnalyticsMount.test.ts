// @vitest-environment happy-dom
// The full analysis mounted over a fake bridge: what the aura and interrupts
// tabs show of one pull (its lead-in and death cut) and of several pulls
// combined (their axis, counted seconds and pull clocks).
import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import FullAnalytics from '../src/components/analysis/FullAnalytics.vue';
import type { Aura } from '../src/components/analysis/AuraTab.vue';
import { i18n } from '../src/i18n';
import { useLibraryStore } from '../src/stores/library';
import { fakeBridge } from './support/fakeBridge';

i18n().global.locale.value = 'en';

// A pull of 60 s with a 3 s lead-in; Ayla dies 20 s into the fight (23 s of
// the video), so a death limit of 1 cuts the pull at 20 s.
const LEAD = 3;
const ROSTER = [
  { name: 'Ayla', class: 'Priest' },
  { name: 'Bren', class: 'Mage' },
];
const buff = (windows: [number, number][]): Aura => ({ spell_id: 17, kind: 'BUFF', source: 'Ayla', target: 'Bren', self_applied: false, uptime: 0, count: 1, windows });
// Two pulls of 30 s end to end, 50 s of them counted.
const COMBINED = {
  pulls: [
    { id: 'rec-1', offset: 0, dur: 30, players: ['Ayla', 'Bren'] },
    { id: 'rec-2', offset: 30, dur: 30, players: ['Ayla', 'Bren'] },
  ],
  deaths: [],
  spells: [],
  players: ROSTER,
  total: 60,
  counted: 50,
  interrupts: [
    { t: 10, source: 'Bren', spell_id: 2139, target: 90 },
    { t: 45, source: 'Ayla', spell_id: 2139, target: 90 },
  ],
  auras: [buff([[0, 10]])],
};

enableAutoUnmount(afterEach);
beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
});

// The analysis of rec-1 at a death limit of 1, alone or with rec-2 chosen beside it.
async function mountFull(opts: { several: boolean; auras?: Aura[] }) {
  const bridge = fakeBridge({
    analysis_package: () => 'ready',
    get_meter_events: () => [],
    analysis_spells: () => [],
    analysis_players: () => [],
    analysis_npcs: () => [],
    analysis_casts: () => [],
    analysis_auras: () => opts.auras ?? [],
    analysis_interrupts: () => [],
    analysis_resurrects: () => [],
    analysis_fight_ms: () => 57_000,
    analysis_multi: () => COMBINED,
  });
  const library = useLibraryStore();
  library.analysisDeathLimit = 1;
  if (opts.several) library.analysisFights = ['rec-1', 'rec-2'];
  const wrapper = mount(FullAnalytics, {
    props: {
      recordingId: 'rec-1',
      roster: ROSTER,
      duration: 60,
      leadInSecs: LEAD,
      deaths: [{ player: 'Ayla', time: 23 }],
      interrupts: [
        { player: 'Bren', time: 22 },
        { player: 'Ayla', time: 25 },
      ],
    },
    global: { plugins: [i18n()], stubs: { SpellIcon: true, DpsChart: true, FightTimeTag: true, MeterTab: true, FightPicker: true }, directives: { tooltip: {} } },
  });
  await flushPromises();
  return { wrapper, bridge };
}

describe('the interrupts tab of one pull or several', () => {
  // One pull: marks on the video clock, kept up to the death cut after the
  // lead-in (22 s is 19 s into the fight, 25 s is 22 s), a row seeks to its
  // fight second. Several: every mark on the combined axis, read as pull
  // and clock, none cut by the shown pull's death.
  it.each([
    { name: 'one pull', several: false, times: ['00:22'], seek: 19 },
    { name: 'several pulls', several: true, times: ['#1 00:10', '#2 00:15'], seek: null },
  ])('$name', async ({ several, times, seek }) => {
    const { wrapper } = await mountFull({ several });
    await wrapper.find('[data-tab="interrupts"]').trigger('click');
    const cells = wrapper.findAll('[data-part="interrupt-table"] [data-cell="time"]');
    expect(cells.map((x) => x.text())).toEqual(times);
    if (seek !== null) {
      await cells[0].trigger('click');
      expect(wrapper.emitted('seek')?.at(-1)).toEqual([seek]);
    }
  });
});

describe('the aura tab of one pull or several', () => {
  // One pull: windows end at the death cut and uptime is of the 20 s before it
  // (a window of 0-40 s → 100 %; uncut over the 57 s fight it would be 70 %).
  // Several: the combined auras over the counted seconds (10 of 50 s).
  it.each([
    { name: 'one pull', several: false, auras: [buff([[0, 40]])], uptime: '100 %' },
    { name: 'several pulls', several: true, auras: [], uptime: '20 %' },
  ])('$name', async ({ several, auras, uptime }) => {
    const { wrapper } = await mountFull({ several, auras });
    await wrapper.find('[data-tab="buffs"]').trigger('click');
    expect(wrapper.findAll('[data-part="aura-table"] [data-cell="uptime"]').map((x) => x.text())).toEqual([uptime]);
  });
});
