import { beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { dispatchRealtime, type EventContext } from '../src/lib/realtimeEvents';
import { compareVersions, installBlockedKey, installFailure, releaseNotesFor, releaseReaches } from '../src/lib/updates';
import { CHANGELOG, freshReleases, useChangelogStore } from '../src/stores/changelog';
import { useCloudLibraryStore } from '../src/stores/cloudLibrary';
import { useSessionStore, type Account } from '../src/stores/session';

describe('version order', () => {
  it.each([
    ['0.1.10', '0.1.9', 1],
    ['0.1.9', '0.1.10', -1],
    ['0.1', '0.1.0', 0],
    ['1.x.2', '1.0.2', 0],
    ['0.2.0', '0.1.99', 1],
  ])('%s against %s', (a, b, order) => {
    expect(Math.sign(compareVersions(a, b))).toBe(order);
  });
});

describe('release notes for display', () => {
  it.each([
    ['DuskLanterns v0.1.25', 'en', ''],
    ['  DuskLanterns 0.1.25 ', 'de', ''],
    ['', 'en', ''],
    ['Plain notes\nsecond line', 'de', 'Plain notes\nsecond line'],
    ['intro dropped\nde:\nNeu\nen:\nNew\nmore', 'de', 'Neu'],
    ['de:\nNeu\nen:\nNew\nmore', 'en', 'New\nmore'],
    ['de:\nNur Deutsch', 'fr', 'Nur Deutsch'],
  ])('%j in %s', (notes, lang, shown) => {
    expect(releaseNotesFor(notes, lang)).toBe(shown);
  });
});

describe('a failed install', () => {
  it.each([
    ['Error: backend: RECORDING_IN_PROGRESS', { key: 'update.recordingInProgress' }],
    ['backend: update_auto_blocked', { key: 'update.autoBlocked' }],
    ['Error:   backend: the update was signed with another key', { text: 'backend: the update was signed with another key' }],
    ['backend: this copy of DuskLanterns is not an installed layout in a folder of its own (…)', { key: 'update.blockedNotInstalled' }],
    ['backend: no updater public key is set: the update cannot be verified', { key: 'update.blockedNoKey' }],
  ])('%s', (text, shown) => {
    expect(installFailure(new Error(text.replace(/^Error:\s*/, '')))).toEqual(shown);
    expect(installFailure(text)).toEqual(shown);
  });
});

describe('why a copy cannot install', () => {
  it.each([
    ['not_installed_layout', 'update.blockedNotInstalled'],
    ['no_public_key', 'update.blockedNoKey'],
    [null, null],
    [undefined, null],
    ['something_else', null],
  ])('%s', (code, key) => {
    expect(installBlockedKey(code)).toBe(key);
  });
});

describe('who a published release reaches', () => {
  it.each([
    ['stable', 'stable', true],
    ['stable', undefined, true],
    ['beta', 'stable', false],
    ['beta', 'beta', true],
    ['beta', 'alpha', true],
    ['alpha', 'beta', false],
    ['beta', 'nightly', false],
    ['nightly', 'alpha', false],
  ])('%s to a user on %s', (release, user, reaches) => {
    expect(releaseReaches(release, user)).toBe(reaches);
  });
});

describe('the changelog', () => {
  const store = new Map<string, string>();
  beforeEach(() => {
    store.clear();
    (globalThis as { localStorage?: unknown }).localStorage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
      removeItem: (k: string) => void store.delete(k),
    };
    setActivePinia(createPinia());
  });

  it('ships 30 releases, newest first, from 0.0.91 to 0.1.25', () => {
    expect(CHANGELOG).toHaveLength(30);
    expect(CHANGELOG[0].version).toBe('0.1.25');
    expect(CHANGELOG[29].version).toBe('0.0.91');
    for (let i = 1; i < CHANGELOG.length; i++) {
      expect(compareVersions(CHANGELOG[i - 1].version, CHANGELOG[i].version)).toBe(1);
    }
  });

  it.each([
    ['0.1.20', true, ['0.1.25', '0.1.24', '0.1.23', '0.1.22', '0.1.21']],
    ['0.1.25', false, []],
    [null, false, []],
  ])('seen %s, running 0.1.25', (seen, opens, fresh) => {
    if (seen) store.set('dl.changelog.seen', seen);
    const changelog = useChangelogStore();
    changelog.init('0.1.25');
    expect(changelog.open).toBe(opens);
    expect(store.get('dl.changelog.seen')).toBe('0.1.25');
    expect(freshReleases(CHANGELOG, changelog.since, changelog.current).map((r) => r.version)).toEqual(fresh);
  });
});

describe('realtime events', () => {
  beforeEach(() => setActivePinia(createPinia()));
  // The cloud library store's own merge decides what was applied and what came before.
  function context(over: Partial<EventContext> = {}, known = true) {
    const toasts: [string, string][] = [];
    const calls: string[] = [];
    const session = useSessionStore();
    session.user = { id: 7, name: 'Me', release_channel: 'beta', guilds: [{ id: 3, name: 'Lanterns' }] } as unknown as Account;
    const cloud = useCloudLibraryStore();
    const ctx: EventContext = {
      session: { authState: 'ok', user: { id: 7, release_channel: 'beta', guilds: [{ id: 3, name: 'Lanterns' }] } },
      cloud: {
        applyUpserted: (r) => cloud.applyUpserted(r as Parameters<typeof cloud.applyUpserted>[0]) as ReturnType<NonNullable<EventContext['cloud']['applyUpserted']>>,
        markAnnounced: () => true,
        bumpUnseen: () => void calls.push('bumpUnseen'),
        resync: () => void calls.push('resync'),
      },
      queue: { hasUpload: () => known, onRecordProcessed: (id, status) => void calls.push(`processed ${id} ${status}`) },
      updater: {
        onReleasePublished: () => void calls.push('release'),
        onEncounterDbPublished: () => void calls.push('encounterDb'),
      },
      userId: 7,
      toast: (m, k) => void toasts.push([m, k]),
      t: (key, named) => `${key}${named ? ' ' + JSON.stringify(named) : ''}`,
      te: (key) => key === 'uploads.failureReason.size_mismatch',
      reconcileGuildSettings: () => {},
      now: () => Date.parse('2026-12-15T12:00:00Z'),
      ...over,
    };
    return { ctx, toasts, calls };
  }

  it('toasts once when the own recording becomes ready', async () => {
    const { ctx, toasts, calls } = context();
    const rec = { id: 'r1', user_id: 7, title: 'Pull 4', status: 'processing', updated_at: '2026-12-15T11:00:00Z' };
    await dispatchRealtime(ctx, 'user', 'RecordingUpserted', { recording: rec });
    const ready = { ...rec, status: 'ready', updated_at: '2026-12-15T11:01:00Z' };
    await dispatchRealtime(ctx, 'user', 'RecordingUpserted', { recording: ready });
    await dispatchRealtime(ctx, 'user', 'RecordingUpserted', { recording: ready });
    expect(toasts).toEqual([['uploads.toastReady {"title":"Pull 4"}', 'success']]);
    expect(calls).toEqual(['processed r1 ready']);
  });

  it.each([
    ['a reason the catalogue has', 'size_mismatch', true, [['uploads.toastFailedReason {"title":"r9","reason":"uploads.failureReason.size_mismatch"}', 'error']]],
    ['an unknown reason', 'cosmic_rays', true, [['uploads.toastFailedReason {"title":"r9","reason":"uploads.processingFailed"}', 'error']]],
    ['no reason', null, true, [['uploads.toastFailed {"title":"r9"}', 'error']]],
    ['an upload this window never knew', 'size_mismatch', false, []],
  ])('an own recording failing with %s', async (_n, reason, known, expected) => {
    const { ctx, toasts, calls } = context({}, known);
    await dispatchRealtime(ctx, 'user', 'RecordingUpserted', { recording: { id: 'r9', user_id: 7, status: 'failed', failure_reason: reason } });
    expect(toasts).toEqual(expected);
    expect(calls).toEqual(['processed r9 failed']);
  });

  it.each([
    ['2026-12-15T09:00:00Z', true],
    ['2026-12-15T05:00:00Z', false],
    ['not a time', false],
  ])("announces a guild member's recording created at %s: %s", async (created, announced) => {
    const { ctx, toasts, calls } = context();
    const rec = { id: 'r2', user_id: 9, user_name: 'Bo', guild_id: 3, title: 'Pull 1', status: 'ready', created_at: created };
    await dispatchRealtime(ctx, 'guild', 'RecordingUpserted', { recording: rec });
    expect(calls.includes('bumpUnseen')).toBe(announced);
    expect(toasts.length).toBe(announced ? 1 : 0);
  });

  it.each([
    ['stable', true],
    ['beta', true],
    ['alpha', false],
  ])('passes a published %s release to the updater of a beta user: %s', async (channel, passed) => {
    const { ctx, calls } = context();
    await dispatchRealtime(ctx, 'public', 'ReleasePublished', { channel });
    expect(calls.includes('release')).toBe(passed);
  });

  it.each([
    ['the known guild unchanged', false, { id: 3, name: 'Lanterns' }],
    ['the known guild renamed', true, { id: 3, name: 'Lanterns of Dusk' }],
    ['a guild not known yet', true, { id: 4, name: 'Embers' }],
  ])('joining with %s resyncs the cloud library: %s', async (_n, resynced, guild) => {
    const session = useSessionStore();
    const { ctx, calls } = context();
    ctx.session = session as unknown as EventContext['session'];
    await dispatchRealtime(ctx, 'user', 'GuildMembershipChanged', { change: 'joined', user_id: 7, guild_id: guild.id, guild });
    expect(calls.includes('resync')).toBe(resynced);
    expect(session.user?.guilds?.find((g) => g.id === guild.id)?.name).toBe(guild.name);
  });

  it('ignores an event without a handler and a plan change of someone else', async () => {
    const { ctx, toasts, calls } = context();
    await dispatchRealtime(ctx, 'public', 'SomethingElse', {});
    await dispatchRealtime(ctx, 'user', 'PlanChanged', { scope: 'user', id: 8, plan: { name: 'Pro' } });
    expect(toasts).toEqual([]);
    expect(calls).toEqual([]);
    await dispatchRealtime(ctx, 'user', 'PlanChanged', { scope: 'user', id: 7, plan: { name: 'Pro' } });
    expect(toasts).toEqual([['uploads.userPlanChanged {"plan":"Pro"}', 'success']]);
    expect(calls).toEqual(['resync']);
  });
});

describe('automatic uploads to guilds the user left', () => {
  const base = () => ({
    auto_upload_mplus: true,
    auto_upload_mplus_guild_id: 3,
    auto_upload_pvp: true,
    auto_upload_pvp_guild_id: null,
    auto_upload_raid_config: {
      lfr: { enabled: true, guild_id: null },
      normal: { enabled: true, guild_id: 3 },
      heroic: { enabled: true, guild_id: 5 },
      mythic: { enabled: true, guild_id: 5 },
      classic: { enabled: false, guild_id: null },
    },
  });
  it.each([
    [[3, 5], false, [true, true], ['lfr', 'normal', 'heroic', 'mythic']],
    [[5], true, [false, true], ['lfr', 'heroic', 'mythic']],
    [[], true, [false, true], ['lfr']],
  ])('still in %j', async (guilds, changed, [mplus, pvp], enabled) => {
    const { withoutGoneGuilds } = await import('../src/lib/reconcileGuilds');
    const before = base();
    const out = withoutGoneGuilds(before, guilds);
    expect(out.changed).toBe(changed);
    expect([out.settings.auto_upload_mplus, out.settings.auto_upload_pvp]).toEqual([mplus, pvp]);
    const config = out.settings.auto_upload_raid_config ?? {};
    expect(Object.keys(config).filter((d) => config[d].enabled)).toEqual(enabled);
    expect(before).toEqual(base());
  });
});
