// The sign-in state and the signed-in account as the widgets read them.
// Sign-in, sign-out and the account check are not built yet: the state stays
// "idle" with no account until they are.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';

export type AuthState = 'idle' | 'checking' | 'ok' | 'invalid' | 'unreachable';

// A storage figure of the account or of a guild; no or a 0 limit: unlimited.
export interface Storage {
  used_bytes: number;
  reserved_bytes?: number | null;
  limit_bytes?: number | null;
}
export interface Guild {
  id: number;
  name: string;
  logo_url?: string | null;
  color?: string | null;
  storage?: Storage | null;
}
export interface AccountNotice {
  key: string;
  severity: string;
  subject?: string | null;
  deadline?: string | null;
  days_left?: number | null;
  action?: string | null;
}
export interface Account {
  id: number;
  name: string;
  storage?: Storage | null;
  guilds?: Guild[];
  notices?: AccountNotice[];
}

export const useSessionStore = defineStore('session', () => {
  const authState = ref<AuthState>('idle');
  const user = ref<Account | null>(null);
  const notices = computed<AccountNotice[]>(() => user.value?.notices ?? []);
  return { authState, user, notices };
});
