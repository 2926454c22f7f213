// Toasts shown over every view.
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
  let next = 1;
  function show(message: string, kind: ToastKind = 'info', duration = 6000): number {
    const id = next++;
    toasts.value.push({ id, message, kind });
    setTimeout(() => dismiss(id), duration);
    return id;
  }
  function dismiss(id: number): void {
    toasts.value = toasts.value.filter((t) => t.id !== id);
  }
  return { toasts, show, dismiss };
});

export function useToast() {
  return useToastStore().show;
}
