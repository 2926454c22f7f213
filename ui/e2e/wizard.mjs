// End-to-end check of the set-up wizard's folder steps and of leaving the
// settings page with unsaved changes, against the real back end:
//   node e2e/wizard.mjs <dusklanterns binary> <dlctl binary> <fake_portal binary> [output folder]
// First run: no display and no session bus, so neither the portal nor zenity
// nor kdialog can show a dialog: the folder pickers say
// that the system has no file dialog and the typed paths are checked by the
// back end; the end page says what is missing until a game and a
// recordings folder are set; "Open the library" opens the library. Second
// run: a private session bus with a scripted desktop portal that answers a
// folder: "Choose folder…" fills it, the dialog titled in the page's
// language; "Open the library" opens the library even when the wizard was
// shown again from the settings page. Escape on an open drop-down keeps the
// wizard open.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { check, msg, realtimeUnreachable, startBackEnd, stopProcess, uiDir, WAIT, watchPage } from './backend.mjs';
import { text, toStep, typeFolder } from './wizard_steps.mjs';

const [binary, dlctl, fakePortal, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl || !fakePortal) {
  console.error('usage: node e2e/wizard.mjs <dusklanterns binary> <dlctl binary> <fake_portal binary> [output folder]');
  process.exit(2);
}
const work = mkdtempSync(join(tmpdir(), 'dl-ui-wizard-'));
const appData = join(work, 'appdata');
const home = join(work, 'home');
const bin = join(work, 'bin');
const logDir = join(work, 'wow', '_retail_', 'Logs');
const portalLogs = join(work, 'Portal Games', 'Logs');
const videos = join(work, 'Videos');
// A Wine prefix whose game folder has no Logs folder yet: detection must not
// propose the missing folder.
const wineGame = join(home, '.wine', 'drive_c', 'Program Files (x86)', 'World of Warcraft', '_retail_');
for (const d of [join(appData, 'DuskLanterns'), home, bin, logDir, portalLogs, videos, wineGame]) mkdirSync(d, { recursive: true });
writeFileSync(join(wineGame, 'Wow.exe'), 'MZ');
writeFileSync(join(work, 'a-file'), 'x');
mkdirSync(outDir, { recursive: true });

const baseEnv = {
  APPDATA: appData,
  HOME: home,
  DL_UI_DIR: join(uiDir, 'dist'),
  // No display: zenity and kdialog cannot show a dialog even where installed.
  DISPLAY: '',
  WAYLAND_DISPLAY: '',
  DBUS_SESSION_BUS_ADDRESS: '',
  WINEPREFIX: join(home, '.wine'),
  NO_COLOR: '1',
};
const settingsOnDisk = () =>
  JSON.parse(execFileSync(dlctl, ['settings', 'get'], { env: { ...process.env, ...baseEnv }, encoding: 'utf8' }));
async function shot(page, name) {
  const path = join(outDir, `ui-wizard-${name}.png`);
  await page.screenshot({ path });
  console.log(`screenshot - ${path}`);
}
const problems = [];
let backEnd;
let browser;
let portal;
try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 820 } });
  let page = await context.newPage();
  watchPage(page, 'first run', problems, [realtimeUnreachable]);

  // ---- first run: no file dialog anywhere ----
  backEnd = startBackEnd(binary, baseEnv);
  await page.goto(await backEnd.url);
  await page.waitForSelector('[data-part="wizard"]', WAIT);
  await page.click('[data-lang="en"]');
  await page.waitForFunction(() => document.documentElement.lang === 'en', null, WAIT);

  await toStep(page, 8);
  check((await page.getAttribute('[data-step="done"]', 'data-ready')) === '0' &&
    (await text(page, '[data-step="done"] h2')) === msg('en', 'onboarding.s5.notReadyTitle') &&
    !(await page.isVisible(`text=${msg('en', 'onboarding.s5.sub')}`)),
  'without a game the end page does not say "All set"');
  check((await text(page, '[data-gap="game"] .grow')) ===
    msg('en', 'onboarding.s5.missingGame', { step: msg('en', 'onboarding.steps.wow'), where: 'Settings → Games' }) &&
    (await page.$$('[data-gap]')).length === 1,
  'the end page names the missing game and where to set it');
  await shot(page, 'not-ready');
  await page.click('[data-action="fix-game"]');
  await page.waitForSelector('[data-part="wizard"][data-step="2"]', WAIT);

  await page.click('[data-action="detect"]');
  await page.waitForSelector('[data-part="detect-fail"]', WAIT);
  check((await page.$$('[data-part="install"]')).length === 0, 'detection proposes no folder that does not exist');

  await page.click('[data-action="browse-log"]');
  await page.waitForSelector('[data-part="no-dialog"]', WAIT);
  check((await text(page, '[data-part="no-dialog"]')) === msg('en', 'onboarding.noDialog') &&
    (await page.evaluate(() => document.activeElement?.getAttribute('data-field'))) === 'typed-log',
  'a picker without any dialog says so and hands over to the typed path');
  check((await page.$$('[data-part="install"]')).length === 0, 'no dialog adds nothing');
  for (const [folder, key] of [
    [join(work, 'missing'), 'missing'],
    [join(work, 'a-file'), 'not_folder'],
    ['wow/_retail_/Logs', 'not_absolute'],
  ]) {
    check((await typeFolder(page, 'log', folder)) === msg('en', `onboarding.folder.${key}`), `a typed ${key} log folder is refused with its reason`);
  }
  check((await page.$$('[data-part="install"]')).length === 0, 'refused folders add nothing');
  check((await typeFolder(page, 'log', logDir)) === null && (await text(page, '[data-part="install"] code')) === logDir,
    'a typed log folder that exists is added');
  await shot(page, 'typed-log');

  await toStep(page, 4);
  check((await typeFolder(page, 'dir', join(appData, 'DuskLanterns'))) === msg('en', 'onboarding.folder.inside_data'),
    "a recordings folder inside the data folder is refused");
  check((await typeFolder(page, 'dir', join(work, 'a-file', 'Videos'))) === msg('en', 'onboarding.folder.not_folder'),
    'a recordings folder below a file is refused');
  const later = join(work, 'not-yet', 'Videos');
  check((await typeFolder(page, 'dir', later)) === null && (await text(page, '[data-part="recordings-dir"]')) === later && !existsSync(later),
    'a recordings folder that does not exist yet is taken, and the check makes nothing');
  check((await typeFolder(page, 'dir', videos)) === null && (await text(page, '[data-part="recordings-dir"]')) === videos,
    'a typed recordings folder is taken');

  // The sound step's device drop-down: Escape closes it, not the wizard.
  await toStep(page, 6);
  await page.check('[data-field="record_mic"]');
  await page.click('[data-field="mic-device"] .select');
  await page.waitForSelector('.select-list', WAIT);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.select-list', { state: 'detached', ...WAIT });
  check(await page.isVisible('[data-part="wizard"][data-step="6"]'), 'Escape on an open drop-down keeps the wizard open');
  await page.uncheck('[data-field="record_mic"]');

  await toStep(page, 8);
  check((await page.getAttribute('[data-step="done"]', 'data-ready')) === '1' &&
    (await text(page, '[data-step="done"] h2')) === msg('en', 'onboarding.s5.title'),
  'with a game and a recordings folder the end page says "All set"');
  await shot(page, 'ready');
  await page.click('[data-action="wizard-open"]');
  await page.waitForSelector('[data-part="wizard"]', { state: 'detached', ...WAIT });
  let disk = settingsOnDisk();
  check(JSON.stringify(disk.games) === JSON.stringify([{ version: 'retail', log_dir: logDir, enabled: true }]) &&
    disk.recordings_dir === videos,
  'the typed folders are saved');

  // ---- leaving the settings page with unsaved changes ----
  await page.click('[data-nav="settings"]');
  await page.waitForSelector('[data-settings="general"]', WAIT);
  const autostart = disk.autostart;
  await page.click('[data-field="autostart"]');
  // The system's confirm dialog asks; declining stays, accepting drops the change.
  const confirmOnce = (accept) => new Promise((res) => page.once('dialog', async (d) => {
    const m = d.message();
    await (accept ? d.accept() : d.dismiss());
    res(m);
  }));
  let asked = confirmOnce(false);
  await page.click('[data-nav="help"]');
  check((await asked) === msg('en', 'settings.unsavedLeave'),
    'leaving the settings with a change asks "Discard and go back?"');
  check(await page.isVisible('[data-settings="general"]'), 'staying keeps the page and the change');
  // The account row opens the cloud section, which re-creates the page: the same question first.
  const autostartShown = () => page.isChecked('input[data-field="autostart"]');
  const changed = await autostartShown();
  asked = confirmOnce(false);
  await page.click('[data-action="account"]');
  check((await asked) === msg('en', 'settings.unsavedLeave') && await page.isVisible('[data-settings="general"]') &&
    (await autostartShown()) === changed,
  'the account row on the settings page asks first; declining keeps the section and the change');
  asked = confirmOnce(true);
  await page.click('[data-action="settings-back"]');
  await asked;
  await page.waitForSelector('[data-settings="general"]', { state: 'detached', ...WAIT });
  check(settingsOnDisk().autostart === autostart, 'accepting on leaving drops the change');
  // The page goes before its back end, so that it never tries a socket to a
  // back end that is gone.
  await page.close();
  await stopProcess(backEnd.child);
  backEnd = null;

  // ---- second run: the desktop portal answers ----
  portal = spawn(fakePortal, [portalLogs], { stdio: ['pipe', 'pipe', 'inherit'] });
  const portalLines = createInterface({ input: portal.stdout });
  const requests = [];
  const address = await new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error('the scripted portal did not start within 60 s')), 60_000);
    portalLines.on('line', (line) => {
      if (line.startsWith('address ')) {
        clearTimeout(timer);
        res(line.slice(8));
      } else if (line.startsWith('request ')) {
        requests.push(line.slice(8));
      }
    });
    portal.on('exit', (code) => rej(new Error(`the scripted portal ended (${code})`)));
  });
  backEnd = startBackEnd(binary, { ...baseEnv, DBUS_SESSION_BUS_ADDRESS: address });
  page = await context.newPage();
  watchPage(page, 'second run', problems, [realtimeUnreachable]);
  await page.goto(await backEnd.url);
  await page.waitForSelector('.shell', WAIT);
  // The same data folder gets the same address, so the page's local storage
  // holds the wizard's "done": it stays closed, and opens from the settings page.
  await page.waitForSelector('[data-nav="settings"]', WAIT);
  check(!(await page.isVisible('[data-part="wizard"]')), 'the wizard does not come back at the second start');
  await page.click('[data-nav="settings"]');
  await page.click('[data-action="show-onboarding"]');
  await page.waitForSelector('[data-part="wizard"][data-step="1"]', WAIT);
  await toStep(page, 2);
  await page.click('[data-action="browse-log"]');
  await page.waitForFunction((dir) => [...document.querySelectorAll('[data-part="install"] code')].some((c) => c.textContent === dir),
    portalLogs, WAIT);
  check(!(await page.isVisible('[data-part="no-dialog"]')), '"Choose folder…" fills the folder the portal answered');
  check(requests[0] === `OpenFile|${msg('en', 'onboarding.s2.pickTitle')}|directory=1||`,
    `the portal is asked for a folder, titled in the page's language (${requests[0]})`);
  await toStep(page, 8);
  await page.click('[data-action="wizard-open"]');
  await page.waitForSelector('[data-part="wizard"]', { state: 'detached', ...WAIT });
  await page.waitForSelector('[data-view="library"]', WAIT);
  check(true, '"Open the library" opens the library, also when the wizard was opened from the settings');
  disk = settingsOnDisk();
  check(disk.games.some((g) => g.log_dir === portalLogs), "the portal's folder is saved");

  check(problems.length === 0, `no console errors, failed requests or policy violations${problems.length ? `:\n${problems.join('\n')}` : ''}`);
} finally {
  if (browser) await browser.close();
  if (backEnd) await stopProcess(backEnd.child);
  if (portal) {
    portal.stdin.end();
    await stopProcess(portal);
  }
  rmSync(work, { recursive: true, force: true });
}
