// Command errors as one error object, and the shared ways of reading them.
import { ref } from 'vue';

export const ERROR_KINDS = ['api', 'network', 'timeout', 'decode', 'not_logged_in', 'local'] as const;
export type ErrorKind = (typeof ERROR_KINDS)[number];

// The back end's error record.
export interface ErrorRecord {
  kind: ErrorKind;
  code?: string | null;
  message: string;
  status?: number | null;
  details?: Record<string, unknown> | null;
  request_id?: string | null;
}

// Set once any error with the code "upgrade_required" is constructed; never cleared.
export const upgradeRequired = ref(false);

export class ApiError extends Error {
  readonly kind: ErrorKind;
  readonly code: string | null;
  readonly status: number | null;
  readonly details: Record<string, unknown> | null;
  readonly requestId: string | null;

  constructor(record: ErrorRecord) {
    const code = record.code ?? null;
    super(code ? `${code}: ${record.message}` : record.message);
    this.name = 'ApiError';
    this.kind = record.kind;
    this.code = code;
    this.status = record.status ?? null;
    this.details = record.details ?? null;
    this.requestId = record.request_id ?? null;
    if (code === 'upgrade_required') upgradeRequired.value = true;
  }

  get transient(): boolean {
    return (
      this.kind === 'network' ||
      this.kind === 'timeout' ||
      (this.kind === 'api' &&
        (this.code === 'rate_limited' || this.code === 'unavailable' || this.code === 'server_error'))
    );
  }
}

function isErrorRecord(v: unknown): v is ErrorRecord {
  return (
    typeof v === 'object' &&
    v !== null &&
    (ERROR_KINDS as readonly unknown[]).includes((v as { kind?: unknown }).kind)
  );
}

// The rejection itself when it is an ApiError, a new one when it is an error
// record of a known kind, else null.
export function toApiError(rejection: unknown): ApiError | null {
  if (rejection instanceof ApiError) return rejection;
  if (isErrorRecord(rejection)) return new ApiError(rejection);
  return null;
}

export function apiErrorCode(rejection: unknown): string | null {
  return toApiError(rejection)?.code ?? null;
}

export function isTransientError(rejection: unknown): boolean {
  return toApiError(rejection)?.transient ?? false;
}

export type ApiErrorHandler<R> = (error: ApiError) => R;
export interface ApiErrorHandlers<R> {
  // Called with the raw rejection when it holds no ApiError.
  other?: (rejection: unknown) => R;
  transient?: ApiErrorHandler<R>;
  default?: ApiErrorHandler<R>;
  // By code or by kind.
  [codeOrKind: string]: ((e: never) => R) | undefined;
}

// Picks a handler by code, then kind, then transient, then default; null
// when none applies (callers fall back to a fixed text).
export function matchApiError<R>(rejection: unknown, handlers: ApiErrorHandlers<R>): R | null {
  const error = toApiError(rejection);
  if (!error) return handlers.other ? handlers.other(rejection) : null;
  const table = handlers as Record<string, ((e: ApiError) => R) | undefined>;
  const pick = (name: string | null) =>
    name !== null && name !== 'other' && Object.prototype.hasOwnProperty.call(table, name)
      ? table[name]
      : undefined;
  const byCode = pick(error.code);
  if (byCode) return byCode(error);
  const byKind = pick(error.kind);
  if (byKind) return byKind(error);
  if (handlers.transient && error.transient) return handlers.transient(error);
  if (handlers.default) return handlers.default(error);
  return null;
}
