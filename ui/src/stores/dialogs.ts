// The dialogs any part of the main window can open: diagnosis, the shared
// link, and the typed path that stands in for a missing file dialog.
import { defineStore } from 'pinia';
import { ref } from 'vue';

// A typed path asked for: `submit` has the back end check it and resolves
// with the path it took, or rejects with the reason shown in the field.
export interface TypedPathRequest {
  title: string;
  initial: string;
  folder: boolean;
  submit: (path: string) => Promise<string>;
}
interface PendingTypedPath extends TypedPathRequest {
  resolve: (path: string | null) => void;
}

export const useDialogsStore = defineStore('dialogs', () => {
  const diagnoseOpen = ref(false);
  const sharedLinkOpen = ref(false);
  const typedPath = ref<PendingTypedPath | null>(null);

  // Resolves with the checked path, or null when the user cancels. A new
  // request cancels one still open.
  function askTypedPath(request: TypedPathRequest): Promise<string | null> {
    typedPath.value?.resolve(null);
    return new Promise((resolve) => {
      typedPath.value = { ...request, resolve };
    });
  }
  function finishTypedPath(path: string | null): void {
    const pending = typedPath.value;
    typedPath.value = null;
    pending?.resolve(path);
  }
  return { diagnoseOpen, sharedLinkOpen, typedPath, askTypedPath, finishTypedPath };
});
