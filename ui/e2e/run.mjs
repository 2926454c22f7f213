// End-to-end check of the interface against the real back end on loopback:
//   node e2e/run.mjs <dusklanterns binary> <output folder>
// Builds the pages together with a page of the shared widgets into a
// temporary folder, starts the program on it with a temporary APPDATA (its
// settings name a recordings folder with a known size and a storage cap),
// drives headless Chromium (Debian's /usr/bin/chromium) through
// playwright-core, and fails on the first broken expectation. Every dialog,
// the status popover with its storage gauge, the help page and the widgets
// are checked in English and in German, with a screenshot of each in the
// output folder. No console error and no policy violation may occur.
import { spawn } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, ftruncateSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { realtimeUnreachable, invoke, setPageLanguage as setLanguage } from './backend.mjs';
import { build } from 'vite';
import {
  benchPullList,
  checkLibraryView,
  checkPlayer,
  checkRealLibrary,
  checkUnavailableLibrary,
  deletedFileAsset,
  libraryAnswers,
  prepareNight,
  recordVideo,
} from './library.mjs';

const [binary, outDir = '.'] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node e2e/run.mjs <dusklanterns binary> [output folder]');
  process.exit(2);
}
const uiDir = resolve(import.meta.dirname, '..');
const dlctl = process.env.DL_DLCTL ?? resolve(dirname(binary), '../tools/dlctl/dlctl');
const work = mkdtempSync(join(tmpdir(), 'dl-ui-e2e-'));
const appData = join(work, 'appdata');
const uiDist = join(work, 'ui');
const recordings = join(work, 'recordings');
mkdirSync(outDir, { recursive: true });

// Generous: only a hang reaches these.
const WAIT = { timeout: 60_000 };
const RECORDING_BYTES = 300_000_000;
const CAP_GB = 1;

const catalogues = {
  en: JSON.parse(readFileSync(join(uiDir, 'src/i18n/locales/en.json'), 'utf8')),
  de: JSON.parse(readFileSync(join(uiDir, 'src/i18n/locales/de.json'), 'utf8')),
};
// A catalogue text with its named arguments; the first plural form.
function msg(lang, key, args = {}) {
  const text = key.split('.').reduce((o, k) => o?.[k], catalogues[lang]);
  if (typeof text !== 'string') throw new Error(`no message ${key}`);
  return text
    .split(' | ')[0]
    .replace(/\{(\w+)\}/g, (_, n) => String(args[n] ?? `{${n}}`))
    .replace(/\{'([^']*)'\}/g, '$1');
}

function check(cond, what) {
  if (!cond) throw new Error(`expectation failed: ${what}`);
  console.log(`ok - ${what}`);
}

// The recordings folder holds one recording file of a known (sparse) size.
function prepareAppData() {
  mkdirSync(join(appData, 'DuskLanterns'), { recursive: true });
  mkdirSync(join(recordings, 'raid'), { recursive: true });
  const fd = openSync(join(recordings, 'raid', 'recording_e2e.mp4'), 'w');
  ftruncateSync(fd, RECORDING_BYTES);
  closeSync(fd);
  writeFileSync(join(recordings, 'notes.txt'), 'not counted');
  writeFileSync(
    join(appData, 'DuskLanterns', 'config.toml'),
    `recordings_dir = ${JSON.stringify(recordings)}\n\n[recorder]\nstorage_cap_gb = ${CAP_GB}\n# the machine's free space is not what this run checks\nmin_free_gb = 0\n`,
  );
}

function startBackEnd(dataFolder = appData) {
  const started = Date.now();
  const child = spawn(binary, ['--no-window'], {
    env: { ...process.env, APPDATA: dataFolder, DL_UI_DIR: uiDist },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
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
  return { child, started, url };
}


const text = async (page, selector) => ((await page.textContent(selector)) ?? '').trim();
async function waitText(page, selector, wanted) {
  await page.waitForFunction(
    ({ selector, wanted }) => document.querySelector(selector)?.textContent?.includes(wanted),
    { selector, wanted },
    WAIT,
  );
}
async function shot(page, name) {
  const path = join(outDir, `ui-${name}.png`);
  await page.screenshot({ path });
  console.log(`screenshot - ${path}`);
}

// The rail's local text as the interface writes it, from get_storage_usage.
function railLocalText(usage) {
  const bytes = usage.used_bytes;
  const one = (v) => {
    const s = (Math.round(v * 10) / 10).toFixed(1);
    return s.endsWith('.0') ? s.slice(0, -2) : s;
  };
  const used =
    bytes >= 1e9 ? `${one(bytes / 1e9)} GB` : bytes >= 1e6 ? `${one(bytes / 1e6)} MB` : bytes >= 1e3 ? `${Math.round(bytes / 1e3)} KB` : `${bytes} B`;
  if (!(usage.cap_gb > 0)) return { rail: used, card: used };
  return { rail: `${used.endsWith(' GB') ? used.slice(0, -3) : used} / ${usage.cap_gb} GB`, card: `${used} / ${usage.cap_gb} GB` };
}


async function checkDiagnosis(page, lang, healthImplemented) {
  await page.click('.rail [data-action="open-diagnosis"]');
  await page.waitForSelector('.diagnose', WAIT);
  if (healthImplemented) {
    await page.waitForFunction(
      (checking) => document.querySelector('.diagnose [data-part="head"]')?.textContent !== checking,
      msg(lang, 'diagnose.head.checking'),
      WAIT,
    );
    check((await page.$$('.diagnose [data-check]')).length >= 7, `${lang}: the diagnosis lists its checks`);
  } else {
    await page.waitForSelector('.diagnose [data-part="error"]', WAIT);
    const error = await text(page, '.diagnose [data-part="error"]');
    check(
      error === msg(lang, 'diagnose.loadError', { msg: 'backend: not implemented: recording_health' }),
      `${lang}: the diagnosis shows the back end's failure, not made-up checks (${error})`,
    );
    check((await text(page, '.diagnose [data-part="head"]')) === msg(lang, 'diagnose.head.checking'), `${lang}: its head still says checking`);
  }
  // The question part works from the settings alone.
  await page.click('.diagnose [data-ask="raid"]');
  await page.waitForSelector('.diagnose [data-part="answer"]', WAIT);
  const answer = await text(page, '.diagnose [data-part="answer"]');
  check(answer.startsWith(msg(lang, 'diagnose.ask.verdictOk')), `${lang}: default settings record a mythic raid`);
  await page.click('.diagnose [data-ask="mplus"]');
  await page.fill('.diagnose [data-field="level"]', '41');
  await page.press('.diagnose [data-field="level"]', 'Enter');
  await page.waitForFunction(() => document.querySelector('.diagnose [data-field="level"]')?.value === '40', null, WAIT);
  check(true, `${lang}: a key level of 41 becomes 40`);
  check(await page.isDisabled('.diagnose [data-action="level-up"]'), `${lang}: plus is disabled at the upper bound`);
  await shot(page, `diagnose-${lang}`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.diagnose', { state: 'detached', ...WAIT });
  check(true, `${lang}: Escape closes the diagnosis`);
}

async function checkSharedLink(page, lang) {
  await page.click('[data-action="open-shared-link"]');
  await page.waitForSelector('.open-link', WAIT);
  check(
    await page.evaluate(() => document.activeElement?.getAttribute('data-field') === 'link'),
    `${lang}: the link field has the focus`,
  );
  check(await page.isDisabled('.open-link [data-action="open"]'), `${lang}: Open is disabled while the field is empty`);
  await page.fill('.open-link [data-field="link"]', 'not a link');
  await page.press('.open-link [data-field="link"]', 'Enter');
  await page.waitForSelector('.open-link [data-part="error"]', WAIT);
  check(
    (await text(page, '.open-link [data-part="error"]')).startsWith(msg(lang, 'sharedLink.err.format').split('{')[0].trim()),
    `${lang}: a text that is no watch link is refused`,
  );
  await page.fill('.open-link [data-field="link"]', 'https://dusklanterns.app/watch/e2e-123');
  await page.click('.open-link [data-action="open"]');
  // Signed out, the service is not asked and the user is told to sign in.
  await waitText(page, '.open-link [data-part="error"]', msg(lang, 'sharedLink.err.login'));
  check(!(await page.isDisabled('.open-link [data-action="cancel"]')), `${lang}: a failed open leaves the dialog usable`);
  await shot(page, `shared-link-${lang}`);
  // A paste into the field is the field's.
  await page.focus('.open-link [data-field="link"]');
  await page.fill('.open-link [data-field="link"]', '');
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData('text/plain', 'https://dusklanterns.app/watch/e2e-456');
    document.activeElement?.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  check((await page.$$('.toast')).length === 0, `${lang}: pasting into a field opens nothing`);
  await page.click('.open-link [data-action="cancel"]');
  await page.waitForSelector('.open-link', { state: 'detached', ...WAIT });

  // A watch link pasted on the page is opened; its failure comes as a toast.
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData('text/plain', 'dusklanterns://watch/e2e-789');
    document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.waitForSelector('.toast[data-toast="error"]', WAIT);
  check((await text(page, '.toast[data-toast="error"]')) === msg(lang, 'sharedLink.err.login'), `${lang}: a pasted watch link is opened`);
  await page.click('.toast[data-toast="error"]');
  await page.waitForSelector('.toast', { state: 'detached', ...WAIT });
  check(true, `${lang}: a click dismisses the toast`);
}

async function checkHelp(page, lang) {
  await page.click('[data-nav="help"]');
  await page.waitForSelector('.help .toc button', WAIT);
  check((await page.$$('.help .toc button')).length === 14, `${lang}: the help lists fourteen sections`);
  await page.click('.help .toc button:nth-child(6)');
  await page.waitForSelector('.help .md table', WAIT);
  check((await page.$$('.help .md table tr')).length >= 11, `${lang}: the interface section holds the player keys`);
  check((await page.$$('.help [data-action="help-prev"]')).length === 1, `${lang}: a previous-section button`);
  await shot(page, `help-${lang}`);
  await page.click('.help [data-action="help-back"]');
  await page.waitForSelector('.help', { state: 'detached', ...WAIT });
}

async function checkStatusPopover(page, lang, usage) {
  const expected = railLocalText(usage);
  const pct = String(Math.round((usage.used_bytes / (usage.cap_gb * 1e9)) * 100));
  await waitText(page, '.rail [data-part="rail-local-text"]', expected.rail);
  check(
    (await page.getAttribute('.rail [data-part="rail-local-gauge"]', 'data-pct')) === pct &&
      (await page.getAttribute('.rail [data-part="rail-local-gauge"]', 'data-level')) === 'normal',
    `${lang}: the rail's neutral gauge shows ${pct}% of the cap`,
  );
  // The back end's recorder answers; no game runs in this test.
  await waitText(page, '.rail .recorder', msg(lang, 'status.waiting'));
  check(!(await page.isDisabled('.rail .recorder [data-action="record"]')), `${lang}: record is offered once the recorder answers`);

  await page.click('[data-action="rail-toggle"]');
  await page.click('[data-action="status-popover"]');
  await page.waitForSelector('[data-part="status-popover"] .cloud-card', WAIT);
  const card = '[data-part="status-popover"] .cloud-card';
  check((await text(page, `${card} .session`)) === msg(lang, 'rail.cloudOff'), `${lang}: the card says not connected`);
  await waitText(page, `${card} [data-part="local-text"]`, expected.card);
  check(
    (await text(page, `${card} [data-part="local-text"]`)) === expected.card &&
      (await page.getAttribute(`${card} [data-part="local-gauge"]`, 'data-pct')) === pct,
    `${lang}: the card's local row matches get_storage_usage (${expected.card}, ${pct}%)`,
  );
  await waitText(page, `${card} .recorder`, msg(lang, 'status.waiting'));
  await shot(page, `status-${lang}`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-part="status-popover"]', { state: 'detached', ...WAIT });
  await page.click('[data-action="rail-toggle"]');
  await page.waitForSelector('.rail:not(.collapsed)', WAIT);
}

async function checkWidgets(context, base, lang) {
  const page = await context.newPage();
  watch(page, `widgets-${lang}`);
  await page.goto(`${base}/e2e/harness.html?lang=${lang}`);
  await page.waitForSelector('.gallery', WAIT);
  const level = (q) => page.getAttribute(`[data-quota="${q}"]`, 'data-level');
  check(
    (await level('danger')) === 'danger' && (await level('plain')) === 'normal' && (await level('neutral')) === 'normal',
    `${lang}: gauges at 95% are danger, at 74.9% plain, neutral ones never coloured`,
  );
  check((await page.$$('[data-quota="reserved"] .reserved')).length === 1, `${lang}: a reserved part follows the usage`);
  const dot = (id) => page.$eval(`[data-guild="${id}"]`, (el) => getComputedStyle(el).backgroundColor);
  check((await dot(7)) === 'rgb(215, 139, 192)', `${lang}: guild 7 of 3, 7, 12 takes the second palette colour`);
  check((await page.$eval('[data-guild="logo"]', (el) => el.tagName)) === 'IMG', `${lang}: a guild with a logo shows it`);
  check((await text(page, '[data-wip="pill"]')) === msg(lang, 'wip.label'), `${lang}: the badge has its label`);

  await page.hover('[data-spell="1"]');
  await page.waitForSelector('.dl-tooltip.visible', WAIT);
  check((await text(page, '.dl-tooltip')) === msg(lang, 'recap.melee'), `${lang}: spell 1 is the melee swing`);

  await page.click('[data-widget="select"] .select');
  await page.waitForSelector('.select-list', WAIT);
  const list = await page.$eval('.select-list', (el) => el.getBoundingClientRect().bottom);
  const button = await page.$eval('[data-widget="select"] .select', (el) => el.getBoundingClientRect().top);
  check(list <= button - 5, `${lang}: a select list near the bottom opens upwards`);
  await shot(page, `widgets-${lang}`);
  await page.click(`.select-list li:has-text("${msg(lang, 'diagnose.ask.mythic')}")`);
  await waitText(page, '[data-part="choice"]', 'mythic');
  check((await page.$$('.select-list')).length === 0, `${lang}: choosing closes the list`);
  for (const v of await page.evaluate(() => window.__csp)) problems.push(`widgets-${lang} policy: ${v}`);
  await page.close();
}

// Console errors and policy violations of every page; the panic the test
// itself provokes is the one expected console error.
const problems = [];
function watch(page, name) {
  page.on('console', (m) => {
    if (/Content[- ]Security[- ]Policy/i.test(m.text())) problems.push(`${name}: ${m.text()}`);
    else if (m.type() === 'error' && !m.text().startsWith('[panic] e2e panic') && !realtimeUnreachable(m.text())) {
      const text = `${m.text()} ${m.location()?.url ?? ''}`.trim();
      if (!deletedFileAsset(text)) problems.push(`${name}: ${text}`);
    }
  });
  page.on('pageerror', (e) => problems.push(`${name}: ${e.message}`));
  page.on('response', (r) => {
    if (r.status() >= 400 && !deletedFileAsset(`${r.status()} ${r.url()}`)) problems.push(`${name}: ${r.status()} ${r.url()}`);
  });
}

prepareAppData();
// A real video in the recordings folder, played through the asset route.
const video = recordVideo(dlctl, join(recordings, 'raid'));
console.log(`ok - dlctl recorded ${video.path} (${video.duration.toFixed(1)} s)`);
// A second data folder whose library holds a raid night replayed by dlctl.
const nightAppData = join(work, 'night-appdata');
const nightLog = join(uiDir, '../tests/orchestrator/data/raid_night/WoWCombatLog-031026_200000.txt');
const night = prepareNight(dlctl, nightLog, video, join(work, 'night-recordings'), work, nightAppData);
console.log(`ok - dlctl replayed a raid night of ${night.pulls} recordings`);
await build({
  configFile: join(uiDir, 'e2e/vite.harness.config.ts'),
  logLevel: 'warn',
  build: { outDir: uiDist, emptyOutDir: true },
});
const { child, started, url: urlPromise } = startBackEnd();
let browser;
let page;
let second = null;
try {
  const url = await urlPromise;
  const base = new URL(url).origin;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  page = await context.newPage();
  watch(page, 'main');

  await page.goto(url);
  await page.waitForSelector('.shell', WAIT);
  const paint = await page.evaluate(() => {
    const fp = performance.getEntriesByName('first-paint')[0] ?? performance.getEntriesByName('first-contentful-paint')[0];
    return fp ? performance.timeOrigin + fp.startTime : null;
  });
  check(paint !== null, 'the main page paints');
  console.log(`bench - process start to first paint: ${Math.round(paint - started)} ms`);

  // First start: the wizard covers the window until it is finished.
  check(await page.isVisible('.wizard'), 'a first start shows the set-up wizard');
  await page.click('[data-action="finish-onboarding"]');
  await page.waitForSelector('.wizard', { state: 'detached', ...WAIT });
  check((await page.textContent('.view')).includes(msg('en', 'app.noRunTitle')), 'the library view shows its empty state in English');

  // Without the library commands the first load fails with its toast; dismissed here.
  const libraryMissing = await libraryAnswers(invoke, page);
  if (libraryMissing) {
    await page.waitForSelector('.toast[data-toast="error"]', WAIT);
    check((await text(page, '.toast[data-toast="error"]')) === msg('en', 'errors.loadRecordings'), 'a failed library load says so');
    await page.click('.toast[data-toast="error"]');
    await page.waitForSelector('.toast', { state: 'detached', ...WAIT });
  }

  // Command round trip with the protocol the bridge speaks.
  const version = await invoke(page, 'plugin:app|version');
  check(version.ok && version.value === '0.1.25', 'plugin:app|version answers the version');
  const views = await invoke(page, 'views_list');
  check(views.ok && Array.isArray(views.value), `views_list answers a list ${JSON.stringify(views)}`);

  // An event sent through the back end reaches the page's bridge and the frame's handler.
  await invoke(page, 'plugin:event|emit', { event: 'app-panic', payload: 'e2e panic' });
  await page.waitForSelector('.banner.fatal', WAIT);
  check((await page.textContent('.banner.fatal')).includes(msg('en', 'app.panic.head')), 'the app-panic event shows the crash banner');

  const usage = await invoke(page, 'get_storage_usage');
  check(
    usage.ok && usage.value.used_bytes === RECORDING_BYTES + video.bytes && usage.value.cap_gb === CAP_GB,
    `get_storage_usage counts the recording file and reads the cap ${JSON.stringify(usage)}`,
  );
  const health = await invoke(page, 'recording_health');
  const healthImplemented = health.ok;
  const ctx = { context, base, check, shot, watch, problems, msg, text };

  for (const lang of ['en', 'de']) {
    if (lang === 'de') await setLanguage(page, 'de');
    await checkStatusPopover(page, lang, usage.value);
    await checkDiagnosis(page, lang, healthImplemented);
    await checkSharedLink(page, lang);
    await checkHelp(page, lang);
    await checkWidgets(context, base, lang);
    await checkPlayer(ctx, lang, video);
    await checkLibraryView(ctx, lang, video);
    if (libraryMissing) await checkUnavailableLibrary(ctx, page, lang, libraryMissing);
  }
  await benchPullList(ctx);

  // The library's flows on the back end's own library commands, in a second
  // instance whose library holds the replayed night.
  if (!libraryMissing) {
    second = startBackEnd(nightAppData);
    const nightPage = await context.newPage();
    watch(nightPage, 'night');
    await nightPage.goto(await second.url);
    await nightPage.waitForSelector('.shell', WAIT);
    if (await nightPage.isVisible('.wizard')) await nightPage.click('[data-action="finish-onboarding"]');
    for (const lang of ['en', 'de']) {
      await setLanguage(nightPage, lang);
      await checkRealLibrary(ctx, nightPage, lang, invoke);
    }
    for (const v of await nightPage.evaluate(() => window.__csp)) problems.push(`night policy: ${v}`);
    await nightPage.close();
  }

  // The help page remembers its section across a reload.
  const activeSection = () =>
    page.$eval('.help .toc', (el) => [...el.children].findIndex((b) => b.classList.contains('active')));
  await setLanguage(page, 'en');
  await page.click('[data-nav="help"]');
  await page.click('.help .toc button:nth-child(9)');
  await page.reload();
  await page.waitForSelector('.shell', WAIT);
  await page.click('[data-nav="help"]');
  await page.waitForSelector('.help .toc button.active', WAIT);
  check((await activeSection()) === 8, 'the help shows the section chosen before the reload');
  await page.click('.help [data-action="help-back"]');
  await shot(page, 'main');

  const violations = [
    ...problems,
    ...(await page.evaluate(() => window.__csp)).map((v) => `policy: ${v}`),
  ];
  check(violations.length === 0, `no console error and no content-security-policy violation ${JSON.stringify(violations)}`);
  console.log('e2e passed');
} catch (e) {
  console.error(`e2e failed: ${e.message}`);
  if (page) await page.screenshot({ path: join(outDir, 'ui-failure.png') }).catch(() => {});
  if (problems.length) console.error(`console: ${JSON.stringify(problems)}`);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  if (second) second.child.kill('SIGTERM');
  child.kill('SIGTERM');
  await new Promise((r) => {
    if (child.exitCode !== null) r(null);
    else child.on('exit', r);
    setTimeout(r, 5000);
  });
  rmSync(work, { recursive: true, force: true });
}
