// Quota and billing holds: which held entries may go again after a storage
// figure, a plan or the account record changes.
import type { QueueEntry } from './entry';

// The storage figure the service reports for the user or a guild.
export interface StorageFigure {
  used_bytes?: number | null;
  reserved_bytes?: number | null;
  limit_bytes?: number | null;
}
// Free bytes of a storage figure; Infinity without a limit.
export function freeBytes(storage: StorageFigure | null | undefined): number {
  const limit = storage?.limit_bytes;
  if (limit === null || limit === undefined) return Infinity;
  return limit - Number(storage?.used_bytes ?? 0) - Number(storage?.reserved_bytes ?? 0);
}
// The bytes a quota-held entry waits for, and whose storage it waits on.
export function quotaNeed(e: Pick<QueueEntry, 'heldDetails' | 'total'>): number {
  const needed = Number((e.heldDetails as { needed_bytes?: unknown } | undefined)?.needed_bytes);
  if (Number.isFinite(needed) && needed !== 0) return needed;
  return e.total || 0;
}
export function quotaScope(e: Pick<QueueEntry, 'heldDetails' | 'guildId'>): 'user' | 'guild' {
  const scope = (e.heldDetails as { scope?: unknown } | undefined)?.scope;
  if (scope === 'user' || scope === 'guild') return scope;
  return e.guildId !== null ? 'guild' : 'user';
}
// An account in good standing may upload again after a billing hold.
export function inGoodStanding(user: { plan?: unknown; entitlement?: { ends_at?: string | null } | null } | null, now = Date.now()): boolean {
  if (!user) return false;
  if (user.plan) return true;
  const ent = user.entitlement;
  if (!ent) return false;
  if (ent.ends_at === null || ent.ends_at === undefined) return true;
  const end = Date.parse(ent.ends_at);
  return Number.isFinite(end) && end > now;
}

// Queues again the quota-held entries of that storage (the user's, `me`, or
// guild `id`'s) whose bytes now fit; true when any went.
export function releaseQuota(
  queue: QueueEntry[],
  scope: unknown,
  id: unknown,
  storage: StorageFigure | null | undefined,
  me: number | undefined,
): boolean {
  if (scope !== 'user' && scope !== 'guild') return false;
  const free = freeBytes(storage);
  let released = false;
  for (const e of queue) {
    if (e.status !== 'held' || e.heldReason !== 'quota' || quotaScope(e) !== scope) continue;
    const owner = scope === 'guild' ? e.guildId : me;
    if (owner === null || owner === undefined || Number(owner) !== Number(id)) continue;
    if (free < quotaNeed(e)) continue;
    Object.assign(e, { status: 'queued', heldReason: undefined, heldDetails: undefined });
    released = true;
  }
  return released;
}

// Queues again every billing-held entry; true when any went.
export function releaseBilling(queue: QueueEntry[]): boolean {
  let released = false;
  for (const e of queue) {
    if (e.status === 'held' && e.heldReason === 'billing') {
      Object.assign(e, { status: 'queued', heldReason: undefined, heldDetails: undefined });
      released = true;
    }
  }
  return released;
}
