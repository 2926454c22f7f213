// The interface's only link to the desktop shell. On Linux the shell is a
// loopback web server: each page holds one WebSocket ("/ipc?label=...") that
// carries invokes, their answers (in completion order) and the events.
// The socket's address carries "window=": a secret of this page's own, which
// its fetches of large answers send back (header X-Dusklanterns-Window), so
// that no other window reads them.
// Messages (JSON text frames):
//   page -> shell  {kind:"invoke", id, cmd, args, fetch:true, forms?}
//                    (forms: the forms besides JSON text the caller reads)
//   shell -> page  {kind:"answer", id, ok, value | error}
//                  {kind:"answer", id, ok:true, fetch:"/answer/KEY", bytes, form?}
//                    (a large value, or one in a form the caller named:
//                    fetched once from that address)
//                  {kind:"event", event, payload}
//                  {kind:"window", op:"close"} or {kind:"window", op:"show"}
//   page -> shell  {kind:"window", event:"resized", minimized}
//                    (the window was minimised, or is shown again)

export type EventHandler<T = unknown> = (event: { event: string; payload: T }) => void;
export type Unlisten = () => void;

export interface Monitor {
  position: { x: number; y: number };
  size: { width: number; height: number };
  scaleFactor?: number;
}

export interface ShellWindow {
  label: string;
  isMinimized(): Promise<boolean>;
  unminimize(): Promise<void>;
  setFocus(): Promise<void>;
}

// A command's value, or for a large one the address that serves its JSON
// text once (`bytes` long), or with `form` its body in that form; `headers`
// go with the fetch of that address.
export type Answer<T> = { value: T } | { url: string; bytes: number; form?: string; headers?: Record<string, string> };

// The header that names the window a large answer's fetch comes from.
export const WINDOW_HEADER = 'X-Dusklanterns-Window';

// 64 random hex digits.
function windowSecret(): string {
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// What the interface expects of the shell.
export interface Bridge {
  // Resolves with the command's value; rejects with the error value as sent
  // (an error record, a text) or with an Error when the link is lost.
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // As invoke, but a large value is left at its address for the caller to
  // read (a worker may stream it); `forms` names the forms besides JSON text
  // the caller reads. Shells without such addresses leave it out.
  invokeAnswer?<T = unknown>(cmd: string, args?: Record<string, unknown>, forms?: string[]): Promise<Answer<T>>;
  // Calls `handler` for every event of that name until the returned function runs.
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  // Sends an event to every window (this one included).
  emit(event: string, payload?: unknown): Promise<void>;
  // The window with that label, or null when none is open.
  getWindow(label: string): Promise<ShellWindow | null>;
  availableMonitors(): Promise<Monitor[]>;
  // A URL under which the page can load the local file at `path`.
  convertFileSrc(path: string): string;
}

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
  // The caller takes an Answer instead of the value.
  raw: boolean;
}

// The WebSocket transport. `url` defaults to this page's own origin.
export class SocketBridge implements Bridge {
  private socket: WebSocket | null = null;
  // The credential of the socket that is open (or opening).
  private secret = '';
  private opening: Promise<WebSocket> | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Set<EventHandler>>();
  // As last told to the shell; told again on a new socket.
  private minimized = false;

  constructor(
    private readonly url: string,
    private readonly makeSocket: (url: string) => WebSocket = (u) => new WebSocket(u),
    private readonly fetchAnswer: (url: string, headers: Record<string, string>) => Promise<Response> = (u, headers) =>
      fetch(u, { cache: 'no-store', credentials: 'same-origin', headers }),
  ) {}

  private connect(): Promise<WebSocket> {
    if (this.socket && this.socket.readyState === 1) return Promise.resolve(this.socket);
    if (this.opening) return this.opening;
    this.opening = new Promise<WebSocket>((resolve, reject) => {
      const secret = windowSecret();
      const ws = this.makeSocket(`${this.url}${this.url.includes('?') ? '&' : '?'}window=${secret}`);
      this.secret = secret;
      ws.onopen = () => {
        this.socket = ws;
        this.opening = null;
        if (this.minimized) ws.send(JSON.stringify({ kind: 'window', event: 'resized', minimized: true }));
        resolve(ws);
      };
      ws.onerror = () => {
        if (this.opening) {
          this.opening = null;
          reject(new Error('shell connection failed'));
        }
      };
      ws.onclose = () => {
        this.socket = null;
        this.opening = null;
        const lost = new Error('shell connection closed');
        for (const p of this.pending.values()) p.reject(lost);
        this.pending.clear();
      };
      ws.onmessage = (m) => this.receive(String(m.data));
    });
    return this.opening;
  }

  private receive(text: string): void {
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (msg.kind === 'answer') {
      const p = this.pending.get(msg.id as number);
      if (!p) return;
      this.pending.delete(msg.id as number);
      if (msg.ok && typeof msg.fetch === 'string') {
        const headers = { [WINDOW_HEADER]: this.secret };
        const answer = { url: msg.fetch, bytes: Number(msg.bytes ?? 0), ...(typeof msg.form === 'string' ? { form: msg.form } : {}), headers };
        if (p.raw) p.resolve(answer);
        else if (answer.form !== undefined) p.reject(new Error(`an answer in the form ${answer.form} nobody asked for`));
        else readAnswer((u) => this.fetchAnswer(u, headers), answer.url).then(p.resolve, p.reject);
      } else if (msg.ok) p.resolve(p.raw ? { value: msg.value ?? null } : (msg.value ?? null));
      else p.reject(msg.error);
    } else if (msg.kind === 'event') {
      const name = String(msg.event);
      const set = this.handlers.get(name);
      if (!set) return;
      for (const h of [...set]) {
        try {
          h({ event: name, payload: msg.payload });
        } catch (e) {
          console.error('[bridge] handler of', name, 'failed:', e);
        }
      }
    } else if (msg.kind === 'window' && msg.op === 'close') {
      window.close();
    } else if (msg.kind === 'window' && msg.op === 'show') {
      window.focus();
    }
  }

  // Tells the shell that this page's window is minimised (or shown again).
  reportMinimized(minimized: boolean): void {
    if (minimized === this.minimized) return;
    this.minimized = minimized;
    const open = this.socket && this.socket.readyState === 1 ? this.socket : null;
    const message = JSON.stringify({ kind: 'window', event: 'resized', minimized });
    if (open) open.send(message);
    // A socket opened now tells it on opening.
    else this.connect().catch(() => {});
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.send<T>(cmd, args, false);
  }

  invokeAnswer<T = unknown>(cmd: string, args: Record<string, unknown> = {}, forms?: string[]): Promise<Answer<T>> {
    return this.send<Answer<T>>(cmd, args, true, forms);
  }

  // Sent at once on an open socket (not after the caller's own work of this turn).
  private send<T>(cmd: string, args: Record<string, unknown>, raw: boolean, forms?: string[]): Promise<T> {
    const open = this.socket && this.socket.readyState === 1 ? this.socket : null;
    if (open) return this.sendOn<T>(open, cmd, args, raw, forms);
    return this.connect().then((ws) => this.sendOn<T>(ws, cmd, args, raw, forms));
  }

  private sendOn<T>(ws: WebSocket, cmd: string, args: Record<string, unknown>, raw: boolean, forms?: string[]): Promise<T> {
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject, raw });
      ws.send(JSON.stringify(forms?.length ? { kind: 'invoke', id, cmd, args, fetch: true, forms } : { kind: 'invoke', id, cmd, args, fetch: true }));
    });
  }

  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    const h = handler as EventHandler;
    set.add(h);
    // Events reach every window anyway; the connection must be open to get them.
    this.connect().catch(() => {});
    return () => {
      this.handlers.get(event)?.delete(h);
    };
  }

  async emit(event: string, payload?: unknown): Promise<void> {
    await this.invoke('plugin:event|emit', { event, payload: payload ?? null });
  }

  async getWindow(label: string): Promise<ShellWindow | null> {
    const labels = await this.invoke<string[]>('plugin:window|get_all_windows');
    if (!Array.isArray(labels) || !labels.includes(label)) return null;
    return {
      label,
      isMinimized: () => this.invoke<boolean>('plugin:window|is_minimized', { label }),
      unminimize: () => this.invoke<void>('plugin:window|unminimize', { label }),
      setFocus: () => this.invoke<void>('plugin:window|set_focus', { label }),
    };
  }

  availableMonitors(): Promise<Monitor[]> {
    if (typeof window === 'undefined' || !window.screen) return Promise.resolve([]);
    const s = window.screen as Screen & { availLeft?: number; availTop?: number };
    return Promise.resolve([
      {
        position: { x: s.availLeft ?? 0, y: s.availTop ?? 0 },
        size: { width: s.availWidth, height: s.availHeight },
        scaleFactor: 1,
      },
    ]);
  }

  convertFileSrc(path: string): string {
    return `/asset/${encodeURIComponent(path)}`;
  }
}

// The value at a large answer's address; an Error when it is gone.
export async function readAnswer(get: (url: string) => Promise<Response>, url: string): Promise<unknown> {
  const res = await get(url);
  if (!res.ok) throw new Error(`shell answer lost (${res.status})`);
  return res.json();
}

// The address of an icon of the shell's icon cache (the "dlicon" scheme). The
// loopback shell serves it on the page's own origin under "/dlicon/".
export function iconSchemeUrl(size: number, iconName: string): string {
  return `/dlicon/${size}/${encodeURIComponent(iconName)}`;
}

function pageLabel(): string {
  return location.pathname.replace(/\/+$/, '').endsWith('replay.html') ||
    location.pathname.replace(/\/+$/, '').endsWith('/replay')
    ? 'replay'
    : 'main';
}

let current: Bridge | null = null;

// The page is hidden while its window is minimised: the shell hears of it
// when that changes.
export function followVisibility(
  b: Pick<SocketBridge, 'reportMinimized'>,
  doc: Pick<Document, 'visibilityState' | 'addEventListener'>,
): void {
  const report = () => b.reportMinimized(doc.visibilityState === 'hidden');
  doc.addEventListener('visibilitychange', report);
  report();
}

// The bridge of this page; tests may put their own in place.
export function bridge(): Bridge {
  if (!current) {
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const socket = new SocketBridge(`${proto}//${location.host}/ipc?label=${pageLabel()}`);
    if (typeof document !== 'undefined') followVisibility(socket, document);
    current = socket;
  }
  return current;
}

export function setBridge(b: Bridge | null): void {
  current = b;
}
