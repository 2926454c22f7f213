// The load state of one of a guild's lists (members, invites): "loading" only
// while nothing is cached, "failed" only when a load fails with nothing cached.
import { ref } from 'vue';

export type ListState = 'loading' | 'failed' | 'ok';

export function useGuildList<Id>(guildId: () => Id, cached: (id: Id) => boolean, load: (id: Id) => Promise<unknown>) {
  const state = ref<ListState>('loading');
  async function reload(): Promise<void> {
    const id = guildId();
    state.value = cached(id) ? 'ok' : 'loading';
    try {
      await load(id);
      state.value = 'ok';
    } catch {
      if (!cached(id)) state.value = 'failed';
    }
  }
  return { state, reload };
}
