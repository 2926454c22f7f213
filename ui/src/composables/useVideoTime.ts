// The time of the player's video: while it plays, the video element's own
// time each frame; else the time the player reports.
import { onBeforeUnmount, ref, watch, type Ref } from 'vue';

export function useVideoTime(
  root: Ref<HTMLElement | null>,
  source: () => { playing: boolean; currentTime: number },
): Ref<number> {
  const time = ref(source().currentTime);
  let raf = 0;
  function follow(): void {
    const v = root.value?.closest('[data-part="run-detail"], .player')?.querySelector('video');
    if (v) time.value = v.currentTime;
    raf = requestAnimationFrame(follow);
  }
  watch(
    () => {
      const s = source();
      return [s.playing, s.currentTime] as const;
    },
    ([playing, cur]) => {
      time.value = cur;
      cancelAnimationFrame(raf);
      raf = playing ? requestAnimationFrame(follow) : 0;
    },
    { immediate: true },
  );
  onBeforeUnmount(() => cancelAnimationFrame(raf));
  return time;
}
