// The cloud library as far as the widgets and the shared links need it: the
// unseen counter, whether the list is complete, and resolving a shared link.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { cloudOpenShared } from '../api';

export const useCloudLibraryStore = defineStore('cloudLibrary', () => {
  const unseenCount = ref(0);
  const recordingsComplete = ref(false);

  function clearUnseen(): void {
    unseenCount.value = 0;
  }
  // The cloud id of the recording a watch link points to.
  async function openShared(link: string): Promise<string> {
    const recording = await cloudOpenShared<{ id: string | number }>(link);
    return String(recording.id);
  }
  return { unseenCount, recordingsComplete, clearUnseen, openShared };
});
