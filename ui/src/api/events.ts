// The back end's events and the events the two windows exchange.
import { bridge, type Unlisten } from '../bridge';

export interface ReplayTarget {
  phaseStarts: number[];
  recordingId: string;
  encounterId: number | null;
  title: string;
  lang: string;
}
export interface ReplaySync {
  recordingId: string;
  time: number;
  playing: boolean;
}
export interface ReplaySeek {
  recordingId: string;
  fightSecs: number;
}

export interface EventPayloads {
  'library-changed': null;
  'cloud-upload': {
    record_id: number | string;
    id: string;
    uploaded: number;
    confirmed: number;
    total: number;
    status: string;
  };
  'cloud-download': { id: string; total: number; status: string; received: number };
  'cloud-token-rejected': null;
  'analysis-progress': { id: string | number; step: string; bytes: number };
  'analysis-convert': { id: string | number; done: number; total: number };
  'reparse-phases': { current: number; total: number; status: string; label: string };
  'script-progress': { run_id: string; done: number; total: number };
  'mic-level': number;
  'pull-roster': { recording_id: string | number; has_roster: boolean };
  'advanced-logging': boolean | null;
  'app-panic': string;
  'disk-full': null;
  // The running recording stopped at its first failed write.
  'recording-write-failed': { error: string };
  // The library cannot take the rows of new pulls (damaged, read-only, full).
  'library-write-failed': { error: string };
  // `fps`: the lower frame rate the recording went on at, when it changed.
  'recorder-behind': { dropped: number; fps?: number };
  'storage-cleaned': {
    deleted: number;
    freedBytes: number;
    capGb: number;
    minFreeGb: number;
    freeSpaceUnreachable: boolean;
  };
  'shared-link': null;
  'update:progress': { downloaded: number; total: number | null };
  'window-hidden': null;
  'replay-window:target': ReplayTarget;
  'replay-window:sync': ReplaySync;
  'replay-window:ready': null;
  'replay-window:seek': ReplaySeek;
}
export type EventName = keyof EventPayloads;

// Subscribes to a named event; the returned function ends the subscription.
export function listenEvent<E extends EventName>(
  name: E,
  handler: (payload: EventPayloads[E]) => void,
): Promise<Unlisten> {
  return bridge().listen<EventPayloads[E]>(name, (e) => handler(e.payload));
}

// Sends one of the window events to every window.
export function emitEvent<E extends EventName>(name: E, payload: EventPayloads[E]): Promise<void> {
  return bridge().emit(name, payload);
}
