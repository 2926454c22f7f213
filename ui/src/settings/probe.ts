// The settings failure report: a log line for every failed probe and, for
// the probes that say so, a toast naming what could not be read.
import { uiLog } from '../api';
import { i18n } from '../i18n';
import { useToastStore } from '../stores/toast';

export function probeMessage(error: unknown): string {
  if (typeof error === 'string' && error) return error;
  if (error && typeof error === 'object') {
    const m = (error as { message?: unknown }).message;
    if (typeof m === 'string' && m) return m;
  }
  return 'unknown error';
}

export function reportProbe(probe: string, error: unknown, toast: boolean): void {
  const message = probeMessage(error);
  uiLog(`[settings] ${probe} failed: ${message}`).catch(() => {});
  if (!toast) return;
  const t = i18n().global.t;
  useToastStore().push(t('settings.probeFailed', { what: t(`settings.probe.${probe}`), error: message }), 'error', 10_000);
}
