// The live preview in the real page: the back end runs on a private X
// display, the page asks for the preview through the command socket and
// shows the stream in an image; the picture must paint at the preview's size
// without a policy violation. Then another program takes the preview's port:
// the start fails, the settings page says so and asks nothing of it.
//   node e2e/preview.mjs <dusklanterns binary> <output folder>
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
// The back end reads the checks' own process table and serves its preview
// on a port of its own.
import { msg, previewPort } from './backend.mjs';

const [binary, outDir = '.'] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node e2e/preview.mjs <dusklanterns binary> [output folder]');
  process.exit(2);
}
const work = mkdtempSync(join(tmpdir(), 'dl-preview-e2e-'));
mkdirSync(join(work, 'appdata', 'DuskLanterns'), { recursive: true });
mkdirSync(outDir, { recursive: true });
const WAIT = { timeout: 120_000 };

function check(cond, what) {
  if (!cond) throw new Error(`expectation failed: ${what}`);
  console.log(`ok - ${what}`);
}

// A private display of 1024x768 (the preview shrinks it to 960x720); Xvfb
// picks a free display number and writes it to fd 3 once it accepts clients.
// Without -noreset it resets whenever its last client leaves, and a client
// connecting meanwhile is refused.
const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp', '-noreset'], {
  stdio: ['ignore', 'ignore', 'inherit', 'pipe'],
});
const display = await new Promise((res, rej) => {
  let text = '';
  const timer = setTimeout(() => rej(new Error('Xvfb did not start')), 60_000);
  xvfb.stdio[3].on('data', (chunk) => {
    text += chunk;
    if (text.includes('\n')) {
      clearTimeout(timer);
      res(`:${text.trim()}`);
    }
  });
  xvfb.on('exit', (code) => rej(new Error(`Xvfb ended (${code})`)));
});

const child = spawn(binary, ['--no-window'], {
  env: { ...process.env, APPDATA: join(work, 'appdata'), DISPLAY: display },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const url = await new Promise((res, rej) => {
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

// The back end's daily log files, for a failure's report.
function printBackEndLog() {
  const logs = join(work, 'appdata', 'DuskLanterns', 'logs');
  let names = [];
  try {
    names = readdirSync(logs).filter((n) => statSync(join(logs, n)).isFile());
  } catch {
    return;
  }
  for (const name of names) {
    console.error(`--- back end log ${name}`);
    console.error(readFileSync(join(logs, name), 'utf8').split('\n').slice(-80).join('\n'));
  }
}

let browser;
let failed = false;
try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await context.addInitScript(() => localStorage.setItem('ui.onboarded', '1'));
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForSelector('.shell', WAIT);

  const invoke = (cmd) =>
    page.evaluate(
      (name) =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(`ws://${location.host}/ipc?label=main`);
          ws.onerror = () => reject(new Error('socket failed'));
          ws.onopen = () => ws.send(JSON.stringify({ kind: 'invoke', id: 1, cmd: name, args: {} }));
          ws.onmessage = (m) => {
            const message = JSON.parse(m.data);
            if (message.kind !== 'answer') return;
            ws.close();
            resolve(message);
          };
        }),
      cmd,
    );
  const answer = await invoke('start_preview');
  const address = answer.ok ? answer.value : undefined;
  check(typeof address === 'string' && new RegExp(`^http://127\\.0\\.0\\.1:${previewPort}/mjpeg/[0-9a-f]{32}$`).test(address),
    `start_preview answers the stream address on the port the check gave (${JSON.stringify(answer)})`);

  await page.evaluate((src) => {
    const img = document.createElement('img');
    img.id = 'preview-e2e';
    img.src = src;
    document.body.appendChild(img);
  }, address);
  await page.waitForFunction(() => document.getElementById('preview-e2e')?.naturalWidth > 0, null, WAIT);
  const size = await page.evaluate(() => {
    const img = document.getElementById('preview-e2e');
    return [img.naturalWidth, img.naturalHeight];
  });
  check(size[0] === 960 && size[1] === 720, `the stream paints at 960x720 (${size})`);
  await page.screenshot({ path: join(outDir, 'ui-preview.png') });
  const csp = await page.evaluate(() => window.__csp);
  check(csp.length === 0, `no content-security-policy violation ${JSON.stringify(csp)}`);

  // Another program takes the port once the preview has let it go.
  check((await invoke('stop_preview')).ok, 'stop_preview answers');
  const offered = [];
  const squatter = createServer((socket) => {
    offered.push('a connection');
    socket.once('data', (d) => offered.push(String(d).split('\r\n')[0]));
    socket.on('error', () => {});
  });
  await new Promise((res, rej) => {
    squatter.once('error', rej);
    squatter.listen(previewPort, '127.0.0.1', res);
  });
  try {
    const refused = await invoke('start_preview');
    check(!refused.ok && JSON.stringify(refused.error).includes(`cannot listen on 127.0.0.1:${previewPort}: Address already in use`),
      `start_preview fails naming the port it could not take (${JSON.stringify(refused)})`);
    await page.evaluate(() => document.getElementById('preview-e2e')?.remove());
    await page.click('[data-nav="settings"]');
    await page.click('[data-nav-section="video"]');
    await page.waitForSelector('[data-settings="video"]', WAIT);
    await page.waitForSelector('.toast[data-toast="error"]', WAIT);
    const toast = ((await page.textContent('.toast[data-toast="error"]')) ?? '').trim();
    check(toast === msg('en', 'settings.video.previewFailed'), `the settings page says the preview could not start ("${toast}")`);
    check(!(await page.isVisible('[data-part="preview"] img')), 'the settings page shows no picture');
    // The panel says the failure and its reason instead of waiting for a picture.
    await page.waitForSelector('[data-part="preview-failed"]', WAIT);
    const panel = ((await page.textContent('[data-part="preview"]')) ?? '').replace(/\s+/g, ' ');
    check(panel.includes(msg('en', 'settings.video.previewFailed')) && panel.includes(`cannot listen on 127.0.0.1:${previewPort}`),
      `the preview panel says why there is no picture ("${panel}")`);
    check(!panel.includes(msg('en', 'settings.preview.starting')) && !(await page.isVisible('[data-part="preview"] .spinner')),
      'the preview panel no longer says it is starting');
    // A stop and a second try reach the port neither.
    await invoke('stop_preview');
    check(!(await invoke('start_preview')).ok, 'a second start fails as well');
    check(offered.length === 0, `nothing asked the program on the port (${JSON.stringify(offered)})`);
    await page.screenshot({ path: join(outDir, 'ui-preview-port-taken.png') });
  } finally {
    await new Promise((r) => squatter.close(r));
  }
  console.log('preview e2e passed');
} catch (e) {
  failed = true;
  console.error(`preview e2e failed: ${e.message}`);
  printBackEndLog();
} finally {
  await browser?.close();
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  xvfb.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
