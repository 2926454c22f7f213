// Window-wide error reporting: console, application log, and a toast at
// most once per 30 s for the same source and text.
import { uiLog } from '../api';
import { i18n } from '../i18n';
import { useToastStore } from '../stores/toast';

const lastShown = new Map<string, number>();

export function errorText(error: unknown): string {
  if (error && typeof error === 'object') {
    const e = error as { stack?: unknown; message?: unknown };
    if (typeof e.stack === 'string' && e.stack) return e.stack;
    if (typeof e.message === 'string' && e.message) return e.message;
  }
  return String(error);
}

// The text a user sees for a failure: a message, else the text form.
export function failureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object') {
    const m = (error as { message?: unknown }).message;
    if (typeof m === 'string' && m) return m;
  }
  return String(error);
}

export function reportUiError(source: string, error: unknown, now = Date.now()): void {
  const text = errorText(error);
  console.error(`[${source}]`, error);
  uiLog(`[ui:${source}] ${text}`).catch(() => {});
  const key = `${source}\u0000${text.slice(0, 200)}`;
  const last = lastShown.get(key);
  if (last !== undefined && now - last < 30_000) return;
  lastShown.set(key, now);
  useToastStore().push(i18n().global.t('errors.unexpected'), 'error', 12_000);
}

// A failed user action: console, log line and the key's error toast.
export function reportActionError(error: unknown, key: string): void {
  console.error(`[${key}]`, error);
  uiLog(`[ui] ${key}: ${errorText(error)}`).catch(() => {});
  useToastStore().push(i18n().global.t(key), 'error', 6000);
}
