// @vitest-environment happy-dom
// The run detail mounted over a library of one recording, its commands
// answered by a fake bridge: the clip bar, the marker steps in video time,
// the keyboard while a dialog is open, and the replay-window and lock
// commands with what a failure shows.
import { enableAutoUnmount, flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { computed, defineComponent, h, nextTick } from 'vue';
import RunDetail from '../src/components/library/RunDetail.vue';
import { modal } from '../src/directives/modal';
import { i18n } from '../src/i18n';
import type { LocalRecord } from '../src/lib/library/runs';
import { useLibraryStore } from '../src/stores/library';
import { useToastStore } from '../src/stores/toast';
import { fakeBridge, type Handler } from './support/fakeBridge';

i18n().global.locale.value = 'en';
const tr = (key: string) => String(i18n().global.t(key));

// A raid pull with a 3 s lead-in: deaths at 20 and 40 s of the pull and an
// interrupt at 30 s, so at 23, 43 and 33 s of its video.
const LEAD_MS = 3000;
function record(over: Partial<LocalRecord> = {}): LocalRecord {
  const at = Date.UTC(2025, 0, 10, 20, 0, 0);
  return {
    id: 'rec-1',
    content_type: 'raid',
    encounter_id: 2902,
    difficulty: 16,
    title: 'Ulgrax',
    pull_number: 4,
    started_at: at,
    ended_at: at + 120_000,
    fight_started_at: at,
    fight_ended_at: at + 120_000,
    duration_secs: 120,
    success: false,
    file_path: '/rec/ulgrax.mp4',
    lead_in_ms: LEAD_MS,
    detail_loaded: true,
    roster: [
      { name: 'Ayla', class: 'Priest' },
      { name: 'Bren', class: 'Mage' },
    ],
    deaths: [
      { name: 'Ayla', time: 20 },
      { name: 'Bren', time: 40 },
    ],
    interrupts: [{ time: 30, source: 'Bren', spell: 'Counterspell' }],
    spans: [{ kind: 'boss', id: 2902, name: 'Ulgrax', start: 0, end: 120, ok: false }],
    ...over,
  };
}

// The player: what the detail asks of it, and the times it reports.
const asked: [string, number?][] = [];
const VideoPlayer = defineComponent({
  name: 'VideoPlayer',
  props: ['src', 'events', 'phases', 'duration', 'startAt', 'title', 'loadingLabel', 'selStart', 'selEnd'],
  emits: ['timeupdate', 'playing', 'fullscreen', 'update:selStart', 'update:selEnd'],
  setup(_, { expose, slots }) {
    const call = (name: string) => (secs?: number) => void asked.push(secs === undefined ? [name] : [name, secs]);
    expose({ seekTo: call('seekTo'), setTime: call('setTime'), pause: call('pause'), togglePlay: call('togglePlay'), toggleMute: call('toggleMute'), toggleFullscreen: call('toggleFullscreen') });
    return () => h('div', { 'data-part': 'player' }, slots.overlay?.());
  },
});
// The timeline: the markers it is given, and the selection it drags.
const Timeline = defineComponent({
  name: 'Timeline',
  props: ['events', 'duration', 'current', 'active', 'spans', 'hp', 'par', 'selStart', 'selEnd'],
  emits: ['seek', 'seekMarker', 'scrub', 'update:selStart', 'update:selEnd'],
  setup: () => () => h('div', { 'data-part': 'timeline' }),
});
const ClipEditModal = defineComponent({
  name: 'ClipEditModal',
  props: ['open', 'mode', 'cloud', 'recordingId', 'startSecs', 'endSecs', 'defaultName', 'audioTracks'],
  setup: () => () => h('div'),
});
const STUBS = {
  VideoPlayer,
  Timeline,
  ClipEditModal,
  SidePanel: true,
  FullAnalytics: true,
  RunMetaRow: true,
  CastStream: true,
  PullCountdown: true,
  ReplayOverlay: true,
  ReplayStage: true,
  AudioEditModal: true,
  BulkDeleteModal: true,
  RunHoverCard: true,
  UploadTargetModal: true,
  VisibilityModal: true,
  PerspectiveSwitcher: true,
  WipBadge: true,
};

// The library's one recording, as the back end holds it.
let stored: LocalRecord;
function backend(over: Record<string, Handler> = {}) {
  return fakeBridge({
    list_recording_index: () => [stored],
    get_recording: () => stored,
    get_identity: () => ({ name: 'Ayla' }),
    get_settings: () => ({}),
    get_boss_hp: () => [],
    get_audio_tracks: () => [],
    set_permanent: ({ id, permanent }) => {
      if (id === stored.id) stored = { ...stored, permanent: permanent as boolean };
      return null;
    },
    open_replay_window: () => null,
    ...over,
  });
}

// The detail of the library's entry, given anew as the library changes.
async function mountDetail(over: Partial<LocalRecord> = {}) {
  stored = record(over);
  const library = useLibraryStore();
  library.raw = Object.freeze([stored]);
  const Host = defineComponent({
    setup() {
      const run = computed(() => library.runs.find((r) => r.id === stored.id) ?? null);
      return () => (run.value ? h(RunDetail, { run: run.value }) : null);
    },
  });
  const w = mount(Host, {
    attachTo: document.body,
    global: { plugins: [i18n()], stubs: STUBS, directives: { tooltip: {}, modal } },
  });
  await flushPromises();
  return w;
}
const timeline = (w: VueWrapper) => w.findComponent(Timeline);
const player = (w: VueWrapper) => w.findComponent(VideoPlayer);
async function select(w: VueWrapper, start: number, end: number) {
  timeline(w).vm.$emit('update:selStart', start);
  timeline(w).vm.$emit('update:selEnd', end);
  await nextTick();
}
async function playedTo(w: VueWrapper, secs: number, playing = true) {
  player(w).vm.$emit('playing', playing);
  player(w).vm.$emit('timeupdate', secs);
  await nextTick();
}
async function key(k: string, opts: KeyboardEventInit = {}, target: Element = document.body) {
  target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...opts }));
  await nextTick();
}
const seeks = () => asked.filter(([name]) => name === 'seekTo').map(([, secs]) => secs);
async function menu(w: VueWrapper, action: string) {
  await w.find('[data-action="more"]').trigger('click');
  await w.find(`[data-part="more-menu"] [data-action="${action}"]`).trigger('click');
  await flushPromises();
}

beforeEach(() => {
  setActivePinia(createPinia());
  localStorage.clear();
  asked.length = 0;
});
enableAutoUnmount(afterEach);
afterEach(() => {
  document.body.innerHTML = '';
});

describe('the clip bar', () => {
  it('offers a clip only once a selection exists, and plays it in a loop until cleared', async () => {
    backend();
    const w = await mountDetail();
    const bar = () => w.find('[data-part="clip-bar"]');
    expect(bar().text()).toBe(tr('runDetail.clipHint'));
    expect(bar().findAll('button')).toHaveLength(0);

    await select(w, 10, 25);
    expect(bar().text()).toContain('00:10–00:25');
    expect(bar().findAll('button').map((b) => b.attributes('data-action'))).toEqual(['play-selection', 'clear-selection', 'edit-clip']);

    await bar().find('[data-action="play-selection"]').trigger('click');
    await playedTo(w, 24.9);
    await playedTo(w, 24.97);
    expect(seeks()).toEqual([10, 10]);

    await bar().find('[data-action="clear-selection"]').trigger('click');
    await playedTo(w, 24.97);
    expect(seeks()).toEqual([10, 10]);
    expect([timeline(w).props('selStart'), timeline(w).props('selEnd')]).toEqual([0, 0]);
    expect(bar().findAll('button')).toHaveLength(0);
  });

  it('opens the clip editor on the selection of the played recording', async () => {
    backend();
    const w = await mountDetail();
    await select(w, 10, 25);
    await w.find('[data-action="edit-clip"]').trigger('click');
    const editor = w.findComponent(ClipEditModal);
    expect(editor.props()).toMatchObject({ open: true, mode: 'clip', recordingId: 'rec-1', startSecs: 10, endSecs: 25 });
  });

  it('has no clip editor for a clip, and shows no bar in the video view without a selection', async () => {
    backend();
    const clip = await mountDetail({ content_type: 'clip' });
    await select(clip, 10, 25);
    expect(clip.findAll('[data-part="clip-bar"] button').map((b) => b.attributes('data-action'))).toEqual(['play-selection', 'clear-selection']);
    clip.unmount();

    const w = await mountDetail();
    await w.find('[data-view="video"]').trigger('click');
    expect(w.find('[data-part="clip-bar"]').exists()).toBe(false);
    await select(w, 10, 25);
    expect(w.find('[data-part="clip-bar"]').exists()).toBe(true);
  });
});

describe('the marker steps', () => {
  it('gives the timeline the markers in video time', async () => {
    backend();
    const w = await mountDetail();
    const events = timeline(w).props('events') as { time: number; type: string }[];
    expect(events.map((e) => [e.type, e.time])).toEqual([
      ['death', 23],
      ['int', 33],
      ['death', 43],
    ]);
  });

  it('steps to the next death and back to the previous marker, 5 s before each, from the marker it stopped at', async () => {
    backend();
    const w = await mountDetail();
    await key('d');
    expect(seeks()).toEqual([18]);
    // the player lands 5 s before the death: the next step starts from the death
    await playedTo(w, 18, false);
    await key('d');
    expect(seeks()).toEqual([18, 38]);
    await playedTo(w, 38, false);
    await key('ArrowLeft', { shiftKey: true });
    expect(seeks()).toEqual([18, 38, 28]);
    await playedTo(w, 28, false);
    await key('ArrowLeft', { shiftKey: true });
    expect(seeks()).toEqual([18, 38, 28, 18]);
    // nothing before the first marker
    await playedTo(w, 18, false);
    await key('ArrowLeft', { shiftKey: true });
    expect(seeks()).toEqual([18, 38, 28, 18]);
  });

  it('skips the markers hidden in the legend', async () => {
    backend();
    const w = await mountDetail();
    await w.find('[data-legend="death"]').trigger('click');
    expect((timeline(w).props('events') as { type: string }[]).map((e) => e.type)).toEqual(['int']);
    await key('d');
    expect(seeks()).toEqual([]);
    await key('ArrowRight', { shiftKey: true });
    expect(seeks()).toEqual([28]);
    await w.find('[data-legend="death"]').trigger('click');
    await playedTo(w, 0, false);
    await key('ArrowRight', { shiftKey: true });
    expect(seeks()).toEqual([28, 18]);
  });
});

describe('the keyboard', () => {
  it('pauses the shortcuts while the help or another dialog is open, and in a text field', async () => {
    backend();
    const w = await mountDetail();
    await key('?');
    expect(w.find('[data-part="player-help"]').exists()).toBe(true);
    await key('d');
    await key(' ');
    expect(asked).toEqual([]);
    await key('?');
    expect(w.find('[data-part="player-help"]').exists()).toBe(false);

    const other = document.createElement('div');
    other.className = 'backdrop';
    document.body.append(other);
    await key('d');
    await key('m');
    expect(asked).toEqual([]);
    other.remove();

    const field = document.createElement('input');
    document.body.append(field);
    await key('d', {}, field);
    expect(asked).toEqual([]);

    await key('d');
    await key(' ');
    expect(asked).toEqual([['seekTo', 18], ['togglePlay']]);
  });
});

describe('the replay window and the lock', () => {
  it('asks for the replay window of the pull, and says so when it cannot open', async () => {
    const bridge = backend();
    const w = await mountDetail();
    await menu(w, 'replay');
    const sent = bridge.named('open_replay_window').map((c) => c.args);
    expect(sent).toHaveLength(1);
    expect(Object.fromEntries(new URLSearchParams(String(sent[0].query)))).toEqual({ id: 'rec-1', enc: '2902', lang: 'en', title: w.find('[data-part="title"]').text() });
    expect(sent[0].title).toBe(`Replay · ${w.find('[data-part="title"]').text()}`);
    expect(useToastStore().toasts).toEqual([]);

    backend({ open_replay_window: () => Promise.reject({ code: 'window', message: 'no display' }) });
    await menu(w, 'replay');
    expect(useToastStore().toasts.map((t) => [t.kind, t.message])).toEqual([['error', tr('replay.failed')]]);
  });

  it('keeps the replay window on the pull in fight time, and seeks the video where it asks', async () => {
    const bridge = backend();
    const w = await mountDetail({ spans: [...record().spans!, { kind: 'phase', id: 2, name: 'Phase 2', start: 50, end: 119 }] });
    await playedTo(w, 13);
    bridge.sent.length = 0;
    bridge.fire('replay-window:ready', null);
    expect(bridge.sent).toEqual([
      { event: 'replay-window:target', payload: { recordingId: 'rec-1', encounterId: 2902, title: w.find('[data-part="title"]').text(), lang: 'en', phaseStarts: [50_000] } },
      { event: 'replay-window:sync', payload: { recordingId: 'rec-1', time: 10_000, playing: true } },
    ]);
    bridge.fire('replay-window:seek', { recordingId: 'other', fightSecs: 30 });
    bridge.fire('replay-window:seek', { recordingId: 'rec-1', fightSecs: 30 });
    expect(seeks()).toEqual([33]);
  });

  it('locks and unlocks the recording, and says so when the lock fails', async () => {
    const bridge = backend();
    const w = await mountDetail();
    expect(w.find('[data-part="locked"]').exists()).toBe(false);
    await menu(w, 'lock');
    expect(bridge.named('set_permanent').map((c) => c.args)).toEqual([{ id: 'rec-1', permanent: true }]);
    expect(w.find('[data-part="locked"]').exists()).toBe(true);
    await menu(w, 'lock');
    expect(bridge.named('set_permanent').map((c) => c.args)).toEqual([
      { id: 'rec-1', permanent: true },
      { id: 'rec-1', permanent: false },
    ]);
    expect(w.find('[data-part="locked"]').exists()).toBe(false);
    expect(useToastStore().toasts).toEqual([]);

    backend({ set_permanent: () => Promise.reject({ code: 'io', message: 'read-only library' }) });
    await menu(w, 'lock');
    expect(useToastStore().toasts.map((t) => [t.kind, t.message])).toEqual([['error', tr('errors.lock')]]);
    expect(w.find('[data-part="locked"]').exists()).toBe(false);
  });
});
