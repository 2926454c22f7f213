// One entry of the upload queue and what its status says.

export type UploadStatus = 'queued' | 'held' | 'preparing' | 'uploading' | 'finalizing' | 'paused' | 'done' | 'error';
export interface QueueEntry {
  id: string;
  title: string;
  guildId: number | null;
  status: UploadStatus;
  pct: number;
  bytes: number;
  total: number;
  speed: number;
  error?: string;
  auto: boolean;
  uploadId?: string;
  cloudId?: string;
  heldReason?: string;
  heldDetails?: unknown;
  pauseReason?: string;
}

export function isTransferringStatus(s: UploadStatus): boolean {
  switch (s) {
    case 'preparing':
    case 'uploading':
      return true;
    case 'queued':
    case 'held':
    case 'finalizing':
    case 'paused':
    case 'done':
    case 'error':
      return false;
  }
  throw new Error(`unhandled upload status: ${s}`);
}

// Started and not yet processed: preparing, uploading or finalizing.
export function isActiveStatus(s: UploadStatus): boolean {
  return isTransferringStatus(s) || s === 'finalizing';
}
// Still to be uploaded or processed.
export function isPendingStatus(s: UploadStatus): boolean {
  return s === 'queued' || s === 'held' || isActiveStatus(s);
}
export function isTerminalStatus(s: UploadStatus): boolean {
  if (s === 'done' || s === 'error') return true;
  isTransferringStatus(s); // throws for an unknown status
  return false;
}
