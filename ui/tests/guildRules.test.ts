import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { i18n, setLanguage } from '../src/i18n';
import { refusalText } from '../src/lib/ruleLabels';
import type { Refusal } from '../src/features/uploads/uploadRules';
import { firstInvalidRulesTab, followDefault, makeVersionCustom, rulesFormFrom, rulesFormToPermissions } from '../src/lib/rulesForm';
import { guildErrorText, toNewInvite, useGuildAdminStore, type NewInviteForm } from '../src/stores/guildAdmin';
import { useSessionStore } from '../src/stores/session';
import { fakeBridge } from './support/fakeBridge';

beforeEach(() => {
  setLanguage('en');
  setActivePinia(createPinia());
});

describe('the upload-rules form', () => {
  it('no permissions are unrestricted and save as null', () => {
    const f = rulesFormFrom(null);
    expect([f.unrestricted, f.custom, rulesFormToPermissions(f)]).toEqual([true, [], null]);
  });

  it('a classic rule allowing only solo shuffle saves with PvP not allowed there', () => {
    const f = rulesFormFrom({ versions: { classic: { pvp: { allowed: true, brackets: ['solo_shuffle'] } } }, default: {} });
    expect(f.custom).toEqual(['classic']);
    const p = rulesFormToPermissions(f);
    expect(p?.versions?.classic?.pvp).toEqual({ allowed: false, brackets: [] });
    expect(Object.keys(p?.versions ?? {})).toEqual(['classic']);
  });

  it('a custom version copies the default reduced to it; following the default again drops it from what is sent', () => {
    const f = rulesFormFrom({ default: { raid: { allowed: true, difficulties: ['mythic', '25h'] } } });
    makeVersionCustom(f, 'classic');
    expect(f.rules.classic.raid.difficulties).toEqual(['25h']);
    makeVersionCustom(f, 'retail');
    expect(f.custom).toEqual(['classic', 'retail']);
    followDefault(f, 'classic');
    expect(Object.keys(rulesFormToPermissions(f)?.versions ?? {})).toEqual(['retail']);
  });

  it.each([
    ['all empty', {}, null, null],
    ['41 on the beta tab', { beta: 41 }, null, 'beta'],
    ['0 on the default', { default: 0 }, null, 'default'],
    ['2.5 on the default', { default: 2.5 }, null, 'default'],
    ['text on the default', { default: 'x' }, null, 'default'],
    ['1 and 40', { default: 1, beta: 40 }, null, null],
  ])('key levels: %s', (_n, levels: Record<string, unknown>, _x, expected) => {
    const f = rulesFormFrom({ default: {} });
    f.unrestricted = false;
    makeVersionCustom(f, 'beta');
    for (const [tab, v] of Object.entries(levels)) (f.rules as Record<string, { mplus: { max_key_level: unknown } }>)[tab].mplus.max_key_level = v;
    expect(firstInvalidRulesTab(f)).toBe(expected);
  });

  it('key levels typed into the fields are saved as numbers, on the default and on a custom version', () => {
    const f = rulesFormFrom({ default: {} });
    f.unrestricted = false;
    makeVersionCustom(f, 'beta');
    f.rules.default.mplus.min_key_level = '10';
    f.rules.beta.mplus.max_key_level = ' 20 ';
    const p = rulesFormToPermissions(f);
    expect([p?.default?.mplus, p?.versions?.beta?.mplus]).toEqual([
      { allowed: true, min_key_level: 10, max_key_level: null },
      { allowed: true, min_key_level: null, max_key_level: 20 },
    ]);
  });
});

describe('refusal texts', () => {
  const r = (over: Partial<Refusal>): Refusal => ({ scope: 'guild', game_version: 'retail', source: 'version', activity: 'raid:heroic', reason: 'difficulty', ...over });
  it.each([
    ['a raid difficulty', r({}), {}, 'Guild rule allows no Heroic raids in Retail'],
    ['a raid without its difficulty', r({ activity: 'raid' }), {}, 'Guild rule allows no raids in Retail'],
    ['a key level, known', r({ reason: 'key_level', activity: 'mplus' }), { keyLevel: 12 }, 'Guild rule allows no +12 keys in Retail'],
    ['a key level, unknown', r({ reason: 'key_level', activity: 'mplus' }), {}, 'Guild rule does not allow this key level in Retail'],
    ['a bracket by the member rule', r({ scope: 'member', reason: 'bracket', activity: 'pvp:solo_shuffle' }), {}, 'Your member rule does not allow Solo Shuffle in Retail'],
    ['a bracket without detail', r({ reason: 'bracket', activity: 'pvp' }), {}, 'Guild rule does not allow Arena in Retail'],
    ['an unknown kind, from the default, in a guild', r({ reason: 'not_allowed', activity: 'dance', source: 'default', game_version: 'classic_era' }), { guildName: 'Lanterns' }, 'Guild rule allows no other recordings in Classic Era (default rule) · Lanterns'],
  ])('%s', (_n, refusal, opts, want) => {
    expect(refusalText(refusal, opts)).toBe(want);
  });
});

describe('guild operations', () => {
  const form = (over: Partial<NewInviteForm> = {}): NewInviteForm => ({ role: 'member', uses: 'once', count: 5, expiry: '7d', note: '', rules: null, ...over });

  it.each([
    ['once', form(), 1],
    ['count 5', form({ uses: 'count' }), 5],
    ['unlimited', form({ uses: 'unlimited' }), null],
  ])('an invitation used %s', (_n, f, max) => {
    const now = Date.UTC(2026, 0, 1);
    const inv = toNewInvite(f, now);
    expect(inv).toEqual({ role: 'member', max_uses: max, expires_at: '2026-01-08T00:00:00.000Z', upload_permissions: null, note: null });
  });

  it.each([1001, 0, 2.5, ''])('a use count of %j is refused before anything is sent', (count) => {
    expect(toNewInvite(form({ uses: 'count', count }))).toBeNull();
  });

  it('a note is trimmed and cut to 120 characters; never expiring sends null', () => {
    const inv = toNewInvite(form({ note: `  ${'x'.repeat(130)} `, expiry: 'never' }));
    expect([inv?.note?.length, inv?.expires_at]).toEqual([120, null]);
  });

  it.each([
    [{ kind: 'api', code: 'guild_limit_reached', message: '', details: { limit: 5 } }, false, 'You cannot own more than 5 guilds. Hand one on or delete it to found another.'],
    [{ kind: 'api', code: 'guild_limit_reached', message: '' }, true, 'This member already owns 3 guilds and cannot take on another.'],
    [{ kind: 'api', code: 'conflict', message: '', details: { reason: 'guild_funded' } }, false, 'guilds.err.funded'],
    [{ kind: 'api', code: 'conflict', message: '' }, false, 'guilds.err.busy'],
    [{ kind: 'api', code: 'cannot_remove_owner', message: '' }, false, 'guilds.err.owner'],
    [{ kind: 'network', code: null, message: '' }, false, 'guilds.err.offline'],
    [{ kind: 'api', code: 'unavailable', message: '' }, false, 'guilds.err.offline'],
    [{ kind: 'api', code: 'teapot', message: '' }, false, 'guilds.err.create'],
    ['backend: boom', false, 'guilds.err.create'],
  ])('error text of %j', (error, other, expected) => {
    const want = expected.startsWith('guilds.') ? i18n().global.t(expected) : expected;
    if (expected.startsWith('guilds.')) expect(want).not.toBe(expected);
    expect(guildErrorText(error, 'guilds.err.create', other)).toBe(want);
  });

  it('founding a guild adds it to the account and counts it; saving member rules replaces that member', async () => {
    const b = fakeBridge({
      cloud_login: () => ({ id: 1, name: 'me', guilds: [], guild_limit: { owned: 0, max: 3 } }),
      cloud_get_me: () => ({ id: 1, name: 'me', guilds: [{ id: 9, name: 'New' }], guild_limit: { owned: 1, max: 3 } }),
      cloud_create_guild: (a) => ({ id: 9, name: a.name }),
      cloud_guild_members: () => [{ user_id: 2, name: 'Bo', role: 'member', upload_permissions: null }],
      cloud_save_guild_upload_rules: (a) => ({ user_id: a.userId, upload_permissions: a.permissions }),
    });
    const s = useSessionStore();
    await s.login('a@b.c', 'pw');
    const g = useGuildAdminStore();
    await g.create('  New  ');
    expect(b.named('cloud_create_guild')[0].args).toEqual({ name: 'New' });
    expect(s.hasGuild(9)).toBe(true);
    await g.loadMembers(9);
    const perm = { default: { pvp: { allowed: false } } };
    await g.saveRules(9, 2, perm);
    expect(g.memberRules(9, 2)).toEqual(perm);
  });
});
