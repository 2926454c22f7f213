// Fetches a large answer and hands its pieces, as they arrive, to the port it
// is given (moved, not copied), so that the reading worker's thread only
// reads while this one waits on the network. Posts {piece} for every piece,
// then {end, first} (the time of the first byte), or {error}.
const now = () => performance.timeOrigin + performance.now();

self.onmessage = async (e: MessageEvent<{ url: string; headers?: Record<string, string>; port: MessagePort }>) => {
  const { url, headers, port } = e.data;
  try {
    const res = await fetch(url, { cache: 'no-store', credentials: 'same-origin', headers: headers ?? {} });
    if (!res.ok || !res.body) throw new Error(`shell answer lost (${res.status})`);
    const stream = res.body.getReader();
    let first: number | undefined;
    for (;;) {
      const { done, value } = await stream.read();
      if (done) break;
      first ??= now();
      port.postMessage({ piece: value }, [value.buffer]);
    }
    port.postMessage({ end: true, first });
  } catch (x) {
    port.postMessage({ error: String(x) });
  }
};
