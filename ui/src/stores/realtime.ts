// The realtime channel's state and latency as the widgets show them. The
// channel itself is not built yet: the state stays "idle".
import { defineStore } from 'pinia';
import { ref } from 'vue';

export type RealtimeState = 'idle' | 'connecting' | 'connected' | 'disconnected' | 'failed';

export const useRealtimeStore = defineStore('realtime', () => {
  const state = ref<RealtimeState>('idle');
  const latency = ref<number | null>(null);
  return { state, latency };
});
