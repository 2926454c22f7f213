// The recorder's status as one widget sees it, polled every 2 s while the
// widget is mounted, with manual start and stop, and the recorder's word that
// its encoder fell behind (kept until the next recording starts; a word that
// comes while a recording opens belongs to that recording).
import { computed, getCurrentInstance, onMounted, onUnmounted, ref, watch } from 'vue';
import { getAbandonCountdown, getRecordingStatus, getSettings, isGameRunning, listenEvent, recordingHealth, startRecording, stopRecording, type EventPayloads } from '../api';
import { i18n } from '../i18n';
import { buildChecks, type DiagnoseSettings, type HealthReport, type Translate } from '../lib/diagnose';
import { failureText } from '../lib/report';
import { recorderFailureText } from '../lib/status';

const failure = (action: 'start' | 'stop', e: unknown) =>
  recorderFailureText(action, failureText(e), (k, a) => (a ? i18n().global.t(k, a) : i18n().global.t(k)));

export const RECORDER_POLL_MS = 2000;
// With `health`, every this many polls (and at the first) the recording
// health check is asked as well.
export const HEALTH_EVERY_POLLS = 5;

// Whether the health check's answers say that nothing will be recorded.
export function healthSaysNothingRecords(h: HealthReport, s: DiagnoseSettings): boolean {
  const t = ((k: string) => k) as Translate;
  return buildChecks(h, s, t).some((c) => c.level === 'fail');
}

export function createRecorderStatus(options: { health?: boolean } = {}) {
  const isRecording = ref(false);
  const recorderReady = ref(false);
  const gameRunning = ref(false);
  const abandonInSecs = ref<number | null>(null);
  const nothingRecords = ref(false);
  const lastFile = ref('');
  // A failed manual start or stop, until the next one.
  const callError = ref('');
  // Why the last recording stopped at a failed write, until a recording
  // runs again (or the next manual start or stop); said in the page's
  // language of the moment.
  const writeFailure = ref<string | null>(null);
  const error = computed(() =>
    writeFailure.value !== null ? i18n().global.t('rail.errWriteStopped', { error: writeFailure.value }) : callError.value,
  );
  let polls = 0;

  // The health check keeps its last answer while a question fails.
  async function pollHealth(): Promise<void> {
    try {
      const [h, s] = await Promise.all([recordingHealth<HealthReport>(), getSettings<DiagnoseSettings>()]);
      nothingRecords.value = healthSaysNothingRecords(h, s);
    } catch {
      // the rail keeps what it knew
    }
  }

  // A recording stopped by a failed write says why.
  function onWriteFailed(payload: { error: string } | null): void {
    isRecording.value = false;
    writeFailure.value = payload?.error ?? '';
  }
  // Frames dropped when the encoder said it could not keep up, and the lower
  // frame rate the recording went on at (null: none).
  const behindDropped = ref<number | null>(null);
  const behindFps = ref<number | null>(null);
  // Whether the word came while no recording was seen: it belongs to the one
  // that is opening, so that recording's start keeps it.
  let behindBeforeStart = false;
  // Whether the recording the word was about has ended: the notice then tells
  // of the last recording instead of one that goes on.
  const behindEnded = ref(false);
  function clearBehind(): void {
    behindDropped.value = null;
    behindFps.value = null;
    behindBeforeStart = false;
    behindEnded.value = false;
  }
  let starting = false;

  // Each question on its own; a failure changes only its own answer.
  function poll(): Promise<unknown> {
    const health = options.health && polls++ % HEALTH_EVERY_POLLS === 0 ? pollHealth() : null;
    return Promise.all([
      health,
      // A failed start or stop stays readable until the next one, so the
      // poll leaves `callError` alone.
      getRecordingStatus<boolean>().then(
        (v) => {
          if (v && !isRecording.value && !starting) {
            if (!behindBeforeStart) clearBehind();
            behindBeforeStart = false;
            // A recording runs again: the earlier one's failed write is over.
            writeFailure.value = null;
          }
          if (!v && isRecording.value && behindDropped.value !== null) behindEnded.value = true;
          isRecording.value = !!v;
          recorderReady.value = true;
        },
        () => {
          recorderReady.value = false;
        },
      ),
      isGameRunning<boolean>().then(
        (v) => {
          gameRunning.value = !!v;
        },
        () => {
          gameRunning.value = false;
        },
      ),
      getAbandonCountdown<number | null>().then(
        (v) => {
          abandonInSecs.value = typeof v === 'number' ? v : null;
        },
        () => {
          abandonInSecs.value = null;
        },
      ),
    ]);
  }

  async function start(): Promise<void> {
    callError.value = '';
    writeFailure.value = null;
    // Cleared before the call: the recorder may say it is behind while it opens.
    clearBehind();
    starting = true;
    try {
      await startRecording();
      isRecording.value = true;
      behindBeforeStart = false;
    } catch (e) {
      callError.value = failure('start', e);
    } finally {
      starting = false;
    }
  }

  async function stop(): Promise<void> {
    callError.value = '';
    writeFailure.value = null;
    try {
      const file = await stopRecording<string | null>();
      lastFile.value = file ?? '';
      isRecording.value = false;
      if (behindDropped.value !== null) behindEnded.value = true;
    } catch (e) {
      callError.value = failure('stop', e);
    }
  }

  let timer: ReturnType<typeof setInterval> | null = null;
  let unlisten: Array<() => void> = [];
  let listening = false;
  function listen<K extends 'recording-write-failed' | 'recorder-behind'>(name: K, on: (payload: EventPayloads[K]) => void): void {
    void listenEvent(name, on)
      .then((off) => {
        if (listening) unlisten.push(off);
        else off();
      })
      .catch(() => {});
  }
  function startPolling(): void {
    void poll();
    if (!timer) timer = setInterval(() => void poll(), RECORDER_POLL_MS);
    if (!listening) {
      listening = true;
      listen('recording-write-failed', onWriteFailed);
      listen('recorder-behind', (p) => {
        behindDropped.value = typeof p?.dropped === 'number' ? p.dropped : 0;
        behindFps.value = typeof p?.fps === 'number' ? p.fps : null;
        behindBeforeStart = !isRecording.value;
        behindEnded.value = false;
      });
    }
  }
  function stopPolling(): void {
    if (timer) clearInterval(timer);
    timer = null;
    listening = false;
    for (const off of unlisten) off();
    unlisten = [];
  }

  return {
    isRecording,
    recorderReady,
    gameRunning,
    abandonInSecs,
    nothingRecords,
    lastFile,
    error,
    behindDropped,
    behindFps,
    behindEnded,
    poll,
    start,
    stop,
    startPolling,
    stopPolling,
    onWriteFailed,
  };
}

// Polls while the calling component is mounted; `health` as createRecorderStatus.
export function useRecorderStatus(options: { health?: boolean } = {}) {
  const status = createRecorderStatus(options);
  if (getCurrentInstance()) {
    onMounted(status.startPolling);
    onUnmounted(status.stopPolling);
  }
  return status;
}

// Seconds since the widget saw the recording start, counted once a second.
export function useElapsed(isRecording: { value: boolean }) {
  const elapsed = ref(0);
  let timer: ReturnType<typeof setInterval> | null = null;
  const stopCounting = () => {
    if (timer) clearInterval(timer);
    timer = null;
  };
  watch(
    () => isRecording.value,
    (on) => {
      stopCounting();
      elapsed.value = 0;
      if (on) timer = setInterval(() => elapsed.value++, 1000);
    },
    { immediate: true },
  );
  if (getCurrentInstance()) onUnmounted(stopCounting);
  return elapsed;
}
