// The two dialogs any part of the main window can open.
import { defineStore } from 'pinia';
import { ref } from 'vue';

export const useDialogsStore = defineStore('dialogs', () => {
  const diagnoseOpen = ref(false);
  const sharedLinkOpen = ref(false);
  return { diagnoseOpen, sharedLinkOpen };
});
