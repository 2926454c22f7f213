// Loading diagnostics of every video element in the window: lines starting
// "[video] " go to the console and the application log.
import { uiLog, videoProbe } from '../../api';

const ms = (v: number) => `${Math.round(v)} ms`;

export function bufferText(v: HTMLVideoElement): string {
  const parts: string[] = [];
  for (let i = 0; i < v.buffered.length; i++) parts.push(`${v.buffered.start(i).toFixed(1)}–${v.buffered.end(i).toFixed(1)}`);
  return parts.length ? `gepuffert ${parts.join(', ')} s` : 'nichts gepuffert';
}

// The kind and place of a source: "lokal" for the asset route, "hls", "cdn-mp4", "blob", else "andere".
export function sourceText(src: string, base = globalThis.location?.href ?? 'http://localhost/'): string {
  let url: URL;
  try {
    url = new URL(src, base);
  } catch {
    return `andere ${src}`;
  }
  const kind =
    url.protocol === 'blob:'
      ? 'blob'
      : url.pathname.startsWith('/asset/') || url.hostname === 'asset.localhost'
        ? 'lokal'
        : url.pathname.includes('.m3u8')
          ? 'hls'
          : url.protocol === 'https:'
            ? 'cdn-mp4'
            : 'andere';
  const path = url.pathname.length > 90 ? `…${url.pathname.slice(-90)}` : url.pathname;
  return `${kind} ${url.host}${path}`;
}

function line(text: string): void {
  console.info(`[video] ${text}`);
  uiLog(`[video] ${text}`).catch(() => {});
}

// When each address (without its query) was last handed to the back end's probe.
const probed = new Map<string, number>();
const PROBE_EVERY_MS = 30_000;

// Has the back end probe a remote MP4 (its report goes to the application
// log), at most once per 30 s per address.
export function probeRemote(src: string, now = Date.now(), probe: (url: string) => Promise<unknown> = videoProbe): boolean {
  if (!sourceText(src).startsWith('cdn-mp4 ')) return false;
  const key = src.split('?')[0];
  const last = probed.get(key);
  if (last !== undefined && now - last < PROBE_EVERY_MS) return false;
  probed.set(key, now);
  probe(src).catch((e) => line(`pruefung nicht moeglich: ${e instanceof Error ? e.message : String(e)}`));
  return true;
}

function watchVideo(v: HTMLVideoElement): void {
  let started = 0;
  let firstFrame = false;
  let canplay = false;
  let lastProgress = 0;
  let lastWaiting = 0;
  let seekFrom = 0;
  const since = () => ms(performance.now() - started);
  v.addEventListener('loadstart', () => {
    if (!v.currentSrc && !v.src) return;
    started = performance.now();
    firstFrame = false;
    canplay = false;
    line(`start ${sourceText(v.currentSrc || v.src)} (preload=${v.preload || 'auto'})`);
    probeRemote(v.currentSrc || v.src);
  });
  v.addEventListener('loadedmetadata', () =>
    line(`metadaten nach ${since()}: ${v.duration.toFixed(1)} s, ${v.videoWidth}×${v.videoHeight}, ${bufferText(v)}`),
  );
  v.addEventListener('loadeddata', () => {
    if (firstFrame) return;
    firstFrame = true;
    line(`erstes bild nach ${since()}, ${bufferText(v)}`);
  });
  v.addEventListener('canplay', () => {
    if (canplay) return;
    canplay = true;
    line(`canplay nach ${since()}, ${bufferText(v)}`);
  });
  v.addEventListener('progress', () => {
    const now = performance.now();
    if (canplay || now - lastProgress < 5000) return;
    lastProgress = now;
    line(`lädt seit ${since()}, readyState=${v.readyState}, ${bufferText(v)}`);
  });
  v.addEventListener('stalled', () => line(`stalled nach ${since()} (keine Daten vom Netz/Datei), ${bufferText(v)}`));
  v.addEventListener('waiting', () => {
    const now = performance.now();
    if (now - lastWaiting < 2000) return;
    lastWaiting = now;
    line(`waiting @ ${v.currentTime.toFixed(1)} s (Puffer leer), ${bufferText(v)}`);
  });
  v.addEventListener('seeking', () => (seekFrom = performance.now()));
  v.addEventListener('seeked', () => line(`sprung auf ${v.currentTime.toFixed(1)} s dauerte ${ms(performance.now() - seekFrom)}`));
  v.addEventListener('error', () => {
    if (!v.getAttribute('src') && !v.currentSrc) return;
    const after = started ? ` nach ${since()}` : '';
    line(`fehler${after}: code ${v.error?.code ?? '?'} ${v.error?.message ?? ''}`);
  });
}

// Logs the browser and watches every video element that appears in the document.
export function startVideoLog(root: Document = document): () => void {
  console.info(`webview ${navigator.userAgent}`);
  uiLog(`webview ${navigator.userAgent}`).catch(() => {});
  const seen = new WeakSet<HTMLVideoElement>();
  const scan = () => {
    for (const v of root.querySelectorAll('video')) {
      if (seen.has(v)) continue;
      seen.add(v);
      watchVideo(v);
    }
  };
  scan();
  const observer = new MutationObserver(scan);
  observer.observe(root.documentElement, { childList: true, subtree: true });
  return () => observer.disconnect();
}

// How long the service took to hand out a cloud perspective's playback address.
export function logPlaybackAddress(id: string, elapsedMs: number, error: unknown = null): void {
  const head = `adresse fuer ${String(id).slice(0, 8)}`;
  line(error === null ? `${head} in ${ms(elapsedMs)}` : `${head} fehlgeschlagen nach ${ms(elapsedMs)}: ${String(error)}`);
}

// The texts of an HLS stream's playlist, first fragment and errors.
export const hlsPlaylistText = (elapsedMs: number, levels: number): string =>
  `hls playlist nach ${ms(elapsedMs)}, ${levels} stufen`;

export function hlsFragmentText(elapsedMs: number, stats: { loaded: number; loading: { start: number; first: number; end: number } }): string {
  const { start, first, end } = stats.loading;
  return (
    `hls erstes stueck nach ${ms(elapsedMs)}: ${Math.round(stats.loaded / 1024)} KB, ` +
    `erstes byte ${ms(first - start)}, geladen in ${ms(end - start)}`
  );
}

export const hlsErrorText = (type: string, details: string, fatal: boolean): string => `hls fehler ${type}/${details} fatal=${fatal}`;

export function logVideoLine(text: string): void {
  line(text);
}
