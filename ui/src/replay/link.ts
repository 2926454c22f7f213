// The main window's side of the replay window: sends the shown pull and the
// video's time, and seeks the video when the replay window asks.
import { onUnmounted, watch, type Ref } from 'vue';
import { emitEvent, listenEvent, type ReplayTarget } from '../api';

export function fightMs(videoSecs: number, leadInSecs: number): number {
  return Math.max(0, (videoSecs - leadInSecs) * 1000);
}

export function useReplayLink(
  target: Ref<ReplayTarget | null>,
  current: Ref<number>,
  playing: Ref<boolean>,
  leadInSecs: Ref<number>,
  seekVideo: (videoSecs: number) => void,
): void {
  const offs: (() => void)[] = [];
  let alive = true;
  const sendTarget = () => {
    if (target.value) void emitEvent('replay-window:target', target.value).catch(() => {});
  };
  const sendSync = () => {
    const tg = target.value;
    if (tg) void emitEvent('replay-window:sync', { recordingId: tg.recordingId, time: fightMs(current.value, leadInSecs.value), playing: playing.value }).catch(() => {});
  };
  watch(() => [target.value?.recordingId, target.value?.phaseStarts.join(',')], sendTarget);
  watch([current, playing], sendSync);
  void (async () => {
    const a = await listenEvent('replay-window:ready', () => {
      sendTarget();
      sendSync();
    }).catch(() => null);
    const b = await listenEvent('replay-window:seek', (p) => {
      if (p.recordingId === target.value?.recordingId) seekVideo(Math.max(0, p.fightSecs + leadInSecs.value));
    }).catch(() => null);
    for (const off of [a, b]) if (off) (alive ? offs.push(off) : off());
  })();
  onUnmounted(() => {
    alive = false;
    for (const off of offs) off();
  });
}
