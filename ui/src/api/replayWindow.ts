// Opens the replay window for a target, or brings the open one forward.
import { bridge, type Monitor } from '../bridge';
import { emitEvent, type ReplayTarget } from './events';
import { invokeCommand } from './invoke';

export interface Bounds {
  x: number | null;
  y: number | null;
  width: number;
  height: number;
}

const DEFAULT_BOUNDS: Bounds = { x: null, y: null, width: 1100, height: 760 };

// The saved bounds when they are usable, else the default size without a position.
export function savedReplayBounds(text: string | null): Bounds {
  try {
    const v = text ? JSON.parse(text) : null;
    if (v && typeof v.width === 'number' && typeof v.height === 'number' && v.width > 200 && v.height > 200) {
      const pos = typeof v.x === 'number' && typeof v.y === 'number';
      return { x: pos ? v.x : null, y: pos ? v.y : null, width: v.width, height: v.height };
    }
  } catch {
    // unreadable: the default
  }
  return { ...DEFAULT_BOUNDS };
}

// Whether the point 80 right of and 20 below (x, y) lies on a monitor.
export function onSomeMonitor(x: number, y: number, monitors: Monitor[]): boolean {
  const px = x + 80;
  const py = y + 20;
  return monitors.some((m) => {
    const s = m.scaleFactor || 1;
    const left = m.position.x / s;
    const top = m.position.y / s;
    return px >= left && px < left + m.size.width / s && py >= top && py < top + m.size.height / s;
  });
}

export async function openReplayWindow(target: ReplayTarget): Promise<void> {
  const b = bridge();
  const existing = await b.getWindow('replay').catch(() => null);
  if (existing) {
    try {
      if (await existing.isMinimized()) await existing.unminimize();
    } catch {
      // ignored
    }
    await existing.setFocus().catch(() => {});
    await emitEvent('replay-window:target', target);
    return;
  }
  const query = new URLSearchParams({
    id: target.recordingId,
    enc: target.encounterId === null ? '' : String(target.encounterId),
    lang: target.lang,
    title: target.title,
  }).toString();
  let stored: string | null = null;
  try {
    stored = localStorage.getItem('replay.window.bounds');
  } catch {
    stored = null;
  }
  const bounds = savedReplayBounds(stored);
  if (bounds.x !== null && bounds.y !== null) {
    let monitors: Monitor[] | null = null;
    try {
      monitors = await b.availableMonitors();
    } catch {
      monitors = null;
    }
    if (monitors && !onSomeMonitor(bounds.x, bounds.y, monitors)) {
      bounds.x = null;
      bounds.y = null;
    }
  }
  await invokeCommand('open_replay_window', {
    query,
    title: `Replay · ${target.title}`,
    x: bounds.x,
    y: bounds.y,
    width: bounds.width,
    height: bounds.height,
  });
}
