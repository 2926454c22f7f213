// The message key for a failed join of a guild by invite code.
import { matchApiError } from '../api/errors';

export function joinErrorKey(error: unknown): string {
  return (
    matchApiError<string>(error, {
      invalid_code: () => 'settings.cloud.joinErr.invalid_code',
      validation_failed: () => 'settings.cloud.joinErr.invalid_code',
      invite_expired: () => 'settings.cloud.joinErr.invite_expired',
      invite_used_up: () => 'settings.cloud.joinErr.invite_used_up',
      invite_revoked: () => 'settings.cloud.joinErr.invite_revoked',
      rate_limited: () => 'settings.cloud.joinErr.rate_limited',
      network: () => 'settings.cloud.joinErr.offline',
      transient: () => 'settings.cloud.joinErr.offline',
    }) ?? 'settings.cloud.joinGuildFailed'
  );
}
