// Toasts shown over every view: one list for the window, in order of arrival.
import { defineStore } from 'pinia';
import { ref } from 'vue';

export type ToastKind = 'info' | 'success' | 'error';
export interface Toast {
  id: number;
  message: string;
  kind: ToastKind;
}

export const useToastStore = defineStore('toast', () => {
  const toasts = ref<Toast[]>([]);
  // Pixels the stack keeps free above the window's bottom edge for a bar
  // that sits there (the settings page's save bar).
  const lift = ref(0);
  let next = 1;
  // Appends a toast and removes it after `duration` ms; returns its id.
  function push(message: string, kind: ToastKind = 'info', duration = 6000): number {
    const id = next++;
    toasts.value.push({ id, message, kind });
    setTimeout(() => dismiss(id), duration);
    return id;
  }
  function dismiss(id: number): void {
    toasts.value = toasts.value.filter((t) => t.id !== id);
  }
  return { toasts, lift, push, dismiss };
});

// The window's toasts: the list, `push` and `dismiss`.
export function useToast() {
  return useToastStore();
}
