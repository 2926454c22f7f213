import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cloudGuildMembers } from '../src/api/commands';
import { setLanguage } from '../src/i18n';
import { useSessionStore, type Account } from '../src/stores/session';
import { useToastStore } from '../src/stores/toast';
import { fakeBridge } from './support/fakeBridge';

const api = (code: string | null, kind = 'api') => ({ kind, code, message: code ?? kind });
const me: Account = { id: 7, name: 'Ayla', guilds: [{ id: 3, name: 'Dusk', can_delete_recordings: true }] };

beforeEach(() => setActivePinia(createPinia()));
afterEach(() => vi.useRealTimers());

describe('sign-in', () => {
  it.each([
    ['invalid_credentials', 'api', 'invalid'],
    ['account_suspended', 'api', 'invalid'],
    ['validation_failed', 'api', 'invalid'],
    [null, 'not_logged_in', 'invalid'],
    [null, 'network', 'unreachable'],
    ['server_error', 'api', 'unreachable'],
  ])('a refusal %s (%s) leaves %s and reaches the caller', async (code, kind, state) => {
    fakeBridge({ cloud_login: () => Promise.reject(api(code, kind)) });
    const s = useSessionStore();
    await expect(s.login('a@b.c', 'pw')).rejects.toBeTruthy();
    expect([s.authState, s.user]).toEqual([state, null]);
  });

  it('a token sign-in sets the account and clears the expiry hint', async () => {
    const b = fakeBridge({ cloud_login_with_token: () => me });
    const s = useSessionStore();
    s.expire();
    expect(s.expiredHint).toBe(true);
    await s.loginWithToken('tok');
    expect([s.authState, s.user?.name, s.expiredHint]).toEqual(['ok', 'Ayla', false]);
    expect(b.named('cloud_login_with_token')[0].args).toEqual({ token: 'tok' });
  });

  it.each([
    ['the keyring took it', { memory_only: false, reason: null }, null, []],
    [
      'no keyring collection',
      { memory_only: true, reason: 'Object does not exist at path /collection/login' },
      'Object does not exist at path /collection/login',
      [
        'The system keyring did not take your sign-in (Object does not exist at path /collection/login). You stay signed in until DuskLanterns closes and have to sign in again at every start. The sign-in is never written to a plain file; set up a keyring (a login collection of the Secret Service) to keep it.',
      ],
    ],
  ])('a sign-in %s: says so once and keeps it for the settings until the sign-out', async (_n, kept, reason, toasts) => {
    setLanguage('en');
    fakeBridge({ cloud_login: () => me, cloud_token_storage: () => kept, cloud_logout: () => null });
    const s = useSessionStore();
    await s.login('a@b.c', 'pw');
    await vi.waitFor(() => expect(s.memoryOnlyReason).toBe(reason), { timeout: 60_000 });
    expect(useToastStore().toasts.map((x) => x.message)).toEqual(toasts);
    await s.logout();
    expect(s.memoryOnlyReason).toBeNull();
  });

  it('a cancelled Battle.net sign-in ends idle without an error', async () => {
    let reject!: (e: unknown) => void;
    const b = fakeBridge({
      cloud_login_battlenet: () => new Promise((_r, j) => (reject = j)),
      cloud_login_battlenet_cancel: () => null,
    });
    const s = useSessionStore();
    const p = s.loginViaBattlenet();
    expect(s.battlenetPending).toBe(true);
    s.cancelBattlenetLogin();
    reject('backend: cancelled');
    await p;
    expect([s.authState, s.battlenetPending, b.named('cloud_login_battlenet_cancel').length]).toEqual(['idle', false, 1]);
  });
});

describe('account check and sign-out', () => {
  it.each([
    [api(null, 'not_logged_in'), 'idle', false],
    [api('unauthenticated'), 'idle', true],
    [api('account_suspended'), 'invalid', false],
    [api(null, 'timeout'), 'unreachable', false],
  ])('a failed check %j gives %s (expired %s)', async (error, state, hint) => {
    fakeBridge({ cloud_get_me: () => Promise.reject(error) });
    const s = useSessionStore();
    await s.check();
    expect([s.authState, s.expiredHint]).toEqual([state, hint]);
  });

  it('a check that answers after a sign-out does not restore the user', async () => {
    let answer!: (a: Account) => void;
    fakeBridge({ cloud_get_me: () => new Promise((r) => (answer = r)), cloud_logout: () => null });
    const s = useSessionStore();
    const p = s.check();
    await s.logout();
    answer(me);
    await p;
    expect([s.authState, s.user]).toEqual(['idle', null]);
  });

  it('a failed sign-out leaves the user signed in and calls no handler', async () => {
    fakeBridge({ cloud_login: () => me, cloud_logout: () => Promise.reject(api(null, 'network')) });
    const s = useSessionStore();
    await s.login('a@b.c', 'pw');
    const handler = vi.fn();
    s.onLogout(handler);
    await expect(s.logout()).rejects.toBeTruthy();
    expect([s.authState, s.user?.id, handler.mock.calls.length]).toEqual(['ok', 7, 0]);
  });

  it('a cloud command refused with unauthenticated expires the session', async () => {
    fakeBridge({ cloud_login: () => me, cloud_guild_members: () => Promise.reject(api('unauthenticated')) });
    const s = useSessionStore();
    await s.login('a@b.c', 'pw');
    const handler = vi.fn();
    s.onLogout(handler);
    await expect(cloudGuildMembers(3)).rejects.toBeTruthy();
    expect([s.authState, s.expiredHint, handler.mock.calls.length]).toEqual(['idle', true, 1]);
  });

  it('re-checks an unreachable service after 15 s, 30 s, 60 s and stops once it answers', async () => {
    vi.useFakeTimers();
    let fail = 4;
    const b = fakeBridge({ cloud_get_me: () => (fail-- > 0 ? Promise.reject(api(null, 'network')) : me) });
    const s = useSessionStore();
    await s.refresh();
    expect(s.authState).toBe('unreachable');
    const checks = () => b.named('cloud_get_me').length;
    for (const [wait, expected] of [[14_999, 1], [1, 2], [29_999, 2], [1, 3], [60_000, 4], [120_000, 5]] as const) {
      await vi.advanceTimersByTimeAsync(wait);
      expect(checks()).toBe(expected);
    }
    expect(s.authState).toBe('ok');
    await vi.advanceTimersByTimeAsync(600_000);
    expect(checks()).toBe(5);
  });
});

describe('upload rules and rights', () => {
  it('shares one running request, caches it, and a forced load asks again', async () => {
    let release!: (v: unknown) => void;
    const b = fakeBridge({ cloud_login: () => me, cloud_guild_upload_rules: () => new Promise((r) => (release = r)) });
    const s = useSessionStore();
    await s.login('a@b.c', 'pw');
    const a = s.loadUploadRules(3);
    const c = s.loadUploadRules(3);
    release({ guild: null, member: null });
    expect(await a).toEqual({ guild: null, member: null });
    expect(await c).toBe(await a);
    await s.loadUploadRules(3);
    expect(b.named('cloud_guild_upload_rules').length).toBe(1);
    const forced = s.loadUploadRules(3, true);
    release({ guild: { default: {}, versions: {} }, member: null });
    await forced;
    expect(b.named('cloud_guild_upload_rules').length).toBe(2);
  });

  it('a failed load returns the cached rules; rules of a guild not in the account are not kept', async () => {
    let fail = false;
    fakeBridge({
      cloud_login: () => me,
      cloud_guild_upload_rules: () => (fail ? Promise.reject(api(null, 'network')) : { guild: null, member: null }),
    });
    const s = useSessionStore();
    await s.login('a@b.c', 'pw');
    await s.loadUploadRules(3);
    fail = true;
    expect(await s.loadUploadRules(3, true)).toEqual({ guild: null, member: null });
    fail = false;
    await s.loadUploadRules(99);
    expect(Object.keys(s.uploadRules)).toEqual(['3']);
  });

  it.each([
    ['own, unlocked', { user_id: 7 }, true],
    ['own, locked', { user_id: 7, locked: true }, false],
    ['guild with delete right', { user_id: 1, guild_id: 3 }, true],
    ['other guild', { user_id: 1, guild_id: 4 }, false],
    ['permissions say no', { user_id: 7, permissions: { delete: false } }, false],
    ['permissions say yes on a locked one', { user_id: 1, locked: true, permissions: { delete: true } }, true],
  ])('canDelete: %s', async (_n, rec, expected) => {
    fakeBridge({ cloud_login: () => me });
    const s = useSessionStore();
    expect(s.canDelete(rec)).toBe(false);
    await s.login('a@b.c', 'pw');
    expect(s.canDelete(rec)).toBe(expected);
  });
});
