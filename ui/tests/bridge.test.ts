import { describe, expect, it } from 'vitest';
import { SocketBridge, followVisibility } from '../src/bridge';

// A socket the test drives by hand: it records what the page sent.
class FakeSocket {
  readyState = 0;
  sent: Record<string, unknown>[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((m: { data: string }) => void) | null = null;
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  deliver(msg: unknown) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

function setup(served: Record<string, string> = {}) {
  const sockets: FakeSocket[] = [];
  const addresses: string[] = [];
  const fetched: string[] = [];
  const fetchHeaders: Record<string, string>[] = [];
  const bridge = new SocketBridge(
    'ws://127.0.0.1:1/ipc?label=main',
    (address) => {
      const s = new FakeSocket();
      sockets.push(s);
      addresses.push(address);
      queueMicrotask(() => s.open());
      return s as unknown as WebSocket;
    },
    async (url, headers) => {
      fetched.push(url);
      fetchHeaders.push(headers);
      // Served once, as the shell does.
      const text = served[url];
      delete served[url];
      return text === undefined ? new Response('not found', { status: 404 }) : new Response(text, { status: 200 });
    },
  );
  return { bridge, sockets, addresses, fetched, fetchHeaders };
}

// The window credential a socket's address carries.
function secretOf(address: string): string {
  return new URL(address.replace(/^ws:/, 'http:')).searchParams.get('window') ?? '';
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('SocketBridge', () => {
  it('matches answers to invokes by id, in whatever order they come', async () => {
    const { bridge, sockets } = setup();
    const first = bridge.invoke('get_library_rev');
    const second = bridge.invoke('get_settings', { a: 1 });
    await tick();
    expect(sockets).toHaveLength(1);
    const [a, b] = sockets[0].sent;
    expect(a).toMatchObject({ kind: 'invoke', cmd: 'get_library_rev', args: {} });
    expect(b).toMatchObject({ kind: 'invoke', cmd: 'get_settings', args: { a: 1 } });
    sockets[0].deliver({ kind: 'answer', id: b.id, ok: true, value: { language: 'de' } });
    sockets[0].deliver({ kind: 'answer', id: a.id, ok: true, value: 7 });
    await expect(first).resolves.toBe(7);
    await expect(second).resolves.toEqual({ language: 'de' });
  });

  it('sends on an open socket at once, before the caller goes on with its own work', async () => {
    const { bridge, sockets } = setup();
    const first = bridge.invoke('get_library_rev');
    await tick();
    sockets[0].deliver({ kind: 'answer', id: sockets[0].sent[0].id, ok: true, value: 1 });
    await first;
    void bridge.invoke('get_settings');
    void bridge.invokeAnswer('get_meter_events', { id: 'x' });
    expect(sockets[0].sent.map((m) => m.cmd)).toEqual(['get_library_rev', 'get_settings', 'get_meter_events']);
  });

  it('rejects with the error value exactly as the shell sent it', async () => {
    const { bridge, sockets } = setup();
    const record = { kind: 'api', code: 'forbidden', message: 'no' };
    const p = bridge.invoke('cloud_get_me');
    const q = bridge.invoke('check_update');
    await tick();
    sockets[0].deliver({ kind: 'answer', id: sockets[0].sent[0].id, ok: false, error: record });
    sockets[0].deliver({ kind: 'answer', id: sockets[0].sent[1].id, ok: false, error: 'no network' });
    await expect(p).rejects.toEqual(record);
    await expect(q).rejects.toBe('no network');
  });

  it('rejects pending invokes when the link is lost and reconnects for the next one', async () => {
    const { bridge, sockets } = setup();
    const p = bridge.invoke('get_library_rev');
    await tick();
    sockets[0].drop();
    await expect(p).rejects.toThrow('shell connection closed');
    const q = bridge.invoke('get_library_rev');
    await tick();
    expect(sockets).toHaveLength(2);
    sockets[1].deliver({ kind: 'answer', id: sockets[1].sent[0].id, ok: true, value: 1 });
    await expect(q).resolves.toBe(1);
  });

  it('delivers events to current listeners only, and keeps going past a failing one', async () => {
    const { bridge, sockets } = setup();
    const got: unknown[] = [];
    const off = await bridge.listen('library-changed', (e) => got.push(e.payload));
    await bridge.listen('library-changed', () => {
      throw new Error('listener fault');
    });
    await bridge.listen('disk-full', () => got.push('wrong'));
    await tick();
    const errors = console.error;
    console.error = () => {};
    sockets[0].deliver({ kind: 'event', event: 'library-changed', payload: 1 });
    off();
    sockets[0].deliver({ kind: 'event', event: 'library-changed', payload: 2 });
    console.error = errors;
    expect(got).toEqual([1]);
  });

  it('offers to fetch large answers and reads them from their address', async () => {
    const { bridge, sockets, fetched } = setup({ '/answer/k1': '[{"a":1}]', '/answer/k2': '"x"' });
    const plain = bridge.invoke('get_meter_events', { id: 'a' });
    const raw = bridge.invokeAnswer('get_meter_events', { id: 'b' });
    const small = bridge.invokeAnswer('get_meter_events', { id: 'c' });
    const lost = bridge.invoke('get_meter_events', { id: 'd' });
    await tick();
    const [a, b, c, d] = sockets[0].sent;
    for (const m of [a, b, c, d]) expect(m).toMatchObject({ kind: 'invoke', fetch: true });
    sockets[0].deliver({ kind: 'answer', id: a.id, ok: true, fetch: '/answer/k1', bytes: 9 });
    sockets[0].deliver({ kind: 'answer', id: b.id, ok: true, fetch: '/answer/k2', bytes: 3 });
    sockets[0].deliver({ kind: 'answer', id: c.id, ok: true, value: [7] });
    sockets[0].deliver({ kind: 'answer', id: d.id, ok: true, fetch: '/answer/gone', bytes: 3 });
    await expect(plain).resolves.toEqual([{ a: 1 }]);
    // The caller that reads the address itself gets it untouched.
    await expect(raw).resolves.toMatchObject({ url: '/answer/k2', bytes: 3 });
    await expect(small).resolves.toEqual({ value: [7] });
    await expect(lost).rejects.toThrow('shell answer lost (404)');
    expect(fetched).toEqual(['/answer/k1', '/answer/gone']);
  });

  it("opens each socket with a fresh window credential that the fetches of that socket's answers carry", async () => {
    const { bridge, sockets, addresses, fetchHeaders } = setup({ '/answer/k1': '1', '/answer/k2': '2' });
    const first = bridge.invoke('get_meter_events', { id: 'a' });
    const raw = bridge.invokeAnswer('get_meter_events', { id: 'b' });
    await tick();
    const secret = secretOf(addresses[0]);
    expect(secret).toMatch(/^[0-9a-f]{64}$/);
    expect(addresses[0]).toMatch(/^ws:\/\/127\.0\.0\.1:1\/ipc\?label=main&window=[0-9a-f]{64}$/);
    const [a, b] = sockets[0].sent;
    sockets[0].deliver({ kind: 'answer', id: a.id, ok: true, fetch: '/answer/k1', bytes: 1 });
    sockets[0].deliver({ kind: 'answer', id: b.id, ok: true, fetch: '/answer/k2', bytes: 1 });
    await expect(first).resolves.toBe(1);
    await expect(raw).resolves.toEqual({ url: '/answer/k2', bytes: 1, headers: { 'X-Dusklanterns-Window': secret } });
    expect(fetchHeaders).toEqual([{ 'X-Dusklanterns-Window': secret }]);
    // A lost socket's successor is another window to the shell.
    sockets[0].drop();
    const again = bridge.invoke('get_library_rev');
    await tick();
    expect(addresses).toHaveLength(2);
    expect(secretOf(addresses[1])).toMatch(/^[0-9a-f]{64}$/);
    expect(secretOf(addresses[1])).not.toBe(secret);
    sockets[1].deliver({ kind: 'answer', id: sockets[1].sent[0].id, ok: true, value: 3 });
    await expect(again).resolves.toBe(3);
  });

  it('names the forms a caller reads and hands an answer in one to that caller only', async () => {
    const { bridge, sockets, fetched } = setup();
    const columns = bridge.invokeAnswer('get_meter_events', { id: 'a' }, ['meter-columns']);
    const plain = bridge.invoke('get_meter_events', { id: 'b' });
    await tick();
    const [a, b] = sockets[0].sent;
    expect(a).toMatchObject({ kind: 'invoke', fetch: true, forms: ['meter-columns'] });
    expect(b).not.toHaveProperty('forms');
    sockets[0].deliver({ kind: 'answer', id: a.id, ok: true, fetch: '/answer/k1', bytes: 40, form: 'meter-columns' });
    // A caller that named no form is never given its body as JSON.
    sockets[0].deliver({ kind: 'answer', id: b.id, ok: true, fetch: '/answer/k2', bytes: 40, form: 'meter-columns' });
    await expect(columns).resolves.toMatchObject({ url: '/answer/k1', bytes: 40, form: 'meter-columns' });
    await expect(plain).rejects.toThrow('meter-columns');
    expect(fetched).toEqual([]);
  });

  it('emits through the shell and turns file paths into asset URLs', async () => {
    const { bridge, sockets } = setup();
    const p = bridge.emit('replay-window:ready');
    await tick();
    expect(sockets[0].sent[0]).toMatchObject({
      cmd: 'plugin:event|emit',
      args: { event: 'replay-window:ready', payload: null },
    });
    sockets[0].deliver({ kind: 'answer', id: sockets[0].sent[0].id, ok: true, value: null });
    await p;
    expect(bridge.convertFileSrc('/videos/a b#1.mp4')).toBe('/asset/%2Fvideos%2Fa%20b%231.mp4');
  });
});

describe('the window minimised', () => {
  // A document whose visibility the test sets.
  class Page extends EventTarget {
    visibilityState: DocumentVisibilityState = 'visible';
    set(state: DocumentVisibilityState) {
      this.visibilityState = state;
      this.dispatchEvent(new Event('visibilitychange'));
    }
  }
  const windowMessages = (s: { sent: Record<string, unknown>[] }) => s.sent.filter((m) => m.kind === 'window');

  it('tells the shell when the page is hidden and shown again, once per change', async () => {
    const { bridge, sockets } = setup();
    const page = new Page();
    followVisibility(bridge, page as unknown as Document);
    await tick();
    expect(sockets).toHaveLength(0);
    page.set('hidden');
    await tick();
    page.set('hidden');
    page.set('visible');
    page.set('visible');
    expect(sockets).toHaveLength(1);
    expect(windowMessages(sockets[0])).toEqual([
      { kind: 'window', event: 'resized', minimized: true },
      { kind: 'window', event: 'resized', minimized: false },
    ]);
  });

  it('a page hidden from the start, or while its socket is new, says so on the socket', async () => {
    const { bridge, sockets } = setup();
    const page = new Page();
    page.visibilityState = 'hidden';
    followVisibility(bridge, page as unknown as Document);
    await tick();
    expect(windowMessages(sockets[0])).toEqual([{ kind: 'window', event: 'resized', minimized: true }]);
    // A new socket starts as shown at the shell's end: it is told again.
    sockets[0].drop();
    const p = bridge.invoke('get_library_rev');
    await tick();
    expect(windowMessages(sockets[1])).toEqual([{ kind: 'window', event: 'resized', minimized: true }]);
    sockets[1].deliver({ kind: 'answer', id: sockets[1].sent[1].id, ok: true, value: 1 });
    await expect(p).resolves.toBe(1);
  });
});
