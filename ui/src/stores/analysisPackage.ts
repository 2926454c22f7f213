// Per recording: whether its analysis package is ready, the builds that make
// missing ones (one single build at a time, or all at once in the back end),
// their progress and the last failure. Every command failure is absorbed.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { i18n } from '../i18n';
import {
  analysisConvertCancel,
  analysisConvertLegacyAll,
  analysisExport,
  analysisFailure,
  analysisLegacyCount,
  analysisPackage as packageStatus,
  analysisPickLog,
  listenEvent,
  uploadDiagnostics,
} from '../api';

export type PackageStatus = 'ready' | 'failed' | 'missing' | 'legacy';
export interface FailureRecord {
  code: 'log_missing' | 'start_missing' | 'mismatch' | 'parse_error';
  detail: string;
  attempts: number;
  last_at: number | null;
  recorded_at: number | null;
  video_exists: boolean;
  log_exists: boolean;
  log_path: string | null;
  span_start: number | null;
  span_end: number | null;
}
export interface BuildStep {
  step: string;
  bytes: number;
}
export interface BulkResult {
  converted: number;
  failed: number;
  cancelled: boolean;
}

export const useAnalysisPackageStore = defineStore('analysisPackage', () => {
  const state = ref<Record<string, PackageStatus>>({});
  const rev = ref<Record<string, number>>({});
  const failures = ref<Record<string, FailureRecord | null>>({});
  const steps = ref<Record<string, BuildStep[]>>({});
  const legacyCount = ref<number | null>(null);
  const converting = ref<string | null>(null);
  const progress = ref<{ done: number; total: number } | null>(null);
  const failed = ref(false);

  async function loadLegacyCount() {
    try {
      legacyCount.value = Number(await analysisLegacyCount());
    } catch {
      /* stays as it was */
    }
  }

  async function loadFailure(id: string) {
    let record: FailureRecord | null = null;
    try {
      record = (await analysisFailure<FailureRecord | null>(id)) ?? null;
    } catch {
      record = null;
    }
    failures.value = { ...failures.value, [id]: record };
  }

  async function check(id: string): Promise<PackageStatus> {
    let status: PackageStatus;
    try {
      status = await packageStatus<PackageStatus>(id);
    } catch {
      status = 'missing';
    }
    state.value = { ...state.value, [id]: status };
    if (status === 'failed') await loadFailure(id);
    if ((status === 'legacy' || status === 'failed') && legacyCount.value === null) await loadLegacyCount();
    return status;
  }

  // `work` resolves to whether anything was built; false changes nothing.
  async function single(id: string, work: () => Promise<boolean>) {
    converting.value = id;
    failed.value = false;
    steps.value = { ...steps.value, [id]: [] };
    let stop: (() => void) | null = null;
    try {
      stop = await listenEvent('analysis-progress', (p) => {
        if (String(p.id) !== id) return;
        steps.value = { ...steps.value, [id]: [...(steps.value[id] ?? []), { step: p.step, bytes: p.bytes }] };
      });
    } catch {
      stop = null;
    }
    try {
      if (await work()) {
        state.value = { ...state.value, [id]: 'ready' };
        failures.value = { ...failures.value, [id]: null };
        rev.value = { ...rev.value, [id]: (rev.value[id] ?? 0) + 1 };
        if (legacyCount.value !== null) legacyCount.value = Math.max(0, legacyCount.value - 1);
      }
    } catch {
      failed.value = true;
      await check(id);
    } finally {
      stop?.();
      converting.value = null;
      const rest = { ...steps.value };
      delete rest[id];
      steps.value = rest;
    }
  }

  const convertOne = (id: string) =>
    single(id, async () => {
      await analysisExport(id);
      return true;
    });
  const pickLog = (id: string) => single(id, async () => Boolean(await analysisPickLog(id, i18n().global.t('dialogs.logFile'))));

  async function sendReport(): Promise<string | null> {
    try {
      const answer = await uploadDiagnostics<{ code?: string } | null>();
      return answer?.code ?? null;
    } catch {
      return null;
    }
  }

  async function convertAll(): Promise<BulkResult | null> {
    failed.value = false;
    progress.value = { done: 0, total: legacyCount.value ?? 0 };
    let stop: (() => void) | null = null;
    try {
      stop = await listenEvent('analysis-convert', (p) => {
        progress.value = { done: p.done, total: p.total };
        if (p.id !== undefined && p.id !== null && p.id !== '') {
          const id = String(p.id);
          state.value = { ...state.value, [id]: 'ready' };
          rev.value = { ...rev.value, [id]: (rev.value[id] ?? 0) + 1 };
        }
      });
    } catch {
      stop = null;
    }
    let result: BulkResult | null = null;
    try {
      result = await analysisConvertLegacyAll<BulkResult>();
      if (result.failed > 0) failed.value = true;
    } catch {
      failed.value = true;
      result = null;
    } finally {
      stop?.();
      progress.value = null;
      await loadLegacyCount();
    }
    return result;
  }

  async function cancelAll() {
    try {
      await analysisConvertCancel();
    } catch {
      /* the bulk build ends on its own */
    }
  }

  return { state, rev, failures, steps, legacyCount, converting, progress, failed, check, loadFailure, convertOne, pickLog, sendReport, convertAll, cancelAll };
});
