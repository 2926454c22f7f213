// Back-off and what each failure of an upload leaves: the entry held, queued
// again (now or after the back-off), removed, or failed with a text.
import type { Ref } from 'vue';
import { toApiError } from '../../api/errors';
import { i18n } from '../../i18n';
import { notPermittedText } from '../../lib/ruleLabels';
import { useSessionStore } from '../../stores/session';
import { useToastStore } from '../../stores/toast';
import type { QueueEntry } from './entry';

// The back-off doubles from 15 s up to 10 minutes.
export const BACKOFF_FIRST_MS = 15_000;
export const BACKOFF_CAP_MS = 600_000;

// The wait before attempt `attempt` (1 for the first retry): the service's
// own wait when it gave one, else the back-off.
export function backoffDelay(attempt: number, afterMs?: number): number {
  return afterMs ?? Math.min(BACKOFF_FIRST_MS * 2 ** (attempt - 1), BACKOFF_CAP_MS);
}

// The wait a rate-limited answer asks for (`retry_after_s`), or undefined.
export function retryAfterMs(details: Record<string, unknown> | null | undefined): number | undefined {
  const after = Number(details?.retry_after_s);
  return after > 0 ? after * 1000 : undefined;
}

// One back-off timer; `run` is called when it ends.
export function useRetry(run: () => void) {
  let attempts = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  function retryLater(afterMs?: number) {
    attempts += 1;
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      run();
    }, backoffDelay(attempts, afterMs));
  }
  // An answer from the service: the next failure waits the shortest time.
  function succeeded() {
    attempts = 0;
  }
  function stop() {
    if (timer) clearTimeout(timer);
    timer = null;
  }
  return { retryLater, succeeded, stop };
}

const TRANSIENT = new Set(['rate_limited', 'unavailable', 'server_error']);

const t = (key: string, args: Record<string, unknown> = {}) => i18n().global.t(key, args);

// The text of a processing failure's reason.
export function failureReasonText(reason?: string | null): string {
  const g = i18n().global;
  const key = `uploads.failureReason.${reason ?? ''}`;
  return reason && g.te(key) ? g.t(key) : g.t('uploads.processingFailed');
}

export interface FailureDeps {
  queue: Ref<QueueEntry[]>;
  retryLater: (afterMs?: number) => void;
  removeEntry: (id: string) => void;
  // Per entry: how often its upload session expired, whether the service
  // already failed it once.
  expiredSessions: Map<string, number>;
  serverErrored: Set<string>;
}

function fail(e: QueueEntry, text: string): 'next' {
  Object.assign(e, { status: 'error', speed: 0, error: text });
  return 'next';
}

const guildNameOf = (guildId: number | null) =>
  guildId === null ? null : ((useSessionStore().user?.guilds ?? []).find((g) => g.id === guildId)?.name ?? null);

// "stop" ends the worker's loop, "next" goes on. Code first, then kind, then
// transient, then the rest.
export function handleFailure(e: QueueEntry, error: unknown, deps: FailureDeps): 'stop' | 'next' {
  const { queue, retryLater, removeEntry, expiredSessions, serverErrored } = deps;
  const rec = toApiError(error);
  if (!rec) return fail(e, t('uploads.uploadFailed'));
  const session = useSessionStore();
  const unauthenticated = (): 'stop' => {
    Object.assign(e, { status: 'queued', speed: 0, error: undefined });
    if (session.authState === 'ok') session.expire();
    if (session.expiredHint) useToastStore().push(t('uploads.authExpired'), 'error');
    return 'stop';
  };
  switch (rec.code) {
    case 'quota_exceeded':
      Object.assign(e, { status: 'held', heldReason: 'quota', heldDetails: rec.details ?? undefined, speed: 0 });
      void session.refreshUser();
      return 'next';
    case 'billing_suspended':
      for (const other of queue.value) {
        if (other === e || other.status === 'queued') Object.assign(other, { status: 'held', heldReason: 'billing', speed: 0 });
      }
      return 'stop';
    case 'unauthenticated':
      return unauthenticated();
    case 'upload_not_permitted':
      return fail(e, notPermittedText(rec.details, guildNameOf(e.guildId)));
    case 'not_guild_member':
      void session.refreshUser();
      removeEntry(e.id);
      useToastStore().push(t('uploads.notGuildMemberRemoved', { title: e.title }), 'info');
      return 'next';
    case 'account_suspended':
      fail(e, t('uploads.accountSuspended'));
      return 'stop';
    case 'size_mismatch':
      return fail(e, t('uploads.sizeMismatch'));
    case 'upload_expired':
    case 'not_found': {
      e.uploadId = undefined;
      const count = (expiredSessions.get(e.id) ?? 0) + 1;
      expiredSessions.set(e.id, count);
      if (count > 1) return fail(e, t('uploads.resumeExpired'));
      Object.assign(e, { status: 'queued', pct: 0, bytes: 0, speed: 0 });
      useToastStore().push(t('uploads.uploadExpired', { title: e.title }), 'info');
      return 'next';
    }
    case 'rate_limited':
      Object.assign(e, { status: 'queued', speed: 0 });
      retryLater(retryAfterMs(rec.details));
      return 'stop';
    case 'server_error':
      if (!serverErrored.has(e.id)) {
        serverErrored.add(e.id);
        Object.assign(e, { status: 'queued', speed: 0 });
        retryLater();
        return 'stop';
      }
      serverErrored.delete(e.id);
      return fail(e, rec.requestId ? t('uploads.serverError', { id: rec.requestId }) : t('uploads.serverErrorNoId'));
  }
  if (rec.kind === 'not_logged_in') return unauthenticated();
  if (rec.kind === 'network' || rec.kind === 'timeout' || (rec.code && TRANSIENT.has(rec.code))) {
    Object.assign(e, { status: 'queued', speed: 0 });
    retryLater();
    return 'stop';
  }
  if (rec.kind === 'local') {
    console.warn('[cloud] local upload failure:', rec.message);
    return fail(e, t('uploads.localFailed'));
  }
  return fail(e, t('uploads.uploadFailed'));
}
