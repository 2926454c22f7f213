// The clip selection of the played video: its two ends (held by the timeline
// and the player), the window the side panel filters on (the selection once
// it has stood still for 150 ms) and the looping playback of it.
import { computed, onScopeDispose, ref, watch, type Ref } from 'vue';

export interface ClipWindow {
  start: number;
  end: number;
}

export function useClipSelection(o: { seekTo: (secs: number) => void; playing: Readonly<Ref<boolean>> }) {
  const selStart = ref(0);
  const selEnd = ref(0);
  const committed = ref<ClipWindow | null>(null);
  const looping = ref(false);

  let commitTimer: ReturnType<typeof setTimeout> | null = null;
  watch([selStart, selEnd], () => {
    if (commitTimer) clearTimeout(commitTimer);
    commitTimer = setTimeout(() => {
      committed.value = selEnd.value > selStart.value ? { start: selStart.value, end: selEnd.value } : null;
    }, 150);
  });
  onScopeDispose(() => {
    if (commitTimer) clearTimeout(commitTimer);
  });
  const hasSel = computed(() => selEnd.value > selStart.value);
  // A video time inside the committed window (every time without one).
  const inSel = (time: number) => !committed.value || (time >= committed.value.start && time <= committed.value.end);

  function clearSelection(): void {
    selStart.value = 0;
    selEnd.value = 0;
    looping.value = false;
  }
  // A window chosen elsewhere (a chart); null clears the selection.
  function selectWindow(w: [number, number] | null): void {
    if (!w) return clearSelection();
    selStart.value = w[0];
    selEnd.value = w[1];
  }
  // Another run: no selection and no window at once.
  function reset(): void {
    selStart.value = 0;
    selEnd.value = 0;
    committed.value = null;
  }
  function playSelection(): void {
    looping.value = true;
    o.seekTo(selStart.value);
  }
  // The playhead moved: while looping, the selection's end jumps back to its start.
  function follow(secs: number): void {
    if (looping.value && hasSel.value && o.playing.value && secs > selEnd.value - 0.05) o.seekTo(selStart.value);
  }

  return { selStart, selEnd, committed, looping, hasSel, inSel, clearSelection, selectWindow, reset, playSelection, follow };
}
