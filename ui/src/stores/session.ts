// The sign-in state and the signed-in account: sign-in (e-mail and password,
// token, Battle.net), sign-out and expiry, the account check with a re-check
// loop while the service is unreachable, and a cache of every guild's upload
// rules. Every request raises a generation counter; an answer that arrives
// after the counter moved on is dropped.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import {
  cloudGetMe,
  cloudGuildUploadRules,
  cloudLogin,
  cloudLoginBattlenet,
  cloudLoginBattlenetCancel,
  cloudLoginWithToken,
  cloudLogout,
  cloudTokenStorage,
} from '../api/commands';
import { toApiError } from '../api/errors';
import { onSessionRejected } from '../api/hooks';
import { i18n } from '../i18n';
import type { GuildUploadRules } from '../features/uploads/uploadRules';
import { useToastStore } from './toast';

export type AuthState = 'idle' | 'checking' | 'ok' | 'invalid' | 'unreachable';

// A storage figure of the account or of a guild; no or a 0 limit: unlimited.
export interface Storage {
  used_bytes: number;
  reserved_bytes?: number | null;
  limit_bytes?: number | null;
}
export interface Plan {
  name?: string | null;
  retention_days?: number | null;
  [k: string]: unknown;
}
export interface Guild {
  id: number;
  name: string;
  slug?: string | null;
  logo_url?: string | null;
  color?: string | null;
  role?: 'leader' | 'member' | string;
  is_owner?: boolean;
  can_delete_recordings?: boolean;
  members_can_download?: boolean;
  plan?: Plan | null;
  storage?: Storage | null;
  permissions?: Record<string, boolean> | null;
  billing_url?: string | null;
}
export interface AccountNotice {
  key: string;
  severity: string;
  subject?: string | null;
  deadline?: string | null;
  days_left?: number | null;
  action?: string | null;
}
export interface Entitlement {
  source?: string | null;
  ends_at?: string | null;
  days_left?: number | null;
}
export interface Account {
  id: number;
  name: string;
  email?: string | null;
  role?: string | null;
  plan?: Plan | null;
  storage?: Storage | null;
  guilds?: Guild[];
  guild_limit?: { owned: number; max: number } | null;
  notices?: AccountNotice[];
  entitlement?: Entitlement | null;
  release_channel?: string | null;
}
// The parts of a cloud recording that decide the delete and lock rights.
export interface RecordingRights {
  user_id?: number | null;
  guild_id?: number | null;
  locked?: boolean | null;
  permissions?: { delete?: boolean; lock?: boolean; share?: boolean } | null;
}

const INVALID_SIGN_IN = new Set([
  'invalid_credentials',
  'invalid_code',
  'pkce_mismatch',
  'account_suspended',
  'unauthenticated',
  'validation_failed',
  'not_logged_in',
]);
const RECHECK_FIRST_MS = 15_000;
const RECHECK_MAX_MS = 5 * 60_000;

// The state a failed sign-in leaves.
export function signInFailureState(error: unknown): AuthState {
  const e = toApiError(error);
  if (e && (INVALID_SIGN_IN.has(e.code ?? '') || e.kind === 'not_logged_in')) return 'invalid';
  return 'unreachable';
}

export const useSessionStore = defineStore('session', () => {
  const authState = ref<AuthState>('idle');
  const user = ref<Account | null>(null);
  const expiredHint = ref(false);
  const battlenetPending = ref(false);
  const demoNotices = ref<AccountNotice[] | null>(null);
  const uploadRules = ref<Record<number, GuildUploadRules>>({});
  const cleanupRulesRev = ref<Record<number, number>>({});
  const guildViewsRev = ref<Record<number, number>>({});
  const notices = computed<AccountNotice[]>(() => demoNotices.value ?? user.value?.notices ?? []);
  const entitlement = computed<Entitlement | null>(() => user.value?.entitlement ?? null);

  // Set when the desktop's keyring refused the sign-in: it lasts only until
  // the application closes.
  const memoryOnlyReason = ref<string | null>(null);

  let generation = 0;
  let battlenetCancelled = false;
  const logoutHandlers = new Set<() => void>();
  const rulesInFlight = new Map<number, Promise<GuildUploadRules | null>>();
  let recheckTimer: ReturnType<typeof setTimeout> | null = null;
  let recheckDelay = RECHECK_FIRST_MS;

  function signedOut(expired: boolean): void {
    generation++;
    user.value = null;
    memoryOnlyReason.value = null;
    uploadRules.value = {};
    authState.value = 'idle';
    expiredHint.value = expired;
    for (const h of [...logoutHandlers]) {
      try {
        h();
      } catch (e) {
        console.error('[session] sign-out handler failed:', e);
      }
    }
  }

  // Whether the token is kept only in memory; said once at a sign-in.
  async function readTokenStorage(atSignIn: boolean): Promise<void> {
    try {
      const kept = await cloudTokenStorage<{ memory_only?: unknown; reason?: unknown } | null>();
      const reason = kept?.memory_only === true ? (typeof kept.reason === 'string' ? kept.reason : '') : null;
      memoryOnlyReason.value = reason;
      if (atSignIn && reason !== null) {
        useToastStore().push(i18n().global.t('settings.cloud.memoryOnly', { reason: reason || '?' }), 'error', 15_000);
      }
    } catch {
      // unknown: nothing is said
    }
  }

  async function signIn(call: () => Promise<Account>): Promise<void> {
    const gen = ++generation;
    authState.value = 'checking';
    try {
      const account = await call();
      if (gen !== generation) return;
      user.value = account;
      authState.value = 'ok';
      expiredHint.value = false;
      void readTokenStorage(true);
    } catch (error) {
      if (gen === generation) {
        user.value = null;
        authState.value = signInFailureState(error);
      }
      throw error;
    }
  }

  const login = (email: string, password: string) => signIn(() => cloudLogin<Account>(email, password));
  const loginWithToken = (token: string) => signIn(() => cloudLoginWithToken<Account>(token));

  async function loginViaBattlenet(): Promise<void> {
    battlenetCancelled = false;
    battlenetPending.value = true;
    try {
      await signIn(() => cloudLoginBattlenet<Account>());
    } catch (error) {
      if (battlenetCancelled) {
        authState.value = 'idle';
        return;
      }
      throw error;
    } finally {
      battlenetPending.value = false;
    }
  }

  function cancelBattlenetLogin(): void {
    if (!battlenetPending.value) return;
    battlenetCancelled = true;
    cloudLoginBattlenetCancel().catch(() => {});
  }

  // Only a sign-out the service confirmed ends the session.
  async function logout(): Promise<void> {
    await cloudLogout();
    signedOut(false);
  }

  function expire(): void {
    signedOut(true);
  }

  function onLogout(handler: () => void): () => void {
    logoutHandlers.add(handler);
    return () => {
      logoutHandlers.delete(handler);
    };
  }

  // Never throws.
  async function check(): Promise<void> {
    const gen = ++generation;
    authState.value = 'checking';
    try {
      const account = await cloudGetMe<Account>();
      if (gen !== generation) return;
      user.value = account;
      authState.value = 'ok';
    } catch (error) {
      if (gen !== generation) return;
      user.value = null;
      const e = toApiError(error);
      if (e?.kind === 'not_logged_in' || e?.code === 'not_logged_in') authState.value = 'idle';
      else if (e?.code === 'unauthenticated') {
        authState.value = 'idle';
        expiredHint.value = true;
      } else if (e?.code === 'account_suspended') authState.value = 'invalid';
      else authState.value = 'unreachable';
    }
  }

  async function refreshUser(): Promise<void> {
    if (authState.value !== 'ok') return;
    const gen = ++generation;
    try {
      const account = await cloudGetMe<Account>();
      if (gen === generation && authState.value === 'ok') user.value = account;
    } catch {
      // the account stays as it was
    }
  }

  function armRecheck(): void {
    recheckTimer = setTimeout(async () => {
      recheckTimer = null;
      if (authState.value !== 'unreachable') return;
      await check();
      if (authState.value !== 'unreachable') {
        recheckDelay = RECHECK_FIRST_MS;
        return;
      }
      recheckDelay = Math.min(recheckDelay * 2, RECHECK_MAX_MS);
      armRecheck();
    }, recheckDelay);
  }

  async function refresh(): Promise<void> {
    await check();
    if (recheckTimer) return;
    recheckDelay = RECHECK_FIRST_MS;
    armRecheck();
  }

  function stopAuthRetry(): void {
    if (recheckTimer) clearTimeout(recheckTimer);
    recheckTimer = null;
  }

  // ---- account record edits ---------------------------------------------------
  const guildIndex = (guildId: number) => (user.value?.guilds ?? []).findIndex((g) => g.id === guildId);

  function replaceGuild(guildId: number, change: (g: Guild) => Guild): Guild | undefined {
    const u = user.value;
    const i = guildIndex(guildId);
    if (!u || i < 0) return undefined;
    const guilds = [...(u.guilds ?? [])];
    guilds[i] = change(guilds[i]);
    user.value = { ...u, guilds };
    return guilds[i];
  }

  function setUserStorage(storage: Storage): void {
    if (user.value) user.value = { ...user.value, storage };
  }
  function setGuildStorage(guildId: number, storage: Storage): void {
    replaceGuild(guildId, (g) => ({ ...g, storage }));
  }
  function setUserPlan(plan: Plan | null, storage: Storage): void {
    if (user.value) user.value = { ...user.value, plan, storage };
  }
  function setGuildPlan(guildId: number, plan: Plan | null, storage: Storage): Guild | undefined {
    return replaceGuild(guildId, (g) => ({ ...g, plan, storage }));
  }
  function upsertGuild(guild: Guild): boolean {
    const u = user.value;
    if (!u) return false;
    if (replaceGuild(guild.id, () => guild)) return false;
    user.value = { ...u, guilds: [...(u.guilds ?? []), guild] };
    return true;
  }
  function renameGuild(guildId: number, name: string, slug?: string | null): void {
    replaceGuild(guildId, (g) => ({ ...g, name, slug: slug ?? g.slug }));
  }
  function hasGuild(guildId: number): boolean {
    return guildIndex(guildId) >= 0;
  }
  function removeGuild(guildId: number): void {
    const u = user.value;
    if (u) user.value = { ...u, guilds: (u.guilds ?? []).filter((g) => g.id !== guildId) };
    const { [guildId]: _dropped, ...rest } = uploadRules.value;
    uploadRules.value = rest;
  }

  function canDelete(rec: RecordingRights | null | undefined): boolean {
    const u = user.value;
    if (!u || !rec) return false;
    if (rec.permissions) return rec.permissions.delete === true;
    if (rec.locked) return false;
    if (rec.user_id === u.id || u.role === 'admin') return true;
    const g = (u.guilds ?? []).find((x) => x.id === rec.guild_id);
    return !!g?.can_delete_recordings;
  }
  function canLock(rec: RecordingRights | null | undefined): boolean {
    return !!user.value && rec?.permissions?.lock === true;
  }

  // ---- upload rules cache -------------------------------------------------------
  function loadUploadRules(guildId: number, force = false): Promise<GuildUploadRules | null> {
    const cached = uploadRules.value[guildId];
    if (!force && cached) return Promise.resolve(cached);
    const running = rulesInFlight.get(guildId);
    if (running) return running;
    const request = (async () => {
      try {
        const rules = await cloudGuildUploadRules<GuildUploadRules>(guildId);
        if (hasGuild(guildId)) uploadRules.value = { ...uploadRules.value, [guildId]: rules };
        return rules;
      } catch (error) {
        console.warn('[session] upload rules unavailable:', guildId, error);
        return uploadRules.value[guildId] ?? null;
      } finally {
        rulesInFlight.delete(guildId);
      }
    })();
    rulesInFlight.set(guildId, request);
    return request;
  }
  async function reloadUploadRules(): Promise<void> {
    await Promise.all((user.value?.guilds ?? []).map((g) => loadUploadRules(g.id, true)));
  }

  const bump = (m: typeof cleanupRulesRev, guildId: number) => {
    m.value = { ...m.value, [guildId]: (m.value[guildId] ?? 0) + 1 };
  };
  const bumpCleanupRules = (guildId: number) => bump(cleanupRulesRev, guildId);
  const bumpGuildViews = (guildId: number) => bump(guildViewsRev, guildId);
  function setDemoNotices(list: AccountNotice[] | null): void {
    demoNotices.value = list;
  }

  // A cloud command refused with "unauthenticated" ends a running session.
  onSessionRejected(() => {
    if (authState.value === 'ok') expire();
  });

  return {
    authState,
    user,
    expiredHint,
    memoryOnlyReason,
    battlenetPending,
    uploadRules,
    cleanupRulesRev,
    guildViewsRev,
    notices,
    entitlement,
    login,
    loginWithToken,
    loginViaBattlenet,
    cancelBattlenetLogin,
    logout,
    expire,
    onLogout,
    check,
    refreshUser,
    refresh,
    stopAuthRetry,
    setUserStorage,
    setGuildStorage,
    setUserPlan,
    setGuildPlan,
    upsertGuild,
    renameGuild,
    hasGuild,
    removeGuild,
    canDelete,
    canLock,
    loadUploadRules,
    reloadUploadRules,
    bumpCleanupRules,
    bumpGuildViews,
    setDemoNotices,
  };
});
