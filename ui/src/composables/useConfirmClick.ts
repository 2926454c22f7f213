// Two-click confirmation: the first click arms, a second one within the
// window runs the action; after the window the next click arms again.
import { getCurrentInstance, onUnmounted, ref } from 'vue';

export function createConfirmClick(windowMs = 3000) {
  const armed = ref(false);
  let timer: ReturnType<typeof setTimeout> | null = null;
  function disarm(): void {
    if (timer) clearTimeout(timer);
    timer = null;
    armed.value = false;
  }
  function click(action: () => unknown): void {
    if (!armed.value) {
      armed.value = true;
      timer = setTimeout(disarm, windowMs);
      return;
    }
    disarm();
    void action();
  }
  return { armed, click, disarm };
}

// Disarmed when the calling component unmounts.
export function useConfirmClick(windowMs = 3000) {
  const confirm = createConfirmClick(windowMs);
  if (getCurrentInstance()) onUnmounted(confirm.disarm);
  return confirm;
}
