// Start-up shared by the end-to-end checks: the back end on a temporary data
// folder, the fake service program, the catalogues' texts, expectations, and
// the page watch that collects console errors and policy violations.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

// The checks' own process table: a folder laid out like /proc that every
// program they start reads instead of /proc (DL_PROC_ROOT), empty but for the
// processes a check links in, so that a game running on the machine changes
// nothing.
export const processTable = mkdtempSync(join(tmpdir(), 'dl-e2e-proc-'));
process.env.DL_PROC_ROOT = processTable;
process.on('exit', () => rmSync(processTable, { recursive: true, force: true }));
// Shows the real process `pid` to the programs started.
export function showProcess(pid) {
  symlinkSync(`/proc/${pid}`, join(processTable, String(pid)));
}

// The live preview's port of the programs the checks start (DL_PREVIEW_PORT):
// a free one of their own instead of the fixed one, so that another program
// on the machine (another DuskLanterns among them) serving its preview there
// changes nothing. Drawn below the kernel's range of ports it hands out by
// itself, so that no program's own ephemeral port lands on it meanwhile.
function portIsFree(port) {
  return new Promise((res) => {
    const probe = createServer();
    probe.once('error', () => res(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => res(true)));
  });
}
async function ownPreviewPort() {
  let low = 32768;
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low;
  } catch {
    // not Linux's table: the usual range
  }
  const first = low > 12000 ? 10000 : 1025;
  const last = low > 12000 ? low - 1 : 9787;
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = first + Math.floor(Math.random() * (last - first + 1));
    if (port !== 9788 && (await portIsFree(port))) return port;
  }
  throw new Error(`no free port for the live preview between ${first} and ${last}`);
}
export const previewPort = await ownPreviewPort();
process.env.DL_PREVIEW_PORT = String(previewPort);

export const uiDir = resolve(import.meta.dirname, '..');

// The shared real combat logs: DL_COMBAT_LOGS, else shared/data/combat-logs
// beside the checkout. Without the named files a check ends: passed on a
// developer's machine, failed under CI=true, naming what it looked for.
export const realLogsDir = process.env.DL_COMBAT_LOGS || resolve(uiDir, '..', '..', 'shared', 'data', 'combat-logs');
export function requireRealLogs(files) {
  const missing = files.map((f) => join(realLogsDir, f)).filter((path) => !existsSync(path));
  if (missing.length === 0) return realLogsDir;
  if (process.env.CI === 'true') {
    console.error(`no shared real logs at ${missing.join(', ')}`);
    process.exit(1);
  }
  console.log(`skip - no shared real logs at ${missing.join(', ')}`);
  process.exit(0);
}
// Generous: only a hang reaches these.
export const WAIT = { timeout: 60_000 };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A reader of the library database as sqlite3 sees it; '' while it is busy or absent.
export function libraryReader(db) {
  return (query) => {
    try {
      return execFileSync('sqlite3', ['-readonly', '-cmd', '.timeout 20000', db, query], { encoding: 'utf8' }).trim();
    } catch {
      return '';
    }
  };
}

// Polls `answer` (which may be async) until it gives something truthy, or
// fails after `seconds`.
export async function until(what, answer, seconds) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const got = await answer();
    if (got) return got;
    if (Date.now() > end) throw new Error(`waited ${seconds} s for ${what}`);
    await sleep(250);
  }
}

// Polls `answer` (which may be async) until it gives something truthy or
// `seconds` passed; gives its last answer. For waits a check follows, which
// says what did not come.
export async function settled(answer, seconds = 60) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const got = await answer();
    if (got || Date.now() > end) return got;
    await sleep(250);
  }
}

const catalogues = {
  en: JSON.parse(readFileSync(join(uiDir, 'src/i18n/locales/en.json'), 'utf8')),
  de: JSON.parse(readFileSync(join(uiDir, 'src/i18n/locales/de.json'), 'utf8')),
};
// A catalogue text with its named arguments; the first plural form (or the
// one of `plural` when given).
export function msg(lang, key, args = {}, plural = 0) {
  const text = key.split('.').reduce((o, k) => o?.[k], catalogues[lang]);
  if (typeof text !== 'string') throw new Error(`no message ${key}`);
  const forms = text.split(' | ');
  return forms[Math.min(plural, forms.length - 1)]
    .replace(/\{(\w+)\}/g, (_, n) => String(args[n] ?? `{${n}}`))
    .replace(/\{'([^']*)'\}/g, '$1');
}

export function check(cond, what) {
  if (!cond) throw new Error(`expectation failed: ${what}`);
  console.log(`ok - ${what}`);
}

// The program with --no-window; `url` resolves to the main window's address.
export function startBackEnd(binary, env) {
  const child = spawn(binary, ['--no-window'], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  const url = new Promise((res, rej) => {
    let out = '';
    const timer = setTimeout(() => rej(new Error('no main window address within 60 s')), 60_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/main window: (\S+)/);
      if (m) {
        clearTimeout(timer);
        res(m[1]);
      }
    });
    child.on('exit', (code) => rej(new Error(`back end ended early (${code})`)));
  });
  return { child, url };
}

// Ends `child` and resolves once it has ended: SIGTERM, and SIGKILL when it
// is still there after a time only a hang takes (finishing a recording on a
// loaded machine takes a while).
export async function stopProcess(child) {
  child.removeAllListeners('exit');
  const ended = new Promise((r) => {
    if (child.exitCode !== null || child.signalCode !== null) r(null);
    else child.on('exit', r);
  });
  child.kill('SIGTERM');
  const hang = setTimeout(() => child.kill('SIGKILL'), 120_000);
  await ended;
  clearTimeout(hang);
}

// The fake service program (tests/support/fake_service_server): `origin` and
// `ca` once it runs; `send` hands it one command and resolves when it is done
// (to the value of an answer "json VALUE").
export async function startFakeService(program) {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const head = {};
  const ready = new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error('the fake service did not start within 60 s')), 60_000);
    lines.on('line', (line) => {
      const m = line.match(/^(origin|ca) (.*)$/);
      if (m && !(m[1] in head)) {
        head[m[1]] = m[2];
        if (head.origin && head.ca) {
          clearTimeout(timer);
          res();
        }
        return;
      }
      waiting.shift()?.(line);
    });
    child.on('exit', (code) => rej(new Error(`the fake service ended early (${code})`)));
  });
  await ready;
  const send = (command) =>
    new Promise((res, rej) => {
      waiting.push((line) => {
        if (line === 'ok') res();
        else if (line.startsWith('json ')) res(JSON.parse(line.slice(5)));
        else rej(new Error(`fake service: ${line}`));
      });
      child.stdin.write(`${JSON.stringify(command)}\n`);
    });
  const stop = async () => {
    child.stdin.end();
    await stopProcess(child);
  };
  return { origin: head.origin, ca: head.ca, send, stop };
}

// Collects console errors (but those `expected` allows: patterns or tests of
// the text), page errors, failed responses and policy violations of `page`
// into `problems`.
export function watchPage(page, name, problems, expected = []) {
  page.on('console', (m) => {
    if (/Content[- ]Security[- ]Policy/i.test(m.text())) problems.push(`${name}: ${m.text()}`);
    else if (m.type() === 'error' && !expected.some((r) => (typeof r === 'function' ? r(m.text()) : r.test(m.text())))) {
      problems.push(`${name}: ${m.text()}`);
    }
  });
  page.on('pageerror', (e) => problems.push(`${name}: ${e.message}`));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${name}: ${r.status()} ${r.url()}`);
  });
}

// The pages keep trying the product's realtime host, which a test machine
// cannot reach: those failed connections are no fault of the page.
export const realtimeUnreachable = (text) =>
  /WebSocket connection to 'wss:\/\/dusklanterns\.app\/app\/[^']*' failed/.test(text);

// The interface language set on the settings page, as a user sets it, and saved.
export async function setPageLanguage(page, lang) {
  await page.click('[data-nav="settings"]');
  await page.waitForSelector('[data-field="language"] .select', WAIT);
  if ((await page.evaluate(() => document.documentElement.lang)) !== lang) {
    await page.click('[data-field="language"] .select');
    await page.click(`.select-list li:has-text("${lang === 'de' ? 'Deutsch' : 'English'}")`);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang, WAIT);
    await page.click('[data-action="save"]');
    await page.waitForSelector('[data-part="saved"]', WAIT);
  }
  const settings = msg(lang, 'common.settings');
  await page.waitForFunction((t) => document.querySelector('[data-nav="settings"]')?.textContent?.includes(t), settings, WAIT);
  await page.click('[data-action="settings-back"]');
}

// One command over a socket of its own, answered as the shell sent it.
export function invoke(page, cmd, args = {}) {
  return page.evaluate(
    ({ cmd, args }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ipc?label=replay`);
        ws.onerror = () => reject(new Error('socket failed'));
        ws.onopen = () => ws.send(JSON.stringify({ kind: 'invoke', id: 1, cmd, args }));
        ws.onmessage = (m) => {
          const answer = JSON.parse(m.data);
          if (answer.kind !== 'answer') return;
          ws.close();
          resolve(answer);
        };
      }),
    { cmd, args },
  );
}

// Switches the main window to `lang` on the settings page and saves, then
// goes back to where it was.
export async function setLanguage(page, lang) {
  await page.click('[data-nav="settings"]');
  await page.click('.settings-nav [data-nav-section="general"]');
  await page.waitForSelector('[data-field="language"] .select', WAIT);
  if ((await page.evaluate(() => document.documentElement.lang)) !== lang) {
    await page.click('[data-field="language"] .select');
    await page.click(`.select-list li:has-text("${lang === 'de' ? 'Deutsch' : 'English'}")`);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang, WAIT);
    await page.click('[data-action="save"]');
    await page.waitForSelector('[data-part="saved"]', WAIT);
  }
  await page.click('[data-action="settings-back"]');
}
