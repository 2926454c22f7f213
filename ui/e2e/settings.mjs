// End-to-end check of the settings page and the set-up wizard against the
// real back end:
//   node e2e/settings.mjs <dusklanterns binary> <dlctl binary> <output folder>
// The program runs with a temporary APPDATA (no settings file: a first start)
// and a fake home whose Wine prefix holds a game folder. The wizard is left
// early once (nothing saved) and run to its end once (the settings file then
// holds its choices, as `dlctl settings get` shows); each section's change is
// saved, survives a restart of the back end, and a refused value changes
// nothing on disk. Screenshots of every section and wizard step in both
// languages go to the output folder; no console error, no policy violation.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { realtimeUnreachable, invoke, stopProcess } from './backend.mjs';
import { build } from 'vite';

const [binary, dlctl, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl) {
  console.error('usage: node e2e/settings.mjs <dusklanterns binary> <dlctl binary> [output folder]');
  process.exit(2);
}
const uiDir = resolve(import.meta.dirname, '..');
const work = mkdtempSync(join(tmpdir(), 'dl-ui-settings-'));
const appData = join(work, 'appdata');
const home = join(work, 'home');
const uiDist = join(work, 'ui');
const gameDir = join(home, '.wine', 'drive_c', 'Program Files (x86)', 'World of Warcraft', '_retail_');
const logDir = join(gameDir, 'Logs');
const configFile = join(appData, 'DuskLanterns', 'config.toml');
mkdirSync(outDir, { recursive: true });

const WAIT = { timeout: 60_000 };
const catalogues = {
  en: JSON.parse(readFileSync(join(uiDir, 'src/i18n/locales/en.json'), 'utf8')),
  de: JSON.parse(readFileSync(join(uiDir, 'src/i18n/locales/de.json'), 'utf8')),
};
function msg(lang, key, args = {}) {
  const text = key.split('.').reduce((o, k) => o?.[k], catalogues[lang]);
  if (typeof text !== 'string') throw new Error(`no message ${key}`);
  return text.split(' | ')[0].replace(/\{(\w+)\}/g, (_, n) => String(args[n] ?? `{${n}}`));
}
function check(cond, what) {
  if (!cond) throw new Error(`expectation failed: ${what}`);
  console.log(`ok - ${what}`);
}
const env = () => {
  const e = { ...process.env, APPDATA: appData, HOME: home, DL_UI_DIR: uiDist };
  delete e.WINEPREFIX;
  return e;
};
// The settings record of the file, read by dlctl.
function settingsOnDisk() {
  return JSON.parse(execFileSync(dlctl, ['settings', 'get'], { env: env(), encoding: 'utf8' }));
}
const fileText = () => (existsSync(configFile) ? readFileSync(configFile, 'utf8') : null);

function startBackEnd() {
  const child = spawn(binary, ['--no-window'], { env: env(), stdio: ['ignore', 'pipe', 'inherit'] });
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

const problems = [];
// Console errors the test provokes on purpose: a refused save.
const expected = [/^saveSettings:/];
// A page still open on a back end the test stopped may try to reconnect: to
// nothing, or, as the next start takes the same port, to the new back end,
// which refuses the old page's credentials.
const stoppedHosts = [];
const refusedByStopped = (text) =>
  /ERR_CONNECTION_REFUSED|Unexpected response code: 403/.test(text) && stoppedHosts.some((host) => text.includes(`//${host}/`));
function watch(page, name) {
  page.on('console', (m) => {
    if (/Content[- ]Security[- ]Policy/i.test(m.text())) problems.push(`${name}: ${m.text()}`);
    else if (
      m.type() === 'error' &&
      !expected.some((r) => r.test(m.text())) &&
      !refusedByStopped(m.text()) &&
      !realtimeUnreachable(m.text())
    ) {
      problems.push(`${name}: ${m.text()}`);
    }
  });
  page.on('pageerror', (e) => problems.push(`${name}: ${e.message}`));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${name}: ${r.status()} ${r.url()}`);
  });
}
const text = async (page, selector) => ((await page.textContent(selector)) ?? '').trim();
async function shot(page, name) {
  const path = join(outDir, `ui-${name}.png`);
  await page.screenshot({ path });
  console.log(`screenshot - ${path}`);
}
async function choose(page, field, label) {
  await page.click(`[data-field="${field}"] .select`);
  await page.click(`.select-list li:text-is("${label}")`);
  await page.waitForSelector('.select-list', { state: 'detached', ...WAIT });
}
async function save(page) {
  await page.click('[data-action="save"]');
  await page.waitForSelector('[data-part="saved"]', WAIT);
}
async function section(page, id) {
  await page.click(`[data-nav-section="${id}"]`);
  await page.waitForSelector(`[data-settings="${id}"]`, WAIT);
}
async function openPage(page, url) {
  await page.goto(url);
  await page.waitForSelector('.shell', WAIT);
}

// The fake home: a Wine prefix with the game's retail folder.
mkdirSync(logDir, { recursive: true });
writeFileSync(join(gameDir, 'Wow.exe'), 'MZ');
mkdirSync(join(appData, 'DuskLanterns'), { recursive: true });
// An encounter database with one current raid, for the boss list; no service answers.
writeFileSync(join(appData, 'DuskLanterns', 'encounter_db.json'), JSON.stringify({
  schema_version: 14,
  generated_at: '2026-12-10T08:00:00Z',
  current_encounter_ids: [3009, 3010, 3011, 3012],
  current_raids: [{ id: 1302, name: 'Manaforge Omega', encounter_ids: [3009, 3010, 3011, 3012] }],
  raids: [{ id: 1302, name: 'Manaforge Omega', expansion: 'The War Within', current: true, encounter_ids: [3009, 3010, 3011, 3012] }],
  boss_portraits: {},
  encounters: {},
}));

await build({
  configFile: join(uiDir, 'e2e/vite.harness.config.ts'),
  logLevel: 'warn',
  build: { outDir: uiDist, emptyOutDir: true },
});
// The licence data, as the product's build writes it beside the pages.
execFileSync(process.execPath, [join(uiDir, 'scripts/licenses.mjs'), '--json', join(uiDist, 'licenses.json')]);
const licenses = JSON.parse(readFileSync(join(uiDist, 'licenses.json'), 'utf8'));
execFileSync('jq', ['-e', '(.ffmpeg | .version and .short and .config and .offer) and (.groups | map(.id) == ["npm", "debian"]) '
  + 'and all(.groups[].components[]; .name and .version and .short and (.notice | type == "number")) '
  + 'and (.notices | length > 0) and (.fullTexts | map(.id) | index("GPL-2") != null)', join(uiDist, 'licenses.json')]);
let backEnd = startBackEnd();
let browser;
let page;
try {
  let url = await backEnd.url;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 820 } });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  page = await context.newPage();
  watch(page, 'main');
  await openPage(page, url);

  // ---- the wizard, left early: nothing is saved ----
  await page.waitForSelector('[data-part="wizard"]', WAIT);
  check(true, 'a first start shows the set-up wizard');
  const before = fileText();
  for (const lang of ['de', 'en']) {
    await page.click(`[data-lang="${lang}"]`);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang, WAIT);
    await shot(page, `wizard-1-${lang}`);
    await page.click('[data-action="wizard-start"]');
    for (let step = 2; step <= 8; step++) {
      await page.waitForSelector(`[data-part="wizard"][data-step="${step}"]`, WAIT);
      if (step === 2) {
        await page.click('[data-action="detect"]');
        await page.waitForSelector('[data-part="install"]', WAIT);
        await page.click('[data-action="detect"]');
        await page.waitForFunction(() => !document.querySelector('[data-action="detect"]')?.disabled, null, WAIT);
        check((await page.$$('[data-part="install"]')).length === 1, `${lang}: detecting twice adds the folder once`);
        check((await text(page, '[data-part="install"] code')) === logDir, `${lang}: detection finds the Wine prefix's game`);
      }
      if (step === 5 && lang === 'en') {
        await page.check('[data-field="recordPvp"]');
        await page.click('[data-chip="raidLfr"]');
      }
      await shot(page, `wizard-${step}-${lang}`);
      if (step < 8) await page.click('[data-action="wizard-next"]');
    }
    if (lang === 'de') {
      await page.click('[data-action="finish-onboarding"]');
      await page.waitForSelector('[data-part="wizard"]', { state: 'detached', ...WAIT });
      check(fileText() === before, 'leaving the wizard with "Later" saves nothing');
      await openPage(page, url);
      check(!(await page.isVisible('[data-part="wizard"]')), 'the wizard is not shown again at the next start');
      await page.click('[data-nav="settings"]');
      await page.click('[data-action="show-onboarding"]');
      await page.waitForSelector('[data-part="wizard"][data-step="1"]', WAIT);
    }
  }
  // the wizard run to its end
  await page.click('[data-action="wizard-open"]');
  await page.waitForSelector('[data-part="wizard"]', { state: 'detached', ...WAIT });
  let disk = settingsOnDisk();
  check(
    JSON.stringify(disk.games) === JSON.stringify([{ version: 'retail', log_dir: logDir, enabled: true }]),
    `the wizard saved the detected install ${JSON.stringify(disk.games)}`,
  );
  check(disk.language === 'en' && disk.record_pvp === true && disk.raid_lfr === false && disk.record_raid === true,
    'the wizard saved the language and the activities');

  // ---- each section: screenshots in both languages ----
  await page.click('[data-nav="settings"]');
  await page.waitForSelector('[data-settings="general"]', WAIT);
  for (const lang of ['de', 'en']) {
    await section(page, 'general');
    await choose(page, 'language', lang === 'de' ? 'Deutsch' : 'English');
    await page.waitForFunction((l) => document.documentElement.lang === l, lang, WAIT);
    await save(page);
    for (const id of ['general', 'games', 'act', 'storage', 'video', 'audio', 'overlay', 'integrations']) {
      await section(page, id);
      check((await text(page, `[data-nav-section="${id}"]`)) === msg(lang, `settings.nav.${id}`), `${lang}: the ${id} section is named`);
      await shot(page, `settings-${id}-${lang}`);
    }
  }

  // ---- the licences dialog: FFmpeg first, the search finds packages with their texts ----
  const component = (name) => licenses.groups.flatMap((g) => g.components).find((c) => c.name === name);
  for (const lang of ['en', 'de']) {
    if (lang === 'de') {
      await choose(page, 'language', 'Deutsch');
      await page.waitForFunction((l) => document.documentElement.lang === l, lang, WAIT);
      await save(page);
    }
    await section(page, 'general');
    await page.click('[data-action="open-licenses"]');
    await page.waitForSelector('[data-dialog="licenses"] .lic-list', WAIT);
    const first = await text(page, '[data-dialog="licenses"] .lic-list li:first-child');
    check(first.startsWith('FFmpeg') && first.includes(licenses.ffmpeg.version) && first.includes(licenses.ffmpeg.short),
      `${lang}: the licence list starts with FFmpeg ${licenses.ffmpeg.version} (${first})`);
    if (lang === 'en') {
      check((await text(page, '[data-dialog="licenses"] .lic-page h4')) === `FFmpeg ${licenses.ffmpeg.version}`,
        'FFmpeg is selected at first');
    } else {
      // Reopened: the last search is kept until cleared.
      await page.click('[data-dialog="licenses"] .lic-head button.icon');
      await page.waitForSelector('[data-dialog="licenses"] [data-part="license-row"]', WAIT);
      await page.click('[data-dialog="licenses"] .lic-list li:first-child');
      check((await text(page, '[data-dialog="licenses"] .lic-page h4')) === `FFmpeg ${licenses.ffmpeg.version}`,
        `${lang}: the FFmpeg row shows its page`);
    }
    await shot(page, `licenses-${lang}`);
    for (const name of ['vue', 'typescript']) {
      const c = component(name);
      await page.fill('[data-field="license-search"]', ` ${name.toUpperCase()} `);
      await page.waitForFunction(
        (n) => [...document.querySelectorAll('[data-dialog="licenses"] [data-part="license-row"]')].some((li) => li.firstChild.textContent.trim() === n),
        name, WAIT);
      await page.evaluate((n) => [...document.querySelectorAll('[data-dialog="licenses"] [data-part="license-row"]')]
        .find((li) => li.firstChild.textContent.trim() === n).click(), name);
      await page.waitForFunction((h) => document.querySelector('[data-dialog="licenses"] .lic-page h4')?.textContent.trim() === h,
        `${name} ${c.version}`, WAIT);
      const shown = await page.$$eval('[data-dialog="licenses"] .lic-page pre', (pres) => pres.map((p) => p.textContent.trim()));
      check(shown.includes(licenses.notices[c.notice].text.trim()) && licenses.notices[c.notice].text.length > 100,
        `${lang}: the search finds ${name} ${c.version} (${c.short}) with its licence text`);
    }
    await shot(page, `licenses-typescript-${lang}`);
    await page.fill('[data-field="license-search"]', 'zzq-no-such-component');
    await page.waitForFunction(() => !document.querySelector('[data-dialog="licenses"] [data-part="license-row"]'), null, WAIT);
    check(await page.isVisible(`[data-dialog="licenses"] .lic-list li:text-is("${msg(lang, 'licenses.noMatch')}")`),
      `${lang}: nonsense shows "${msg(lang, 'licenses.noMatch')}"`);
    await shot(page, `licenses-nomatch-${lang}`);
    await page.click('[data-action="close-licenses"]');
    await page.waitForSelector('[data-dialog="licenses"]', { state: 'detached', ...WAIT });
  }
  await choose(page, 'language', 'English');
  await page.waitForFunction(() => document.documentElement.lang === 'en', null, WAIT);
  await save(page);

  // ---- unsaved changes: undone by hand, kept or dropped on leaving ----
  await section(page, 'general');
  await choose(page, 'language', 'Deutsch');
  await choose(page, 'language', 'English');
  check(!(await page.isVisible('[data-part="dirty-dot"]')) && !(await page.isVisible('[data-action="save"]')),
    'a language changed and changed back leaves the form clean');
  await page.click('[data-field="autostart"]');
  // The system's confirm dialog asks; declining stays, accepting drops the change.
  const confirmOnce = (accept) => new Promise((res) => page.once('dialog', async (d) => {
    const m = d.message();
    await (accept ? d.accept() : d.dismiss());
    res(m);
  }));
  let asked = confirmOnce(false);
  await page.click('[data-action="settings-back"]');
  check((await asked) === msg('en', 'settings.unsavedLeave'), 'leaving with unsaved changes asks first');
  check(await page.isVisible('[data-settings="general"]'), 'staying keeps the page');
  asked = confirmOnce(true);
  await page.click('[data-action="settings-back"]');
  await asked;
  await page.waitForSelector('[data-settings="general"]', { state: 'detached', ...WAIT });
  check(settingsOnDisk().autostart === false, 'accepting leaves and drops the change');
  await page.click('[data-nav="settings"]');

  // ---- a change per section, saved ----
  await section(page, 'general');
  await choose(page, 'region', msg('en', 'settings.region.us'));
  await page.click('[data-field="telemetry_enabled"]');
  check(await page.isVisible('[data-nav-section="general"] [data-part="dirty-dot"]'), 'an unsaved change marks its section');
  check(!(await page.isVisible('[data-nav-section="games"] [data-part="dirty-dot"]')), 'other sections stay unmarked');
  await save(page);

  await section(page, 'games');
  // A detected folder that no install has is offered; adding it derives its version.
  check(!(await page.isVisible('[data-part="detected"]')), 'games: no offer while an install has the detected folder');
  await page.click('[data-action="remove-game"]');
  await section(page, 'general');
  await section(page, 'games');
  await page.waitForSelector('[data-part="detected"]', WAIT);
  check((await text(page, '[data-part="detected"] code')) === logDir, 'games: the detected folder is offered');
  await page.click('[data-action="add-detected"]');
  await page.waitForSelector('[data-part="detected"]', { state: 'detached', ...WAIT });
  check(!(await page.isVisible('[data-action="save"]')), 'games: adding the offer restores the saved install');
  await page.click('[data-action="add-game"]');
  await page.locator('[data-part="game"]').nth(1).locator('[data-action="detect-row"]').click();
  await page.waitForFunction(
    (dir) => document.querySelectorAll('[data-part="game"] [data-field="log-dir"]')[1]?.value === dir, logDir, WAIT);
  check(true, 'games: detecting on a row fills its folder');
  await page.locator('[data-part="game"]').nth(1).locator('[data-field="log-dir"]').fill('C:\\WoW\\_classic_era_\\Logs');
  await save(page);

  await section(page, 'act');
  // The boss list names the bosses from the built-in tables, offline; the raid without a known name is the current season.
  await page.click('[data-action="boss-list"]');
  await page.waitForSelector('[data-dialog="bosses"] [data-row="boss"]', WAIT);
  const bossNames = await page.$$eval('[data-dialog="bosses"] [data-row="boss"]', (els) => els.map((e) => e.textContent.trim()));
  check(JSON.stringify(bossNames) === JSON.stringify(['Vexie and the Geargrinders', 'Cauldron of Carnage', 'Rik Reverb', 'Stix Bunkjunker']),
    `boss list: the bosses by name in pull order (${bossNames.join(', ')})`);
  check((await text(page, '[data-dialog="bosses"] [data-part="raid-title"]')) === msg('en', 'settings.act.currentRaidsGroup'),
    'boss list: a raid without a known name is headed "Current season"');
  await shot(page, 'boss-list');
  await page.click('[data-dialog="bosses"] footer .set-btn');
  await page.waitForSelector('[data-dialog="bosses"]', { state: 'detached', ...WAIT });
  await page.fill('[data-field="raid_overrun_secs"]', '20');
  await page.fill('[data-field="lead_in_secs"]', '');
  await save(page);
  // Other game versions: Classic Era's own rows; PTR's own record copied from Retail.
  check(!(await page.isVisible('[data-part="version-tabs"]')), 'activities: with only a retail install no version tabs');
  await page.check('[data-field="all-versions"]');
  await page.click('[data-version="classic_era"]');
  const eraChips = await page.$$eval('[data-act="raid"] [data-chip]', (els) => els.map((e) => e.dataset.chip));
  check(JSON.stringify(eraChips) === JSON.stringify(['raid_10', 'raid_20', 'raid_40']) && !(await page.isVisible('[data-act="mplus"]')),
    'activities: Classic Era shows raid sizes 10, 20, 40 and no Mythic+ row');
  await page.click('[data-version="ptr"]');
  check(await page.isDisabled('[data-field="raid_overrun_secs"]'), 'activities: PTR follows Retail, not editable');
  await page.click('[data-action="own-settings"]');
  check((await page.inputValue('[data-field="raid_overrun_secs"]')) === '20' && !(await page.isDisabled('[data-field="raid_overrun_secs"]')),
    "activities: PTR's own settings start from Retail's values");
  await save(page);
  check(settingsOnDisk().activity_overrides?.ptr?.raid_overrun_secs === 20, 'activities: the PTR record is saved');
  await page.click('[data-action="like-retail"]');
  await save(page);
  check(!('ptr' in (settingsOnDisk().activity_overrides ?? {})), 'activities: "Same as Retail" removes the PTR record');
  await page.uncheck('[data-field="all-versions"]');

  await section(page, 'storage');
  await page.fill('[data-field="storage_cap_gb"]', '50');
  await page.fill('[data-field="min_free_gb"]', '5');
  await save(page);

  await section(page, 'video');
  await choose(page, 'fps', '30 FPS');
  await save(page);

  await section(page, 'audio');
  await page.click('[data-action="add-app"]');
  await page.fill('[data-field="add-app"]', 'Mumble');
  await page.press('[data-field="add-app"]', 'Enter');
  await page.waitForSelector('[data-app="Mumble.exe"]', WAIT);
  await save(page);
  // Nothing switched on and no microphone: the recording would be silent.
  await page.uncheck('[data-field="record_desktop"]');
  for (const app of await page.$$eval('[data-app][data-on="1"]', (els) => els.map((e) => e.dataset.app))) {
    await page.uncheck(`[data-app="${app}"] [data-field="app-on"]`);
  }
  await page.waitForSelector('[data-part="audio-warning"]', WAIT);
  check((await text(page, '[data-part="audio-warning"]')).endsWith(msg('en', 'audioPick.warnSilent')), 'sound: a silent set-up is warned about');
  await page.click('[data-action="discard"]');
  await page.waitForSelector('[data-part="save-bar"]', { state: 'detached', ...WAIT });

  await section(page, 'overlay');
  // the settings file starts with one slot of its own; the new one follows it
  const slotsBefore = settingsOnDisk().cover_slots.length;
  await page.click('[data-action="add-slot"]');
  const rect = await page.waitForSelector(`[data-slot="${slotsBefore}"]`, WAIT);
  const stageBox = await (await page.$('.stage')).boundingBox();
  const box = await rect.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + stageBox.width * 0.2, box.y + box.height / 2 + stageBox.height * 0.1, { steps: 5 });
  await page.mouse.up();
  await shot(page, 'settings-overlay-slot');
  await save(page);

  // Up to five slots; the add button then gives way to the limit's text.
  while ((await page.$$('[data-part="slot-row"]')).length < 5) await page.click('[data-action="add-slot"]');
  check(!(await page.isVisible('[data-action="add-slot"]')) && (await page.isVisible('[data-part="max-slots"]')),
    'with five slots the add button is replaced by the limit');
  await page.locator('[data-part="slot-row"]').nth(4).click();
  await page.locator('[data-part="slot-row"]').nth(4).locator('[data-action="remove-slot"]').click();
  await page.waitForFunction(() => document.querySelectorAll('[data-part="slot-row"]').length === 4, null, WAIT);
  check((await page.getAttribute('[data-part="slot-row"]:nth-child(4)', 'class'))?.includes('active'),
    'removing the selected last slot selects the new last one');
  // A corner drag on the slot added first, from the press position (not cumulative).
  const se = await (await page.$(`[data-slot="${slotsBefore}"] [data-handle="se"]`)).boundingBox();
  await page.mouse.move(se.x + se.width / 2, se.y + se.height / 2);
  await page.mouse.down();
  await page.mouse.move(se.x + se.width / 2 + stageBox.width * 0.5, se.y + se.height / 2, { steps: 3 });
  await page.mouse.move(se.x + se.width / 2 + stageBox.width * 0.1, se.y + se.height / 2 + stageBox.height * 0.05, { steps: 3 });
  await page.mouse.up();
  const resized = await page.$eval(`[data-slot="${slotsBefore}"]`, (el) => [el.style.width, el.style.height]);
  check(Math.abs(parseFloat(resized[0]) - 35) < 1.5 && Math.abs(parseFloat(resized[1]) - 20) < 1.5,
    `dragging the south-east corner resizes from the press (${resized})`);
  await page.click('[data-action="discard"]');
  await page.waitForFunction((n) => document.querySelectorAll('[data-part="slot-row"]').length === n, slotsBefore + 1, WAIT);

  disk = settingsOnDisk();
  const slot = disk.cover_slots?.[slotsBefore];
  check(disk.region === 'us' && disk.telemetry_enabled === false, 'general: region and usage data saved');
  check(disk.games.length === 2 && disk.games[1].log_dir === 'C:\\WoW\\_classic_era_\\Logs', 'games: the added install with its typed folder saved');
  check(disk.raid_overrun_secs === 20 && disk.lead_in_secs === 0, 'activities: overrun saved, the emptied lead-in saved as 0');
  check(disk.storage_cap_gb === 50 && disk.min_free_gb === 5, 'storage: cap and keep-free saved');
  check(disk.fps === 30, 'video: frame rate saved');
  check(disk.audio_apps.includes('Mumble.exe'), 'sound: the typed program saved as Mumble.exe');
  check(slot && Math.abs(slot.x_pct - 25) < 2 && Math.abs(slot.y_pct - 15) < 2 && slot.w_pct === 25,
    `overlay: the dragged slot saved where it was dropped (${JSON.stringify(slot)})`);

  // ---- a restart of the back end keeps every change ----
  stoppedHosts.push(new URL(url).host);
  await stopProcess(backEnd.child);
  backEnd = startBackEnd();
  url = await backEnd.url;
  await openPage(page, url);
  if (await page.isVisible('[data-part="wizard"]')) await page.click('[data-action="finish-onboarding"]');
  await page.click('[data-nav="settings"]');
  await section(page, 'storage');
  await page.waitForFunction(() => document.querySelector('[data-field="storage_cap_gb"]')?.value === '50', null, WAIT);
  check(true, 'after a restart the storage section shows the saved cap');
  await section(page, 'act');
  check((await page.inputValue('[data-field="raid_overrun_secs"]')) === '20', 'after a restart the activities show the saved overrun');
  await section(page, 'overlay');
  check((await page.$$('[data-part="slot-row"]')).length === slotsBefore + 1, 'after a restart the added cover slot is there');
  await section(page, 'games');
  check((await page.$$('[data-part="game"]')).length === 2, 'after a restart both installs are listed');

  // ---- sections on commands that may not answer yet show so ----
  await section(page, 'integrations');
  const dbInfo = await invoke(page, 'get_encounter_db_info');
  if (dbInfo.ok) {
    check(!(await page.isVisible('[data-part="db-failed"]')), 'integrations: the boss database is described');
  } else {
    await page.waitForSelector('[data-part="db-failed"]', WAIT);
    const reason = typeof dbInfo.error === 'string' ? dbInfo.error : JSON.stringify(dbInfo.error);
    check(reason.length > 0 && (await text(page, '[data-part="db-failed"]')).includes(reason),
      'integrations: an unanswered boss database says so, no made-up endpoint');
  }
  await section(page, 'storage');
  await page.click('[data-action="open-cleanup"]');
  await page.waitForSelector('[data-dialog="cleanup"]', WAIT);
  check((await page.inputValue('[data-field="cleanup-target"]')) === '50', 'cleanup: the target starts at the saved cap');
  const candidates = await invoke(page, 'preview_storage_cleanup', { capGb: 50 });
  await page.waitForSelector(candidates.ok ? '[data-part="nothing"], .candidates' : '[data-part="cleanup-error"]', WAIT);
  check(await page.isDisabled('[data-action="cleanup-confirm"]') === !(candidates.ok && candidates.value?.length),
    'cleanup: delete is offered only for candidates the back end named');
  await shot(page, 'settings-cleanup-en');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-dialog="cleanup"]', { state: 'detached', ...WAIT });

  // ---- refused values change nothing ----
  const saved = fileText();
  for (const [field, value, min, max] of [['raid_overrun_secs', '-5', 0, 4_294_967_295], ['lead_in_secs', '2.5', 0, 30]]) {
    await section(page, 'act');
    await page.fill(`[data-field="${field}"]`, value);
    await page.click('[data-action="save"]');
    await page.waitForSelector('.toast[data-toast="error"]', WAIT);
    check((await text(page, '.toast[data-toast="error"]')) === msg('en', 'errors.saveSettingsField', { field, min, max }), `${field} = ${value}: the save is refused naming the field and its range`);
    check(fileText() === saved, `${field} = ${value}: the settings file is unchanged`);
    check(await page.isVisible('[data-action="save"]'), `${field} = ${value}: the changes stay unsaved`);
    await page.click('.toast[data-toast="error"]');
    await page.click('[data-action="discard"]');
    await page.waitForSelector('[data-part="save-bar"]', { state: 'detached', ...WAIT });
  }
  // A recordings folder the back end refuses: the toast names its reason, above the save bar.
  writeFileSync(join(work, 'not-a-folder'), 'x');
  const refusedDir = join(work, 'not-a-folder', 'videos');
  await section(page, 'storage');
  await page.fill('[data-field="recordings_dir"]', refusedDir);
  await page.click('[data-action="save"]');
  await page.waitForSelector('.toast[data-toast="error"]', WAIT);
  check((await text(page, '.toast[data-toast="error"]')) ===
    msg('en', 'onboarding.saveFailed', { error: `recordings folder ${refusedDir}: not writable` }),
  'a refused recordings folder: the toast says why the back end refused it');
  const [toastBox, barBox] = [await page.locator('.toast[data-toast="error"]').boundingBox(), await page.locator('[data-part="save-bar"]').boundingBox()];
  check(toastBox.y + toastBox.height <= barBox.y, `the error toast sits above the save bar (toast ends at ${Math.round(toastBox.y + toastBox.height)}, bar starts at ${Math.round(barBox.y)})`);
  check(fileText() === saved && await page.isVisible('[data-action="save"]'), 'a refused recordings folder: nothing is saved and the change stays unsaved');
  await shot(page, 'settings-refused-folder-en');
  await page.click('.toast[data-toast="error"]');
  await page.click('[data-action="discard"]');
  await page.waitForSelector('[data-part="save-bar"]', { state: 'detached', ...WAIT });

  // ---- the wizard again, ending in the video settings ----
  const kept = settingsOnDisk();
  await section(page, 'general');
  await page.click('[data-action="show-onboarding"]');
  await page.waitForSelector('[data-part="wizard"][data-step="1"]', WAIT);
  await page.click('[data-action="wizard-start"]');
  for (let step = 2; step < 8; step++) {
    await page.waitForSelector(`[data-part="wizard"][data-step="${step}"]`, WAIT);
    await page.click('[data-action="wizard-next"]');
  }
  await page.click('[data-action="wizard-settings"]');
  await page.waitForSelector('[data-settings="video"]', WAIT);
  check(!(await page.isVisible('[data-part="wizard"]')), 'the wizard\'s last step opens the video settings');
  const after = settingsOnDisk();
  check(JSON.stringify(after.games) === JSON.stringify(kept.games) && after.raid_overrun_secs === 20 && after.fps === 30,
    'a wizard run without new installs keeps the saved installs and the other settings');

  // ---- an unreadable settings file: the save says what it replaces ----
  writeFileSync(configFile, 'fps = [unclosed\n');
  stoppedHosts.push(new URL(url).host);
  await stopProcess(backEnd.child);
  backEnd = startBackEnd();
  url = await backEnd.url;
  await openPage(page, url);
  if (await page.isVisible('[data-part="wizard"]')) await page.click('[data-action="finish-onboarding"]');
  const backup = (await invoke(page, 'config_broken_backup')).value;
  check(typeof backup === 'string' && readFileSync(backup, 'utf8') === 'fps = [unclosed\n', 'an unreadable settings file is copied aside');
  await page.click('[data-nav="settings"]');
  await section(page, 'general');
  await page.click('[data-field="telemetry_enabled"]');
  await page.waitForSelector('[data-part="broken-note"]', WAIT);
  check((await text(page, '[data-part="broken-note"]')) === msg('en', 'settings.replacesBroken', { backup }),
    'before the first save the page says the earlier values stay only in the copy');
  await shot(page, 'settings-broken-file-en');
  await save(page);
  check(fileText() !== 'fps = [unclosed\n' && settingsOnDisk().telemetry_enabled === false, 'the save writes a readable settings file');
  await page.click('[data-field="telemetry_enabled"]');
  await page.waitForSelector('[data-part="save-bar"] [data-action="save"]', WAIT);
  check(!(await page.isVisible('[data-part="broken-note"]')), 'after that save the note is gone');
  await page.click('[data-action="discard"]');

  const violations = [...problems, ...(await page.evaluate(() => window.__csp)).map((v) => `policy: ${v}`)];
  check(violations.length === 0, `no console error and no content-security-policy violation ${JSON.stringify(violations)}`);
  console.log('e2e settings passed');
} catch (e) {
  console.error(`e2e settings failed: ${e.message}`);
  if (page) await page.screenshot({ path: join(outDir, 'ui-settings-failure.png') }).catch(() => {});
  if (problems.length) console.error(`console: ${JSON.stringify(problems)}`);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  await stopProcess(backEnd.child);
  rmSync(work, { recursive: true, force: true });
}
