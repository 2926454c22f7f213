import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { createConfirmClick } from '../src/composables/useConfirmClick';
import { createRecorderStatus } from '../src/composables/useRecorderStatus';
import { makeI18n, setLanguage } from '../src/i18n';
import { noticeText } from '../src/lib/noticeText';
import { placeList } from '../src/lib/placement';
import {
  fullStorageText,
  guildColor,
  liveText,
  localStorageText,
  recorderFailureText,
  recorderState,
  recorderText,
  reservedPct,
  sessionText,
  shortStorageText,
  usageLevel,
  usagePct,
} from '../src/lib/status';
import { useToast } from '../src/stores/toast';
import { fakeBridge } from './support/fakeBridge';

const i18n = makeI18n('en').global;
const t = i18n.t as unknown as (k: string, n?: Record<string, unknown>) => string;

afterEach(() => {
  setBridge(null);
  vi.useRealTimers();
});

describe('storage figures', () => {
  it.each([
    [950_000_000, 'danger'],
    [749_000_000, null],
    [750_000_000, 'warn'],
  ])('%d of 1 GB used is %s', (used, level) => {
    expect(usageLevel({ used_bytes: used, limit_bytes: 1e9 })).toBe(level);
  });

  it('writes the full and the short text with reserved bytes', () => {
    const s = { used_bytes: 2e9, limit_bytes: 5e9, reserved_bytes: 5e8 };
    expect(fullStorageText(s)).toBe('2 GB / 5 GB (+500 MB)');
    expect(shortStorageText(s)).toBe('2 / 5 GB');
    expect(shortStorageText({ used_bytes: 5e8, limit_bytes: 5e9 })).toBe('500 MB / 5 GB');
    expect(fullStorageText({ used_bytes: 1_200_000_000, limit_bytes: 0 })).toBe('1.2 GB');
    expect(shortStorageText({ used_bytes: 1_200_000_000 })).toBe('1.2 GB');
    expect(localStorageText(12_300_000_000, 50)).toBe('12.3 GB / 50 GB');
    expect(localStorageText(12_300_000_000, 0)).toBe('12.3 GB');
  });

  it('caps the reserved part at what the usage leaves, and has none without a limit', () => {
    expect(reservedPct({ used_bytes: 2e9, limit_bytes: 5e9, reserved_bytes: 5e8 })).toBe(10);
    expect(reservedPct({ used_bytes: 9e8, limit_bytes: 1e9, reserved_bytes: 5e8 })).toBe(10);
    expect(usagePct({ used_bytes: 3e9, limit_bytes: 1e9 })).toBe(100);
    expect(reservedPct({ used_bytes: 1, reserved_bytes: 5 })).toBeNull();
    expect(usagePct({ used_bytes: 1 })).toBeNull();
  });
});

describe('guild colours', () => {
  it('follow the ascending order of the user guild ids, or the own colour', () => {
    expect(guildColor({ id: 7 }, [7, 3, 12])).toBe('#D78BC0');
    expect(guildColor({ id: 3 }, [7, 3, 12])).toBe('#C9B27C');
    expect(guildColor({ id: 12, color: '#123456' }, [7, 3, 12])).toBe('#123456');
    // not among the user's guilds: its own id picks the colour
    expect(guildColor({ id: 9 }, [7, 3, 12])).toBe('#8FA3C9');
  });
});

describe('status texts', () => {
  const facts = { recorderReady: true, isRecording: false, gameRunning: false, abandonInSecs: null };
  it.each([
    [{ recorderReady: false, isRecording: true }, 'connecting', 'Initializing…'],
    [{ isRecording: true, abandonInSecs: 12 }, 'abandoning', 'Left the dungeon, stopping in 12s'],
    [{ isRecording: true }, 'recording', 'Recording · 01:05'],
    [{ gameRunning: true }, 'ready', 'Ready'],
    [{ gameRunning: true, nothingRecords: true }, 'blocked', 'Nothing will be recorded'],
    [{ isRecording: true, nothingRecords: true }, 'recording', 'Recording · 01:05'],
    [{}, 'waiting', 'Waiting for WoW'],
  ] as const)('%j is %s', (over, state, text) => {
    const f = { ...facts, ...over };
    expect(recorderState(f)).toBe(state);
    expect(recorderText(f, 65, t)).toBe(text);
  });

  it('name the session and the live channel', () => {
    expect(sessionText('ok', 'Ayla', t)).toBe('Ayla');
    expect(sessionText('ok', '', t)).toBe('Connected');
    expect(sessionText('unreachable', 'Ayla', t)).toBe('Offline');
    expect(sessionText('idle', null, t)).toBe('Not connected');
    expect(liveText('idle', 20, t)).toBe('');
    expect(liveText('connecting', null, t)).toBe('Connected · …');
    expect(liveText('connected', 42, t)).toBe('Connected · 42 ms');
    expect(liveText('disconnected', null, t)).toBe('Connected · —');
  });

  it('give account notices generic texts when the catalogue has none of their own', () => {
    const msg = { t: i18n.t as never, te: (k: string) => i18n.te(k), locale: 'en' };
    expect(noticeText({ key: 'x', severity: 'urgent', days_left: 1, deadline: '2026-03-04T18:30:00Z' }, msg)).toMatchObject({
      severity: 'info',
      title: 'About your account',
      short: 'About your account',
      actionLabel: 'Take a look',
    });
    expect(noticeText({ key: 'x', severity: 'error', days_left: 1, deadline: '2026-03-04T18:30:00Z' }, msg).body).toMatch(/^1 day left, until 04\/03\/2026, \d\d:\d\d\.$/);
    expect(noticeText({ key: 'x', severity: 'warning', days_left: 3 }, msg).body).toBe('3 days left.');
    expect(noticeText({ key: 'x', severity: 'warning', deadline: 'not a date' }, msg).body).toBe('There is something to sort out on your account.');
  });
});

describe('two-click confirmation', () => {
  it('arms on the first click, runs on a second within 3 s, and arms again after that', () => {
    vi.useFakeTimers();
    const c = createConfirmClick(3000);
    const action = vi.fn();
    c.click(action);
    expect(c.armed.value).toBe(true);
    vi.advanceTimersByTime(2000);
    c.click(action);
    expect(action).toHaveBeenCalledTimes(1);
    expect(c.armed.value).toBe(false);
    c.click(action);
    vi.advanceTimersByTime(4000);
    expect(c.armed.value).toBe(false);
    c.click(action);
    expect(action).toHaveBeenCalledTimes(1);
    expect(c.armed.value).toBe(true);
  });
});

describe('a failed manual start or stop', () => {
  it.each([
    ['en', 'start', 'backend: disk full', 'The recording did not start: the recordings drive is full.'],
    ['de', 'start', 'backend: already recording', 'Es läuft schon eine Aufnahme.'],
    ['en', 'stop', 'backend: not recording', 'No recording is running.'],
    ['en', 'start', 'Error: backend: capture failed', 'The recording did not start: capture failed'],
    ['de', 'stop', 'backend: recording did not finish', 'Die Aufnahme konnte nicht gestoppt werden: recording did not finish'],
  ])('%s, %s after %j says %j', (lang, action, reason, text) => {
    const t = makeI18n(lang as 'en' | 'de').global.t;
    expect(recorderFailureText(action as 'start' | 'stop', reason, (k, a) => (a ? t(k, a) : t(k)))).toBe(text);
  });
});

describe('recorder status', () => {
  it('stays initializing while the status fails, each question on its own', async () => {
    fakeBridge({ is_game_running: () => true, get_abandon_countdown: () => 30 });
    const s = createRecorderStatus();
    await s.poll();
    expect(s.recorderReady.value).toBe(false);
    expect(s.gameRunning.value).toBe(true);
    expect(s.abandonInSecs.value).toBe(30);
  });

  it('starts and stops, keeping the file, and shows a failure until the next try', async () => {
    let fail = true;
    fakeBridge({
      get_recording_status: () => false,
      is_game_running: () => false,
      get_abandon_countdown: () => null,
      start_recording: () => {
        if (fail) throw 'backend: game not running';
        return null;
      },
      stop_recording: () => 'D:/rec/recording_1.mp4',
    });
    const s = createRecorderStatus();
    await s.poll();
    expect(s.recorderReady.value).toBe(true);
    await s.start();
    expect(s.error.value).toBe('The recording did not start: game not running');
    expect(s.isRecording.value).toBe(false);
    await s.poll();
    expect(s.error.value).toBe('The recording did not start: game not running');
    fail = false;
    await s.start();
    expect(s.error.value).toBe('');
    expect(s.isRecording.value).toBe(true);
    await s.stop();
    expect(s.lastFile.value).toBe('D:/rec/recording_1.mp4');
    expect(s.isRecording.value).toBe(false);
  });

  it('keeps the encoder-behind notice until the next recording starts, and stops listening', async () => {
    let recording = true;
    const bridge = fakeBridge({
      get_recording_status: () => recording,
      is_game_running: () => true,
      get_abandon_countdown: () => null,
    });
    const s = createRecorderStatus();
    s.startPolling();
    await s.poll();
    await Promise.resolve();
    expect(s.behindDropped.value).toBeNull();
    bridge.fire('recorder-behind', { dropped: 12 });
    expect(s.behindDropped.value).toBe(12);
    const tn = i18n.t as unknown as (k: string, a: Record<string, unknown>, n: number) => string;
    expect(tn('rail.encoderBehind', { n: 12 }, 12)).toBe(
      "The encoder can't keep up: 12 frames dropped so far. The recording goes on with the frames it keeps.",
    );
    expect(tn('rail.encoderBehind', { n: 1 }, 1)).toBe(
      "The encoder can't keep up: 1 frame dropped so far. The recording goes on with the frames it keeps.",
    );
    expect(s.behindEnded.value).toBe(false);
    recording = false;
    await s.poll();
    expect(s.behindDropped.value).toBe(12);
    // After the end the notice tells of the last recording, not of one that goes on.
    expect(s.behindEnded.value).toBe(true);
    expect(tn('rail.encoderBehindLast', { n: 12 }, 12)).toBe('The last recording lost 12 frames because the encoder could not keep up.');
    recording = true;
    await s.poll();
    expect(s.behindDropped.value).toBeNull();
    s.stopPolling();
    await Promise.resolve();
    bridge.fire('recorder-behind', { dropped: 3 });
    expect(s.behindDropped.value).toBeNull();
  });
  it('keeps a notice that came while the recording opened, on an automatic and on a manual start', async () => {
    let recording = false;
    let bridge: ReturnType<typeof fakeBridge>;
    bridge = fakeBridge({
      get_recording_status: () => recording,
      is_game_running: () => true,
      get_abandon_countdown: () => null,
      start_recording: () => {
        bridge.fire('recorder-behind', { dropped: 5, fps: 15 });
        recording = true;
        return null;
      },
      stop_recording: () => null,
    });
    const s = createRecorderStatus();
    s.startPolling();
    await s.poll();
    await Promise.resolve();
    // The back end opens a recording on its own and says so before a poll sees it.
    bridge.fire('recorder-behind', { dropped: 0, fps: 15 });
    recording = true;
    await s.poll();
    expect(s.behindFps.value).toBe(15);
    // The next recording starts with a clean rail.
    recording = false;
    await s.poll();
    recording = true;
    await s.poll();
    expect(s.behindFps.value).toBeNull();
    // By hand: the word comes before the start call answers.
    await s.stop();
    recording = false;
    await s.poll();
    await s.start();
    await s.poll();
    expect(s.behindDropped.value).toBe(5);
    expect(s.behindFps.value).toBe(15);
    expect(s.behindEnded.value).toBe(false);
    await s.stop();
    expect(s.behindEnded.value).toBe(true);
    recording = false;
    await s.poll();
    recording = true;
    await s.poll();
    expect(s.behindFps.value).toBeNull();
    s.stopPolling();
  });
});

describe('recorder status when the frame rate went down', () => {
  it('names the lower frame rate the recording went on at, in both languages', async () => {
    const bridge = fakeBridge({
      get_recording_status: () => true,
      is_game_running: () => true,
      get_abandon_countdown: () => null,
    });
    const s = createRecorderStatus();
    s.startPolling();
    await s.poll();
    await Promise.resolve();
    bridge.fire('recorder-behind', { dropped: 4, fps: 15 });
    expect(s.behindDropped.value).toBe(4);
    expect(s.behindFps.value).toBe(15);
    bridge.fire('recorder-behind', { dropped: 2 });
    expect(s.behindFps.value).toBeNull();
    s.stopPolling();
    const tn = i18n.t as unknown as (k: string, a: Record<string, unknown>, n: number) => string;
    expect(tn('rail.encoderBehindFps', { n: 4, fps: 15 }, 4)).toBe(
      "The encoder can't keep up: 4 frames dropped so far. The recording goes on at 15 frames a second.",
    );
    const de = makeI18n('de').global.t as unknown as typeof tn;
    expect(de('rail.encoderBehindFps', { n: 4, fps: 15 }, 4)).toBe(
      'Der Encoder kommt nicht mit: bisher 4 Bilder verworfen. Die Aufnahme läuft mit 15 Bildern pro Sekunde weiter.',
    );
  });
});

describe('recorder status and the health check', () => {
  const healthy = {
    os_version: 'Linux',
    can_record: true,
    wow_running: true,
    is_recording: false,
    games: [{ version: 'retail', log_dir: '/wow/Logs', enabled: true, dir_exists: true, log_count: 1 }],
    watched_dirs: 1,
    active_log: '/wow/Logs/WoWCombatLog.txt',
    active_log_age_secs: 5,
    active_log_size_bytes: 1000,
    advanced_logging: true,
    last_pull_roster: true,
    recordings_dir: '/videos',
    recordings_dir_writable: true,
    disk_free_bytes: 100e9,
    disk_unknown: false,
    disk_low: false,
    disk_critical: false,
    min_free_gb: 0,
  };
  const settings = { record_raid: true, record_mplus: true, record_pvp: false };

  it.each([
    ['a healthy machine', {}, false],
    ['an unwritable recordings folder', { recordings_dir_writable: false }, true],
    ['no capture source', { can_record: false }, true],
    ['no log folder', { watched_dirs: 0 }, true],
    ['a full drive', { disk_critical: true }, true],
    ['a low drive (a warning only)', { disk_low: true }, false],
  ])('with %s, says nothing will be recorded: %s', async (_what, over, blocked) => {
    let health: Record<string, unknown> = healthy;
    const bridge = fakeBridge({
      get_recording_status: () => false,
      is_game_running: () => true,
      get_abandon_countdown: () => null,
      recording_health: () => health,
      get_settings: () => settings,
    });
    const s = createRecorderStatus({ health: true });
    await s.poll();
    expect(s.nothingRecords.value).toBe(false);
    health = { ...healthy, ...over };
    // The health check is asked again every fifth poll.
    for (let i = 1; i < 5; i++) await s.poll();
    expect(s.nothingRecords.value).toBe(false);
    await s.poll();
    expect(s.nothingRecords.value).toBe(blocked);
    expect(bridge.named('recording_health')).toHaveLength(2);
    const f = { recorderReady: true, isRecording: false, gameRunning: true, abandonInSecs: null, nothingRecords: s.nothingRecords.value };
    expect(recorderText(f, 0, t)).toBe(blocked ? 'Nothing will be recorded' : 'Ready');
    // The widgets without the health check never ask for it.
    const plain = createRecorderStatus();
    await plain.poll();
    expect(bridge.named('recording_health')).toHaveLength(2);
  });

  it('a recording stopped by a failed write says why, in both languages', async () => {
    fakeBridge({ get_recording_status: () => true, is_game_running: () => true, get_abandon_countdown: () => null });
    const s = createRecorderStatus();
    await s.poll();
    expect(s.isRecording.value).toBe(true);
    s.onWriteFailed({ error: 'cannot write /videos/a.mp4: No space left on device' });
    expect(s.isRecording.value).toBe(false);
    expect(s.error.value).toBe('The recording stopped: cannot write /videos/a.mp4: No space left on device');
    const de = makeI18n('de').global.t;
    expect(de('rail.errWriteStopped', { error: 'x' })).toBe('Die Aufnahme wurde angehalten: x');
  });

  it('says a failed write until a recording runs again, in the language of the moment', async () => {
    let recording = true;
    fakeBridge({ get_recording_status: () => recording, is_game_running: () => true, get_abandon_countdown: () => null });
    const s = createRecorderStatus();
    await s.poll();
    s.onWriteFailed({ error: 'cannot write /videos: Not a directory' });
    recording = false;
    await s.poll();
    expect(s.error.value).toBe('The recording stopped: cannot write /videos: Not a directory');
    setLanguage('de');
    try {
      expect(s.error.value).toBe('Die Aufnahme wurde angehalten: cannot write /videos: Not a directory');
    } finally {
      setLanguage('en');
    }
    // The next pull records: the rail no longer says the last one stopped.
    recording = true;
    await s.poll();
    expect(s.isRecording.value).toBe(true);
    expect(s.error.value).toBe('');
  });
});

describe('toasts', () => {
  beforeEach(() => setActivePinia(createPinia()));
  it('leave by their own durations, and a click removes one at once', () => {
    vi.useFakeTimers();
    const toast = useToast();
    const long = toast.push('ten', 'info', 10_000);
    toast.push('six', 'error');
    const third = toast.push('third', 'success', 20_000);
    expect(toast.toasts.map((x) => x.message)).toEqual(['ten', 'six', 'third']);
    toast.dismiss(third);
    vi.advanceTimersByTime(6000);
    expect(toast.toasts.map((x) => x.message)).toEqual(['ten']);
    vi.advanceTimersByTime(4000);
    expect(toast.toasts).toEqual([]);
    expect(long).toBe(1);
  });
});

describe('select list placement', () => {
  it.each([
    // button near the top: below, 6 px apart, as wide as the button
    [{ left: 10, top: 100, bottom: 130, width: 180 }, 800, { up: false, top: 136, maxHeight: 264 }],
    // near the bottom: above
    [{ left: 10, top: 700, bottom: 730, width: 180 }, 800, { up: true, bottom: 106, maxHeight: 264 }],
    // little room either way: the larger side, 14 px short of it
    [{ left: 10, top: 150, bottom: 180, width: 180 }, 300, { up: true, maxHeight: 136 }],
    [{ left: 10, top: 60, bottom: 90, width: 180 }, 280, { up: false, maxHeight: 176 }],
  ])('%j in %d px', (button, height, expected) => {
    expect(placeList(button, height)).toMatchObject({ left: 10, width: 180, ...expected });
  });
});
