// The recorder's status as one widget sees it, polled every 2 s while the
// widget is mounted, with manual start and stop.
import { getCurrentInstance, onMounted, onUnmounted, ref, watch } from 'vue';
import { getAbandonCountdown, getRecordingStatus, isGameRunning, startRecording, stopRecording } from '../api';
import { i18n } from '../i18n';
import { failureText } from '../lib/report';
import { recorderFailureText } from '../lib/status';

const failure = (action: 'start' | 'stop', e: unknown) =>
  recorderFailureText(action, failureText(e), (k, a) => (a ? i18n().global.t(k, a) : i18n().global.t(k)));

export const RECORDER_POLL_MS = 2000;

export function createRecorderStatus() {
  const isRecording = ref(false);
  const recorderReady = ref(false);
  const gameRunning = ref(false);
  const abandonInSecs = ref<number | null>(null);
  const lastFile = ref('');
  const error = ref('');

  // Each question on its own; a failure changes only its own answer.
  function poll(): Promise<unknown> {
    return Promise.all([
      // A failed start or stop stays readable until the next one, so the
      // poll leaves `error` alone.
      getRecordingStatus<boolean>().then(
        (v) => {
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
    error.value = '';
    try {
      await startRecording();
      isRecording.value = true;
    } catch (e) {
      error.value = failure('start', e);
    }
  }

  async function stop(): Promise<void> {
    error.value = '';
    try {
      const file = await stopRecording<string | null>();
      lastFile.value = file ?? '';
      isRecording.value = false;
    } catch (e) {
      error.value = failure('stop', e);
    }
  }

  let timer: ReturnType<typeof setInterval> | null = null;
  function startPolling(): void {
    void poll();
    if (!timer) timer = setInterval(() => void poll(), RECORDER_POLL_MS);
  }
  function stopPolling(): void {
    if (timer) clearInterval(timer);
    timer = null;
  }

  return { isRecording, recorderReady, gameRunning, abandonInSecs, lastFile, error, poll, start, stop, startPolling, stopPolling };
}

// Polls while the calling component is mounted.
export function useRecorderStatus() {
  const status = createRecorderStatus();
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
