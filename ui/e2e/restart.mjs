// Two starts on one data folder, in both interface languages: the page comes
// back on the same address, so what it keeps in its local storage (the
// set-up wizard's "done" among it) survives the restart; and a game folder
// typed in the wizard is taken as its log folder.
//   node e2e/restart.mjs <dusklanterns binary> [output folder]
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { check, msg, realtimeUnreachable, startBackEnd, stopProcess, uiDir, WAIT, watchPage } from './backend.mjs';
import { text, toStep, typeFolder } from './wizard_steps.mjs';

const [binary, outDir = '.'] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node e2e/restart.mjs <dusklanterns binary> [output folder]');
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });
const problems = [];
let browser;
let backEnd;
const works = [];
try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  for (const lang of ['en', 'de']) {
    const work = mkdtempSync(join(tmpdir(), `dl-ui-restart-${lang}-`));
    works.push(work);
    const appData = join(work, 'appdata');
    const home = join(work, 'home');
    const game = join(work, 'World of Warcraft', '_retail_');
    const videos = join(work, 'Videos');
    for (const d of [join(appData, 'DuskLanterns'), home, join(game, 'Logs'), videos]) mkdirSync(d, { recursive: true });
    const env = {
      APPDATA: appData,
      HOME: home,
      DL_UI_DIR: join(uiDir, 'dist'),
      DISPLAY: '',
      WAYLAND_DISPLAY: '',
      DBUS_SESSION_BUS_ADDRESS: '',
      NO_COLOR: '1',
    };
    // One browser profile for both starts, as the window's own profile is.
    const context = await browser.newContext({ locale: lang === 'de' ? 'de-DE' : 'en-US', viewport: { width: 1280, height: 820 } });
    const page = await context.newPage();
    // Between the two starts the open page knocks on the stopped back end's
    // channel, and may reach the second start on the same port before it is
    // reloaded, which refuses its old credentials: both are the restart itself.
    const channelAway = (t) =>
      /WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/ipc\?[^']*' failed: .*(ERR_CONNECTION_REFUSED|Unexpected response code: 403)/.test(t);
    watchPage(page, `${lang} first start`, problems, [realtimeUnreachable, channelAway]);

    backEnd = startBackEnd(binary, env);
    const first = new URL(await backEnd.url);
    await page.goto(first.href);
    await page.waitForSelector('[data-part="wizard"]', WAIT);
    await page.click(`[data-lang="${lang}"]`);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang, WAIT);
    await toStep(page, 2);
    check((await typeFolder(page, 'log', game)) === null, `${lang}: the typed game folder is taken`);
    const installs = await page.$$eval('[data-part="install"] code', (codes) => codes.map((c) => c.textContent?.trim()));
    check(installs.length === 1 && installs[0] === join(game, 'Logs'), `${lang}: the install is its Logs folder (${installs.join(', ')})`);
    await toStep(page, 4);
    check((await typeFolder(page, 'dir', videos)) === null, `${lang}: the typed recordings folder is taken`);
    await toStep(page, 8);
    check((await text(page, '[data-step="done"] h2')) === msg(lang, 'onboarding.s5.title'), `${lang}: the wizard ends on "${msg(lang, 'onboarding.s5.title')}"`);
    await page.click('[data-action="wizard-open"]');
    await page.waitForSelector('[data-part="wizard"]', { state: 'detached', ...WAIT });
    check((await page.evaluate(() => localStorage.getItem('ui.onboarded'))) === '1', `${lang}: the wizard's "done" is kept`);
    await page.screenshot({ path: join(outDir, `ui-restart-${lang}-first.png`) });
    await stopProcess(backEnd.child);
    backEnd = null;

    backEnd = startBackEnd(binary, env);
    const second = new URL(await backEnd.url);
    check(second.port === first.port, `${lang}: the second start serves the page on the same port (${first.port})`);
    await page.goto(second.href);
    await page.waitForSelector('[data-nav="settings"]', WAIT);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang, WAIT);
    check(!(await page.isVisible('[data-part="wizard"]')), `${lang}: the wizard does not come back after the restart`);
    check((await page.evaluate(() => localStorage.getItem('ui.onboarded'))) === '1', `${lang}: the page's local storage survived the restart`);
    await page.screenshot({ path: join(outDir, `ui-restart-${lang}-second.png`) });
    await stopProcess(backEnd.child);
    backEnd = null;
    await context.close();
  }
  check(problems.length === 0, `no console errors, failed requests or policy violations${problems.length ? `:\n${problems.join('\n')}` : ''}`);
} finally {
  if (browser) await browser.close();
  if (backEnd) await stopProcess(backEnd.child);
  for (const work of works) rmSync(work, { recursive: true, force: true });
}
