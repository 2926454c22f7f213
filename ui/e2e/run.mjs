// End-to-end check of the interface against the real back end on loopback:
//   node e2e/run.mjs <dusklanterns binary> <output folder>
// Starts the program with a temporary APPDATA, drives headless Chromium
// (Debian's /usr/bin/chromium) through playwright-core, and fails on the
// first broken expectation. Prints the time from process start to the main
// page's first paint, and saves a screenshot of the main page.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const [binary, outDir = '.'] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node e2e/run.mjs <dusklanterns binary> [output folder]');
  process.exit(2);
}
const uiDir = resolve(import.meta.dirname, '..');
const appData = mkdtempSync(join(tmpdir(), 'dl-ui-e2e-'));
mkdirSync(outDir, { recursive: true });

function check(cond, what) {
  if (!cond) throw new Error(`expectation failed: ${what}`);
  console.log(`ok - ${what}`);
}

function startBackEnd() {
  const started = Date.now();
  const child = spawn(binary, ['--no-window'], {
    env: { ...process.env, APPDATA: appData, DL_UI_DIR: join(uiDir, 'dist') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = new Promise((res, rej) => {
    let out = '';
    const timer = setTimeout(() => rej(new Error('no main window address within 20 s')), 20_000);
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
  return { child, started, url };
}

const { child, started, url: urlPromise } = startBackEnd();
let browser;
try {
  const url = await urlPromise;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox'],
  });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const violations = [];
  page.on('console', (m) => {
    if (/Content[- ]Security[- ]Policy/i.test(m.text())) violations.push(m.text());
  });
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });

  await page.goto(url);
  await page.waitForSelector('.shell');
  const paint = await page.evaluate(() => {
    const fp = performance.getEntriesByName('first-paint')[0] ?? performance.getEntriesByName('first-contentful-paint')[0];
    return fp ? performance.timeOrigin + fp.startTime : null;
  });
  check(paint !== null, 'the main page paints');
  console.log(`bench - process start to first paint: ${Math.round(paint - started)} ms`);

  // First start: the wizard covers the window until it is finished.
  check(await page.isVisible('.wizard'), 'a first start shows the set-up wizard');
  await page.click('[data-action="finish-onboarding"]');
  await page.waitForSelector('.wizard', { state: 'detached', timeout: 5000 });
  check(true, 'finishing the wizard uncovers the window');
  check(
    (await page.textContent('.view')).includes('No recording selected'),
    'the library view shows its empty state in English',
  );

  // Command round trip over the window's socket, with the protocol the bridge speaks.
  const roundTrip = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ipc?label=main`);
        const answers = {};
        ws.onerror = () => reject(new Error('socket failed'));
        ws.onopen = () => {
          ws.send(JSON.stringify({ kind: 'invoke', id: 1, cmd: 'plugin:app|version', args: {} }));
          ws.send(JSON.stringify({ kind: 'invoke', id: 2, cmd: 'views_list', args: {} }));
        };
        ws.onmessage = (m) => {
          const msg = JSON.parse(m.data);
          if (msg.kind !== 'answer') return;
          answers[msg.id] = msg;
          if (answers[1] && answers[2]) {
            ws.close();
            resolve(answers);
          }
        };
      }),
  );
  check(roundTrip[1].ok && roundTrip[1].value === '0.1.25', 'plugin:app|version answers the version');
  check(roundTrip[2].ok && Array.isArray(roundTrip[2].value), `views_list answers a list ${JSON.stringify(roundTrip[2])}`);

  // An event sent through the back end reaches the page's bridge and the frame's handler.
  await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/ipc?label=replay`);
        ws.onerror = () => reject(new Error('socket failed'));
        ws.onopen = () =>
          ws.send(
            JSON.stringify({
              kind: 'invoke',
              id: 1,
              cmd: 'plugin:event|emit',
              args: { event: 'app-panic', payload: 'e2e panic' },
            }),
          );
        ws.onmessage = (m) => {
          if (JSON.parse(m.data).kind === 'answer') {
            ws.close();
            resolve(null);
          }
        };
      }),
  );
  await page.waitForSelector('.banner.fatal', { timeout: 5000 });
  check(
    (await page.textContent('.banner.fatal')).includes('Background task crashed'),
    'the app-panic event shows the crash banner',
  );

  // Switching the language changes the texts at once.
  await page.click('[data-nav="settings"]');
  await page.selectOption('[data-field="language"]', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  await page.waitForFunction(() => document.querySelector('[data-nav="settings"]')?.textContent?.includes('Einstellungen'));
  check((await page.textContent('[data-nav="settings"]')).includes('Einstellungen'), 'German texts after switching to de');
  await page.selectOption('[data-field="language"]', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  check((await page.textContent('[data-nav="settings"]')).includes('Settings'), 'English texts after switching back');
  await page.click('[data-nav="settings"]');
  await page.click('.view .btn:last-child');

  const shot = join(outDir, 'ui-main.png');
  await page.screenshot({ path: shot });
  console.log(`screenshot - ${shot}`);

  const pageViolations = await page.evaluate(() => window.__csp);
  check(violations.length === 0 && pageViolations.length === 0, `no content-security-policy violation ${JSON.stringify([...violations, ...pageViolations])}`);
  console.log('e2e passed');
} catch (e) {
  console.error(`e2e failed: ${e.message}`);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  child.kill('SIGTERM');
  await new Promise((r) => {
    if (child.exitCode !== null) r(null);
    else child.on('exit', r);
    setTimeout(r, 5000);
  });
  rmSync(appData, { recursive: true, force: true });
}
