// What each pushed realtime event does, by channel kind and event name. The
// handlers reach the stores through the event context; a store that does not
// offer an operation yet leaves that step out.
import { releaseReaches } from './updates';

export type ChannelKind = 'user' | 'guild' | 'public' | 'whisper';
type Fn = (...args: never[]) => unknown;
type Ops<T> = { [K in keyof T]?: T[K] extends Fn ? T[K] : never };

export interface GuildRef {
  id: number;
  name?: string;
}
export interface RealtimeUser {
  id: number;
  release_channel?: string | null;
  guilds?: GuildRef[];
}
export interface SessionOps {
  setUserStorage(storage: unknown): void;
  setGuildStorage(id: number, storage: unknown): void;
  setUserPlan(plan: unknown, storage: unknown): void;
  setGuildPlan(id: number, plan: unknown, storage: unknown): void;
  upsertGuild(guild: unknown): boolean;
  removeGuild(id: number): void;
  renameGuild(id: number, name: unknown, slug: unknown): void;
  bumpCleanupRules(id: number): void;
  bumpGuildViews(id: number): void;
  refreshUser(): Promise<unknown> | unknown;
  loadUploadRules(id: number, force: boolean): Promise<unknown> | unknown;
}
export interface CloudOps {
  applyUpserted(recording: unknown): { prev: Record<string, unknown> | null | undefined; applied: boolean };
  removeRecording(id: unknown): void;
  applyPull(pull: unknown): void;
  markAnnounced(id: unknown): boolean;
  bumpUnseen(): void;
  resync(): Promise<unknown> | unknown;
  catchUp(): Promise<unknown> | unknown;
}
export interface QueueOps {
  dropLive(id: unknown): void;
  hasUpload(id: unknown): boolean;
  onRecordProcessed(id: unknown, status: unknown, reason: unknown): void;
  onStorageChanged(scope: unknown, id: unknown, storage: unknown): void;
  onPlanChanged(scope: unknown, id: unknown, hasPlan: boolean, storage: unknown): void;
  onLiveProgress(progress: unknown): void;
}
export interface EventContext {
  session: { authState: string; user: RealtimeUser | null } & Ops<SessionOps>;
  cloud: Ops<CloudOps>;
  queue: Ops<QueueOps>;
  updater: { onReleasePublished(): unknown; onEncounterDbPublished(): unknown };
  userId: number;
  toast(message: string, kind: 'info' | 'success' | 'error'): void;
  t(key: string, named?: Record<string, unknown>): string;
  te?(key: string): boolean;
  reconcileGuildSettings(guilds: GuildRef[]): Promise<void> | void;
  now?(): number;
}

type Payload = Record<string, unknown>;
type Handler = (ctx: EventContext, p: Payload) => unknown;

const SIX_HOURS_MS = 6 * 3600_000;
const hasGuild = (ctx: EventContext, id: unknown) =>
  (ctx.session.user?.guilds ?? []).some((g) => g.id === Number(id));
const guildName = (ctx: EventContext, id: unknown) =>
  (ctx.session.user?.guilds ?? []).find((g) => g.id === Number(id))?.name ?? String(id);

// Structural equality of plain records, key order aside.
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameValue((a as Payload)[k], (b as Payload)[k]));
}

async function dropGuild(ctx: EventContext, id: number): Promise<void> {
  ctx.session.removeGuild?.(id);
  await ctx.reconcileGuildSettings((ctx.session.user?.guilds ?? []).filter((g) => g.id !== id));
  await ctx.cloud.resync?.();
}

function recordingUpserted(ctx: EventContext, p: Payload): void {
  const rec = (p.recording ?? {}) as Record<string, unknown>;
  const applied = ctx.cloud.applyUpserted?.(rec);
  if (!applied || !applied.applied) return;
  const prev = applied.prev;
  if (rec.status === 'ready') ctx.queue.dropLive?.(rec.id);
  const title = String(rec.title || rec.id);
  if (Number(rec.user_id) === ctx.userId) {
    if ((rec.status !== 'ready' && rec.status !== 'failed') || prev?.status === rec.status) return;
    const known = !!prev || !!ctx.queue.hasUpload?.(rec.id);
    ctx.queue.onRecordProcessed?.(rec.id, rec.status, rec.failure_reason ?? null);
    if (!known) return;
    if (rec.status === 'ready') ctx.toast(ctx.t('uploads.toastReady', { title }), 'success');
    else if (rec.failure_reason) {
      const key = `uploads.failureReason.${String(rec.failure_reason)}`;
      const reason = ctx.te?.(key) ? ctx.t(key) : ctx.t('uploads.processingFailed');
      ctx.toast(ctx.t('uploads.toastFailedReason', { title, reason }), 'error');
    } else ctx.toast(ctx.t('uploads.toastFailed', { title }), 'error');
    return;
  }
  if (rec.guild_id == null || rec.status !== 'ready' || prev?.status === 'ready') return;
  const at = Date.parse(String(rec.created_at ?? rec.pov_started_at ?? rec.started_at ?? ''));
  const now = ctx.now?.() ?? Date.now();
  if (Number.isNaN(at) || now - at > SIX_HOURS_MS) return;
  if (!ctx.cloud.markAnnounced?.(rec.id)) return;
  ctx.cloud.bumpUnseen?.();
  const uploader = String((rec.user_name as string | undefined) ?? '');
  ctx.toast(ctx.t('uploads.toastUploaded', { uploader, title }), 'info');
}

function storageUpdated(ctx: EventContext, p: Payload): void {
  if (p.scope === 'user') {
    if (Number(p.id) !== ctx.session.user?.id) return;
    ctx.session.setUserStorage?.(p.storage);
  } else if (p.scope === 'guild') ctx.session.setGuildStorage?.(Number(p.id), p.storage);
  ctx.queue.onStorageChanged?.(p.scope, p.id, p.storage);
}

function planChanged(ctx: EventContext, p: Payload): void {
  if (!ctx.session.user) return;
  const plan = p.plan as { name?: string } | null;
  if (p.scope === 'user') {
    if (Number(p.id) !== ctx.session.user.id) return;
    ctx.session.setUserPlan?.(plan, p.storage);
    if (plan) ctx.toast(ctx.t('uploads.userPlanChanged', { plan: plan.name ?? '' }), 'success');
  } else if (p.scope === 'guild') {
    ctx.session.setGuildPlan?.(Number(p.id), plan, p.storage);
    if (plan) {
      ctx.toast(ctx.t('uploads.guildPlanChanged', { guild: guildName(ctx, p.id), plan: plan.name ?? '' }), 'success');
    }
  } else return;
  ctx.queue.onPlanChanged?.(p.scope, p.id, !!plan, p.storage);
  void ctx.cloud.resync?.();
}

async function membershipChanged(ctx: EventContext, p: Payload): Promise<void> {
  if (!ctx.session.user) return;
  const mine = Number(p.user_id) === ctx.session.user.id;
  const id = Number(p.guild_id);
  const known = hasGuild(ctx, id);
  const guild = String(p.guild_name ?? guildName(ctx, id));
  const name = String(p.user_name ?? '');
  switch (p.change) {
    case 'deleted':
      if (!known) return;
      await dropGuild(ctx, id);
      ctx.toast(ctx.t('uploads.guildDeleted', { guild }), 'error');
      return;
    case 'joined':
      if (!mine) {
        ctx.toast(ctx.t('uploads.guildMemberJoined', { name }), 'info');
      } else if (p.guild) {
        const upsert = ctx.session.upsertGuild;
        if (!upsert) return;
        const before = (ctx.session.user?.guilds ?? []).find((g) => g.id === Number((p.guild as GuildRef).id));
        const added = upsert(p.guild);
        if (added || (before !== undefined && !sameValue(before, p.guild))) await ctx.cloud.resync?.();
      } else if (!known) {
        await ctx.session.refreshUser?.();
        await ctx.cloud.resync?.();
      }
      return;
    case 'left':
    case 'kicked':
      if (!mine) {
        const key = p.change === 'left' ? 'uploads.guildMemberLeft' : 'uploads.guildMemberKicked';
        ctx.toast(ctx.t(key, { name }), 'info');
      } else if (known) {
        await dropGuild(ctx, id);
        ctx.toast(ctx.t(p.change === 'left' ? 'uploads.youLeftGuild' : 'uploads.youWereKicked', { guild }), 'error');
      }
      return;
    case 'role':
      if (!mine) return;
      await ctx.session.refreshUser?.();
      await ctx.cloud.resync?.();
      if (known) await ctx.session.loadUploadRules?.(id, true);
      return;
  }
}

async function guildUpdated(ctx: EventContext, p: Payload): Promise<void> {
  const id = Number(p.guild_id);
  if (!hasGuild(ctx, id)) return;
  if (p.change === 'renamed') ctx.session.renameGuild?.(id, p.name, p.slug);
  else if (p.change === 'cleanup_rules') ctx.session.bumpCleanupRules?.(id);
  else if (p.change === 'views') ctx.session.bumpGuildViews?.(id);
  else {
    await ctx.session.refreshUser?.();
    await ctx.session.loadUploadRules?.(id, true);
  }
}

const accountEvents: Record<string, Handler> = {
  RecordingUpserted: recordingUpserted,
  RecordingDeleted: (ctx, p) => {
    ctx.cloud.removeRecording?.(p.id);
    ctx.queue.dropLive?.(p.id);
  },
  PullUpdated: (ctx, p) => ctx.cloud.applyPull?.(p.pull),
  StorageUpdated: storageUpdated,
  PlanChanged: planChanged,
  GuildMembershipChanged: membershipChanged,
  GuildUpdated: guildUpdated,
};

export const EVENTS: Record<ChannelKind, Record<string, Handler>> = {
  user: accountEvents,
  guild: accountEvents,
  public: {
    ReleasePublished: (ctx, p) => {
      if (releaseReaches(p.channel, ctx.session.user?.release_channel)) return ctx.updater.onReleasePublished();
    },
    EncounterDbPublished: (ctx) => ctx.updater.onEncounterDbPublished(),
  },
  whisper: {
    UploadProgress: (ctx, p) => ctx.queue.onLiveProgress?.(p),
  },
};

// Runs the handler of `name` on a channel of `kind`; an unknown name does nothing.
export async function dispatchRealtime(
  ctx: EventContext,
  kind: ChannelKind,
  name: string,
  payload: unknown,
): Promise<void> {
  const handler = EVENTS[kind][name];
  if (handler) await handler(ctx, (payload ?? {}) as Payload);
}
