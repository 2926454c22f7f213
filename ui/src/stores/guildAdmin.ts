// Guild management: which guild the dialog shows on which tab, the loaded
// member and invitation lists, and the guild operations, each of which keeps
// the session's account record up to date. Failures reach the caller.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import {
  cloudCreateGuild,
  cloudCreateGuildInvite,
  cloudDeleteGuild,
  cloudGuildInvites,
  cloudGuildMembers,
  cloudPickGuildLogo,
  cloudRemoveGuildLogo,
  cloudRemoveGuildMember,
  cloudRenameGuild,
  cloudRevokeGuildInvite,
  cloudSaveGuildUploadRules,
  cloudSetGuildColor,
  cloudSetGuildMemberDownloads,
  cloudSetGuildMemberRole,
  cloudTransferGuild,
} from '../api/commands';
import { matchApiError, type ApiError } from '../api/errors';
import { i18n } from '../i18n';
import { reconcileGuildSettings } from '../lib/reconcileGuilds';
import type { UploadPermissions } from '../features/uploads/uploadRules';
import { useCloudLibraryStore } from './cloudLibrary';
import { useSessionStore, type Guild } from './session';

export type GuildTab = 'members' | 'invites' | 'rules' | 'cleanup' | 'settings' | 'plan';
export interface GuildMember {
  user_id: number;
  name: string;
  role: 'leader' | 'member';
  joined_at?: string | null;
  recorder_class?: string | null;
  is_owner?: boolean;
  upload_permissions?: UploadPermissions | null;
}
export interface GuildInvite {
  id: number | string;
  code: string;
  url: string;
  role: string;
  status: string;
  max_uses?: number | null;
  uses?: number;
  expires_at?: string | null;
  [k: string]: unknown;
}
export interface NewInviteForm {
  role: 'member' | 'leader';
  uses: 'once' | 'count' | 'unlimited';
  count: number | string | null;
  expiry: '1d' | '7d' | '30d' | 'never';
  note: string;
  rules: UploadPermissions | null;
}
export interface NewInvite {
  role: string;
  max_uses: number | null;
  expires_at: string | null;
  upload_permissions: UploadPermissions | null;
  note: string | null;
}

export const validInviteCount = (c: unknown) => /^\d+$/.test(String(c ?? '').trim()) && Number(c) >= 1 && Number(c) <= 1000;

// The record sent to the service; null when the use count is invalid.
export function toNewInvite(f: NewInviteForm, now = Date.now()): NewInvite | null {
  if (f.uses === 'count' && !validInviteCount(f.count)) return null;
  const days = { '1d': 1, '7d': 7, '30d': 30, never: 0 }[f.expiry];
  const note = f.note.trim().slice(0, 120);
  return {
    role: f.role,
    max_uses: f.uses === 'once' ? 1 : f.uses === 'count' ? Number(f.count) : null,
    expires_at: days ? new Date(now + days * 86_400_000).toISOString() : null,
    upload_permissions: f.rules,
    note: note || null,
  };
}

// A guild command's failure as a text; `fallback` is a message key.
export function guildErrorText(error: unknown, fallback: string, other = false): string {
  const t = i18n().global.t;
  return (
    matchApiError<string>(error, {
      guild_limit_reached: (e: ApiError) => {
        const max = Number((e.details as { limit?: unknown } | null)?.limit ?? 3) || 3;
        return t(other ? 'guilds.err.limitOther' : 'guilds.err.limit', { max });
      },
      conflict: (e: ApiError) => t((e.details as { reason?: unknown } | null)?.reason === 'guild_funded' ? 'guilds.err.funded' : 'guilds.err.busy'),
      forbidden: () => t('guilds.err.forbidden'),
      not_guild_member: () => t('guilds.err.notMember'),
      cannot_restrict_owner: () => t('guilds.err.owner'),
      cannot_remove_owner: () => t('guilds.err.owner'),
      validation_failed: () => t('guilds.err.invalid'),
      transient: () => t('guilds.err.offline'),
      network: () => t('guilds.err.offline'),
      default: () => t(fallback),
      other: () => t(fallback),
    }) ?? t(fallback)
  );
}

export const useGuildAdminStore = defineStore('guildAdmin', () => {
  const session = useSessionStore();
  const manageTarget = ref<{ guildId: number; tab: GuildTab; memberId: number | null; fresh: boolean } | null>(null);
  const members = ref<Record<number, GuildMember[]>>({});
  const invites = ref<Record<number, GuildInvite[]>>({});
  const atLimit = computed(() => {
    const l = session.user?.guild_limit;
    return !!l && l.owned >= l.max;
  });

  function openManage(guildId: number, tab: GuildTab = 'members', memberId: number | null = null, fresh = false) {
    manageTarget.value = { guildId, tab, memberId, fresh };
  }
  function closeManage() {
    manageTarget.value = null;
  }
  function forget(guildId: number) {
    const { [guildId]: _m, ...m } = members.value;
    const { [guildId]: _i, ...i } = invites.value;
    members.value = m;
    invites.value = i;
  }

  async function loadMembers(guildId: number) {
    const list = await cloudGuildMembers<GuildMember[]>(guildId);
    members.value = { ...members.value, [guildId]: list };
    return list;
  }
  async function loadInvites(guildId: number) {
    const list = await cloudGuildInvites<GuildInvite[]>(guildId);
    invites.value = { ...invites.value, [guildId]: list };
    return list;
  }
  async function createInvite(guildId: number, invite: NewInvite) {
    const created = await cloudCreateGuildInvite<GuildInvite>(guildId, invite);
    invites.value = { ...invites.value, [guildId]: [created, ...(invites.value[guildId] ?? []).filter((x) => x.id !== created.id)] };
    return created;
  }
  async function revokeInvite(guildId: number, inviteId: GuildInvite['id']) {
    const revoked = await cloudRevokeGuildInvite<GuildInvite>(guildId, inviteId);
    invites.value = { ...invites.value, [guildId]: (invites.value[guildId] ?? []).map((x) => (x.id === inviteId ? revoked : x)) };
    return revoked;
  }

  async function create(name: string) {
    const guild = await cloudCreateGuild<Guild>(name.trim());
    session.upsertGuild(guild);
    const u = session.user;
    if (u?.guild_limit) session.user = { ...u, guild_limit: { ...u.guild_limit, owned: u.guild_limit.owned + 1 } };
    void session.refreshUser();
    return guild;
  }
  const upsertWith = async (p: Promise<Guild>) => {
    const g = await p;
    if (g) session.upsertGuild(g);
    return g;
  };
  const rename = (guildId: number, name: string) => upsertWith(cloudRenameGuild<Guild>(guildId, name.trim()));
  const setMemberDownloads = (guildId: number, enabled: boolean) => upsertWith(cloudSetGuildMemberDownloads<Guild>(guildId, enabled));
  const removeLogo = (guildId: number) => upsertWith(cloudRemoveGuildLogo<Guild>(guildId));
  const setColor = (guildId: number, color: string | null) => upsertWith(cloudSetGuildColor<Guild>(guildId, color));
  async function pickLogo(guildId: number) {
    const g = await cloudPickGuildLogo<Guild | null>(guildId, i18n().global.t('dialogs.guildLogo'));
    if (g) session.upsertGuild(g);
    return g;
  }

  async function remove(guildId: number) {
    await cloudDeleteGuild(guildId);
    session.removeGuild(guildId);
    forget(guildId);
    void reconcileGuildSettings(session.user?.guilds ?? []);
    useCloudLibraryStore().resync();
    void session.refreshUser();
  }
  async function leave(guildId: number) {
    await useCloudLibraryStore().leaveGuild(guildId);
    forget(guildId);
  }

  function replaceMember(guildId: number, m: GuildMember) {
    members.value = { ...members.value, [guildId]: (members.value[guildId] ?? []).map((x) => (x.user_id === m.user_id ? m : x)) };
  }
  async function setRole(guildId: number, userId: number, leader: boolean) {
    const m = await cloudSetGuildMemberRole<GuildMember>(guildId, userId, leader);
    replaceMember(guildId, m);
    return m;
  }
  async function kick(guildId: number, userId: number) {
    await cloudRemoveGuildMember(guildId, userId);
    members.value = { ...members.value, [guildId]: (members.value[guildId] ?? []).filter((x) => x.user_id !== userId) };
  }
  async function transfer(guildId: number, userId: number) {
    const g = await cloudTransferGuild<Guild>(guildId, userId);
    if (g) session.upsertGuild(g);
    void session.refreshUser();
    await loadMembers(guildId).catch(() => {});
    return g;
  }

  async function saveRules(guildId: number, userId: number | null, permissions: UploadPermissions | null) {
    const answer = await cloudSaveGuildUploadRules<{ user_id: number | null; upload_permissions: UploadPermissions | null }>(guildId, userId, permissions);
    if (userId === null) {
      await session.loadUploadRules(guildId, true);
      void session.refreshUser();
    } else {
      const m = (members.value[guildId] ?? []).find((x) => x.user_id === userId);
      if (m) replaceMember(guildId, { ...m, upload_permissions: answer.upload_permissions });
    }
    return answer;
  }
  function memberRules(guildId: number, userId: number) {
    return (members.value[guildId] ?? []).find((x) => x.user_id === userId)?.upload_permissions;
  }

  session.onLogout(() => {
    members.value = {};
    invites.value = {};
    manageTarget.value = null;
  });

  return {
    manageTarget,
    members,
    invites,
    atLimit,
    openManage,
    closeManage,
    loadMembers,
    loadInvites,
    createInvite,
    revokeInvite,
    create,
    rename,
    setMemberDownloads,
    pickLogo,
    removeLogo,
    setColor,
    remove,
    leave,
    setRole,
    kick,
    transfer,
    saveRules,
    memberRules,
  };
});
