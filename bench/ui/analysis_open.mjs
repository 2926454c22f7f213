// Opening the analysis of a big pull in headless Chromium, on the page's own
// clock: from the click that opens it to the meters painted, split into its
// steps, with the page's heap after opening. Beside it, in the same run, the
// peer: the same answer received by a blank page over the command socket and
// read with JSON.parse (the way answers travelled before), with its heap.
//
//   node bench/ui/analysis_open.mjs <dusklanterns> <dlctl> [rows ...]
//
// Rows default to 200000 and 2000000 (goals: under 0.5 s and under 3 s).
// Each pull is opened twice: first with the back end's rows not yet read
// (its query included), then again (answered from its memo). The page takes
// the rows in the back end's column form; the peer takes their JSON text.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const uiDir = resolve(import.meta.dirname, '../../ui');
const require = createRequire(join(uiDir, 'package.json'));
const { chromium } = require('playwright-core');
const { build } = await import(pathToFileURL(require.resolve('vite')).href);
const { startBackEnd, stopProcess } = await import(pathToFileURL(join(uiDir, 'e2e/backend.mjs')).href);
const { framedPull } = await import(pathToFileURL(join(uiDir, 'e2e/pull_files.mjs')).href);

const [binary, dlctl, ...counts] = process.argv.slice(2);
if (!binary || !dlctl) {
  console.error('usage: node bench/ui/analysis_open.mjs <dusklanterns> <dlctl> [rows ...]');
  process.exit(2);
}
const sizes = (counts.length ? counts : ['200000', '2000000']).map(Number);
const logsDir = process.env.DL_COMBAT_LOGS ?? '/work/shared/data/combat-logs';
const LOG = 'torghast-20210103-001_Full.txt.gz';
if (!existsSync(join(logsDir, LOG))) {
  console.log(`skip - no shared logs at ${logsDir}`);
  process.exit(0);
}

const work = mkdtempSync(join(tmpdir(), 'dl-bench-open-'));
const appData = join(work, 'appdata');
const recordings = join(work, 'recordings');
const uiDist = join(work, 'ui');
mkdirSync(join(appData, 'DuskLanterns'), { recursive: true });
mkdirSync(recordings, { recursive: true });
writeFileSync(join(appData, 'DuskLanterns', 'config.toml'), `recordings_dir = ${JSON.stringify(recordings)}\n`);
const env = { ...process.env, APPDATA: appData, DL_LOCAL_OVERRIDES: '1' };
// The log gives about this many meter rows for each copy of its damage lines.
const ROWS_PER_COPY = 1835;
for (const n of sizes) framedPull({ logsDir, log: LOG, recordings, id: `pull-${n}`, repeat: Math.max(1, Math.ceil(n / ROWS_PER_COPY)), dlctl, env });

await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true, minify: !process.env.DL_BENCH_PROFILE } });
const backEnd = startBackEnd(binary, { APPDATA: appData, DL_UI_DIR: uiDist, NO_COLOR: '1', DL_LOCAL_OVERRIDES: '1' });
const ms = (x) => (Number.isFinite(x) ? `${Math.round(x)} ms` : '?');
const mb = (x) => `${(x / 1e6).toFixed(0)} MB`;
let browser;

// The page's heap after a full collection.
async function heapOf(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return usedSize;
}

// One command over a socket of its own, without taking large answers by
// fetch: resolves to its value's length and the page's times.
function socketRead(page, id) {
  return page.evaluate(
    (id) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ipc?label=replay`);
        let sent = 0;
        ws.onerror = () => reject(new Error('socket failed'));
        ws.onopen = () => {
          sent = performance.now();
          ws.send(JSON.stringify({ kind: 'invoke', id: 1, cmd: 'get_meter_events', args: { id } }));
        };
        ws.onmessage = (m) => {
          const received = performance.now();
          const answer = JSON.parse(m.data);
          const parsed = performance.now();
          if (answer.kind !== 'answer') return;
          ws.close();
          window.__held = answer.value;
          resolve({ rows: answer.ok ? answer.value.length : -1, bytes: m.data.length, transfer: received - sent, parse: parsed - received });
        };
      }),
    id,
  );
}

try {
  const url = await backEnd.url;
  const base = new URL(url).origin;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', ...(process.env.DL_BENCH_JSFLAGS ? [`--js-flags=${process.env.DL_BENCH_JSFLAGS}`] : [])] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1400, height: 900 } });
  // The session cookie comes with the main window's first load.
  const main = await context.newPage();
  await main.goto(url);
  await main.waitForSelector('.shell', { timeout: 60_000 });
  for (const n of sizes) {
    const id = `pull-${n}`;
    const built = await main.evaluate(
      (id) =>
        new Promise((resolve) => {
          const ws = new WebSocket(`ws://${location.host}/ipc?label=replay`);
          ws.onopen = () => ws.send(JSON.stringify({ kind: 'invoke', id: 1, cmd: 'analysis_export', args: { id } }));
          ws.onmessage = (m) => {
            const a = JSON.parse(m.data);
            if (a.kind === 'answer') resolve(a.ok);
          };
        }),
      id,
    );
    if (!built) throw new Error(`no package for ${id}`);
    for (const round of ['first open', 'second open']) {
      const page = await context.newPage();
      if (process.env.DL_BENCH_PROFILE) page.on('console', (m) => console.log(`        page: ${m.text()}`));
      await page.addInitScript(() => {
        const at = (window.__open = {});
        const send = WebSocket.prototype.send;
        WebSocket.prototype.send = function (data) {
          if (at.sent === undefined && typeof data === 'string' && data.includes('"cmd":"get_meter_events"')) at.sent = performance.now();
          return send.call(this, data);
        };
        document.addEventListener('click', () => (at.click ??= performance.now()), true);
        document.addEventListener('DOMContentLoaded', () => {
          const seen = new MutationObserver(() => {
            if (!document.querySelector('[data-part="player-table"] [data-part="row"]')) return;
            seen.disconnect();
            at.rows = performance.now();
            requestAnimationFrame(() => requestAnimationFrame(() => (at.painted = performance.now())));
          });
          seen.observe(document.body, { childList: true, subtree: true });
        });
      });
      await page.goto(`${base}/e2e/harness.html?page=analysis&id=${id}&lang=en&click`);
      await page.waitForSelector('[data-action="open-analysis"]:not([disabled])', { timeout: 300_000 });
      // DL_BENCH_PROFILE=1: the page thread's functions by their own time.
      const profiler = process.env.DL_BENCH_PROFILE ? await page.context().newCDPSession(page) : null;
      if (profiler) {
        await profiler.send('Profiler.enable');
        await profiler.send('Profiler.setSamplingInterval', { interval: 200 });
        await profiler.send('Profiler.start');
      }
      await page.click('[data-action="open-analysis"]');
      await page.waitForSelector('[data-part="player-table"] [data-part="row"]', { timeout: 600_000 });
      await page.waitForFunction(() => window.__open.painted !== undefined, null, { timeout: 60_000 });
      if (profiler) {
        const { profile } = await profiler.send('Profiler.stop');
        const self = new Map();
        const dt = new Map();
        profile.samples.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0)));
        for (const node of profile.nodes) {
          const f = node.callFrame;
          const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
          self.set(key, (self.get(key) ?? 0) + (dt.get(node.id) ?? 0) / 1000);
        }
        console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `        ${v.toFixed(0)} ms ${k}`).join('\n'));
        await profiler.detach();
      }
      const at = await page.evaluate(() => {
        const marks = Object.fromEntries(performance.getEntriesByType('mark').map((m) => [m.name, m.startTime]));
        const reading = performance.getEntriesByName('meter:reading')[0]?.duration;
        return { ...window.__open, ...marks, reading };
      });
      const heap = await heapOf(page);
      const fetched = at['meter:first-byte'] !== undefined;
      const form = at['meter:columns'] !== undefined ? 'in columns' : 'as JSON text';
      console.log(`bench - ${n} rows, ${round}: click to meters painted ${ms(at.painted - at.click)} (goal ${n <= 200000 ? 'under 500 ms' : 'under 3000 ms'}), page heap after opening ${mb(heap)}`);
      console.log(
        `        click to request ${ms(at.sent - at.click)}, back-end query and answer writing ${ms(at['meter:answer'] - at.sent)}, ` +
          (fetched
            ? `to first byte ${ms(at['meter:first-byte'] - at['meter:answer'])}, transfer with parse (${form}) ${ms(at['meter:received'] - at['meter:first-byte'])}, parse after last byte ${ms(at['meter:parsed'] - at['meter:received'])}, the worker's own reading time ${ms(at.reading)}, `
            : 'on the socket (small answer), ') +
          `rows made ${ms(at['meter:rows'] - (fetched ? at['meter:parsed'] : at['meter:answer']))}, store and first render ${ms(at.rows - at['meter:rows'])}, to the next frame ${ms(at.painted - at.rows)}`,
      );
      await page.close();
    }
    // The peer: a blank page of the shell's origin (its "not found" text),
    // the answer over the socket.
    const blank = await context.newPage();
    await blank.goto(`${base}/no-such-page`);
    const got = await socketRead(blank, id);
    const peerHeap = await heapOf(blank);
    console.log(
      `peer  - ${n} rows (${got.rows} rows, ${mb(got.bytes)} of JSON), blank page over the command socket: request to answer received ${ms(got.transfer)}, JSON.parse ${ms(got.parse)}, ` +
        `together ${ms(got.transfer + got.parse)}; page heap holding the parsed rows ${mb(peerHeap)}`,
    );
    await blank.close();
  }
} finally {
  await browser?.close();
  await stopProcess(backEnd.child);
  rmSync(work, { recursive: true, force: true });
}
