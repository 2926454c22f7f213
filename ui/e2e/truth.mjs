// End-to-end check that the main window tells one truth, against the real
// back end on a library of real pulls (truth_data.mjs), in English and then
// in German:
//   node e2e/truth.mjs <dusklanterns binary> <dlctl binary> <output folder>
// A pull's length is the same in the pull list, its session's total, the run
// detail, the fight picker and the raid-night overview; the session counts
// its deaths before any pull is opened; a death has one fight time in the side
// panel and a view's result, the same time on the video's clock in the
// deaths table and the death detail, and "Watch" seeks to it; the side meter and the damage table agree for the same window;
// a key without a known time limit is only completed; the storage page's
// "other files" and its limit notes; the texts of the player, the pre-pull
// mark, the specialisation, the manual recording and a new view are the
// interface language's; every button that opens something outside the window
// says so when no program could be started; the update and boss-database
// checks say they could not ask; the record button says what its first click
// did; a spent window address gets the page that says how to reopen it.
// Screenshots of each state; no console error and no policy violation may
// occur (but the failures this run provokes). Skipped without the shared logs.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { WAIT, check, invoke, msg, realtimeUnreachable, setLanguage, startBackEnd, stopProcess, uiDir, watchPage } from './backend.mjs';
import { LEAD_IN_MS, requireLogs, prepareTruthLibrary } from './truth_data.mjs';

const [binary, dlctl, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl) {
  console.error('usage: node e2e/truth.mjs <dusklanterns binary> <dlctl binary> [output folder]');
  process.exit(2);
}
requireLogs();
const work = mkdtempSync(join(tmpdir(), 'dl-ui-truth-'));
const appData = join(work, 'appdata');
const recordings = join(work, 'recordings');
const uiDist = join(work, 'ui');
mkdirSync(outDir, { recursive: true });
const { rows } = prepareTruthLibrary(dlctl, appData, recordings);
console.log('ok - a raid evening, a key and a manual recording are in the library');
// The desktop's opener of this run finds no browser and no file manager.
const bin = join(work, 'bin');
mkdirSync(bin);
writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\necho "xdg-open: no method available for opening $1" >&2\nexit 3\n');
chmodSync(join(bin, 'xdg-open'), 0o755);
await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });
const backEnd = startBackEnd(binary, { APPDATA: appData, DL_UI_DIR: uiDist, NO_COLOR: '1', PATH: `${bin}:${process.env.PATH}` });
const problems = [];
// The failures this run provokes: a link and a folder nothing can open, and
// the update and service hosts a test machine cannot reach.
const provoked = [realtimeUnreachable, /\[errors\.(openLink|reveal)\]/, /dusklanterns\.app/, /403 \(Forbidden\)/];
let browser;
let page;

const text = async (page, selector) => ((await page.textContent(selector)) ?? '').replace(/\s+/g, ' ').trim();
async function shot(page, name) {
  const path = join(outDir, `ui-truth-${name}.png`);
  await page.screenshot({ path });
  console.log(`screenshot - ${path}`);
}
const clock = (secs) => {
  const s = Math.round(Math.max(0, secs));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
};
// The pull list's H:MM:SS / M:SS.
const rowClock = (secs) => {
  const s = Math.round(secs);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}` : `${m}:${String(s % 60).padStart(2, '0')}`;
};
async function toastAppears(page, message) {
  await page.waitForFunction((m) => [...document.querySelectorAll('.toast .msg')].some((e) => e.textContent.trim() === m), message, WAIT);
}

try {
  const url = await backEnd.url;
  const origin = new URL(url).origin;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1400, height: 850 } });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem('ui.onboarded', '1');
  });
  page = await context.newPage();
  watchPage(page, 'main', problems, provoked);
  await page.goto(url);
  await page.waitForSelector('.shell', WAIT);

  // The launch address opened again after its window closed (a browser
  // without the session cookie the first load got).
  const elsewhere = await browser.newContext({ locale: 'en-US' });
  {
    const again = await elsewhere.newPage();
    const answer = await again.goto(url);
    check(answer.status() === 403, 'the spent launch address is refused');
    check((await text(again, 'section[lang="en"] h1')) === msg('en', 'reopen.title'), 'and answered with the page that says how to reopen the window');
    check((await text(again, 'body')).includes(msg('en', 'reopen.tray')) && (await again.isVisible('section[lang="en"]')) && !(await again.isVisible('section[lang="de"]')), 'in the interface language');
    await shot(again, 'reopen-en');
    await again.close();
  }

  const pull = rows.find((r) => r.id === 'pull-2');
  const fightSecs = (r) => (r.fight_ended_at - r.fight_started_at) / 1000;
  for (const lang of ['en', 'de']) {
    await setLanguage(page, lang);
    await page.reload();
    await page.waitForSelector('[data-row="session"]', WAIT);

    // The session's death count before any pull is opened.
    const deathsOfNight = rows.reduce((n, r) => n + r.deaths.length, 0);
    check(deathsOfNight > 0 && (await text(page, '[data-row="session"]')).includes(`☠${deathsOfNight}`), `${lang}: the session row counts its ${deathsOfNight} deaths before a pull is opened`);

    // One length per pull: rows, the session's total, the run detail, the fight picker, the night overview.
    await page.click('[data-row="session"]');
    const total = rows.reduce((n, r) => n + fightSecs(r), 0);
    check((await text(page, '[data-row="session"]')).includes(rowClock(total)), `${lang}: the session's fight time is the sum of its pulls' fights (${rowClock(total)})`);
    for (const r of rows) {
      check((await text(page, `[data-row="pull"][data-id="${r.id}"]`)).includes(rowClock(fightSecs(r))), `${lang}: ${r.id} shows its fight of ${rowClock(fightSecs(r))} in the list`);
    }
    await page.click(`[data-row="pull"][data-id="${pull.id}"]`);
    await page.waitForSelector(`[data-part="run-detail"][data-id="${pull.id}"]`, WAIT);
    await page.click('[data-part="run-detail"] [data-view="analytics"]');
    await page.waitForSelector(`[data-part="run-detail"][data-id="${pull.id}"] video`, WAIT);
    check((await text(page, '[data-part="facts"] [data-part="duration"]')) === clock(fightSecs(pull)), `${lang}: the run detail writes the same fight length`);
    // What each view holds: the overview the player, its timeline and the side
    // panel; the full analysis stands alone in place of them.
    const shown = () =>
      page.evaluate(() => ['video', '.tl-chart', '[data-part="side-panel"]', '[data-part="full-analytics"]'].filter((sel) => document.querySelector(`[data-part="run-detail"] ${sel}`)));
    const overview = await shown();
    check(JSON.stringify(overview) === JSON.stringify(['video', '.tl-chart', '[data-part="side-panel"]']), `${lang}: the overview shows the player, the timeline and the side panel, no full analysis (${JSON.stringify(overview)})`);

    // A death's time: the side panel, the deaths table and the detail on the video's clock; a view on the fight's.
    const deathClocks = pull.deaths.map((d) => clock(d.time + LEAD_IN_MS / 1000));
    await page.click('[data-part="side-panel"] [data-tab="deaths"]');
    await page.waitForFunction((n) => document.querySelectorAll('[data-part="side-panel"] [data-row="death"] .time').length === n, deathClocks.length, WAIT).catch(() => {});
    const side = await page.$$eval('[data-part="side-panel"] .time', (els) => els.map((e) => e.textContent.trim()));
    check(JSON.stringify(side) === JSON.stringify(deathClocks), `${lang}: the side panel writes the deaths on the video's clock ${JSON.stringify(deathClocks)} (${JSON.stringify(side)})`);

    await page.click('[data-part="run-detail"] [data-view="full"]');
    await page.waitForSelector('[data-part="full-analytics"][data-loading="0"] [data-part="player-table"]', { timeout: 120_000 });
    const full = await shown();
    check(JSON.stringify(full) === JSON.stringify(['[data-part="full-analytics"]']), `${lang}: the full view shows the full analysis alone (${JSON.stringify(full)})`);
    await page.click('[data-part="fight-picker"] [data-action="fights"]');
    for (const r of rows) {
      check((await text(page, `[data-part="fight-picker"] [data-run="${r.id}"] [data-cell="pull"]`)).endsWith(clock(fightSecs(r))), `${lang}: the fight picker writes ${r.id}'s length the same way`);
    }
    await page.click('[data-part="fight-picker"] [data-action="fights"]');
    await page.click('[data-part="full-analytics"] [data-tab="deaths"]');
    await page.waitForSelector('[data-part="death-table"] [data-part="row"]', WAIT);
    const table = await page.$$eval('[data-part="death-table"] [data-part="row"]', (rs) =>
      rs.filter((r) => !r.querySelector('.tag')).map((r) => r.querySelector('[data-cell="time"]').textContent.trim()),
    );
    // The analysis's deaths list and detail are on the video's clock too, as the side panel.
    check(JSON.stringify(table) === JSON.stringify(deathClocks), `${lang}: the deaths table writes the times the side panel writes ${JSON.stringify(deathClocks)} (${JSON.stringify(table)})`);
    await shot(page, `deaths-${lang}`);
    const first = pull.deaths[0];
    await page.locator('[data-part="death-table"] [data-part="row"]:not(:has(.tag)) [data-cell="time"]').first().click();
    await page.waitForSelector('[data-part="death-detail"][data-loading="0"] [data-action="death-watch"]', WAIT);
    check((await text(page, '[data-part="death-detail"] .head')).includes(msg(lang, 'deathView.diedAt', { time: clock(first.time + LEAD_IN_MS / 1000) })), `${lang}: the death detail says the same time as the table`);
    const fromFull = (await text(page, '[data-action="death-watch"]')) === msg(lang, 'deathView.watchFrom');
    // Watching needs the video: the overview opens with its player started there.
    await page.click('[data-action="death-watch"]');
    await page.waitForSelector('[data-part="run-detail"] [data-view="analytics"].on', WAIT);
    check(true, `${lang}: watching a death switches to the overview`);
    // Both texts seek to the detail's start: the last moment at full health
    // (less 0.8 s), else the start the package gives, before the death.
    const death = first.time + LEAD_IN_MS / 1000;
    const at = await page
      .waitForFunction(() => {
        const v = document.querySelector('[data-part="run-detail"] video');
        return v && v.currentTime > 0 ? v.currentTime : null;
      }, null, WAIT)
      .then((h) => h.jsonValue())
      .catch(() => -1);
    check(
      at < death && at > 0,
      `${lang}: "${msg(lang, fromFull ? 'deathView.watchFrom' : 'deathView.watch')}" starts the video at the detail's start, before the death at ${death} s (${at.toFixed(1)} s)`,
    );
    // A new view lists the deaths of the pull with the same times.
    await page.click('[data-part="run-detail"] [data-view="full"]');
    await page.click('[data-part="full-analytics"] [data-tab="views"]');
    await page.click('[data-part="views-tab"] [data-action="view-new"]');
    check((await page.inputValue('[data-part="view-name"]')) === msg(lang, 'views.blankName'), `${lang}: a new view is named "${msg(lang, 'views.blankName')}"`);
    await page.click('[data-action="view-test"]');
    await page.waitForSelector('[data-part="test-output"] [data-block="events"] .event', { timeout: 60_000 });
    const viewTimes = await page.$$eval('[data-part="test-output"] [data-block="events"] .event .mono', (els) => els.map((e) => e.textContent.trim()));
    // A view's times are fight milliseconds: its clock is the fight's.
    const fightClocks = pull.deaths.map((d) => clock(d.time));
    check(JSON.stringify(viewTimes) === JSON.stringify(fightClocks), `${lang}: the new view's result writes the deaths at their fight times ${JSON.stringify(fightClocks)} (${JSON.stringify(viewTimes)})`);
    await shot(page, `view-${lang}`);
    await page.click('[data-action="view-close"]');
    if (await page.$('[data-action="discard-yes"]')) await page.click('[data-action="discard-yes"]');

    // The side meter over the whole fight and the damage table: the same rate, over the same named time.
    await page.click('[data-part="full-analytics"] [data-tab="dmg"]');
    await page.waitForSelector('[data-part="player-table"] [data-part="row"]', WAIT);
    const tableRate = await text(page, '[data-part="player-table"] [data-part="row"] [data-cell="rate"]');
    const tableBasis = await text(page, '[data-part="rate-basis"]');
    await page.click('[data-part="run-detail"] [data-view="analytics"]');
    await page.click('[data-part="side-panel"] [data-tab="meter"]');
    await page.waitForSelector('[data-part="meter-panel"][data-loading="0"] [data-part="meter-row"]', WAIT);
    const infight = await text(page, '[data-part="meter-row"] [data-cell="rate"]');
    await page.click('[data-action="meter-basis"]');
    await page.waitForSelector('[data-part="meter-panel"][data-basis="overall"]', WAIT);
    const overall = await text(page, '[data-part="meter-row"] [data-cell="rate"]');
    const fightClock = clock(fightSecs(pull));
    check(overall === tableRate, `${lang}: over the whole fight the side meter and the damage table give the same rate (${overall})`);
    check(tableBasis.includes(fightClock) && (await text(page, '[data-part="meter-rate-basis"]')).includes(fightClock), `${lang}: both say they divide by the ${fightClock} of fight`);
    await page.click('[data-action="meter-basis"]');
    await page.waitForSelector('[data-part="meter-panel"][data-basis="infight"]', WAIT);
    check((await text(page, '[data-part="meter-rate-basis"]')) !== tableBasis || infight === tableRate, `${lang}: the in-combat rate (${infight}) names its own time`);
    await shot(page, `meter-${lang}`);

    // The texts of the interface language: player controls, pre-pull mark, specialisation.
    // Each toggle carries both of its labels.
    const labels = async (name) => page.$$eval(`.plyr__controls [data-plyr="${name}"] .plyr__sr-only`, (els) => els.map((e) => e.textContent.trim()).sort());
    check(JSON.stringify(await labels('play')) === JSON.stringify([msg(lang, 'playerControls.pause'), msg(lang, 'playerControls.play')].sort()), `${lang}: the player's play button says "${msg(lang, 'playerControls.play')}" and "${msg(lang, 'playerControls.pause')}"`);
    check((await labels('fullscreen')).includes(msg(lang, 'playerControls.enterFullscreen')), `${lang}: and its full-screen button "${msg(lang, 'playerControls.enterFullscreen')}"`);
    check(JSON.stringify(await labels('rewind')) === JSON.stringify([msg(lang, 'playerControls.rewind', { s: 10 })]), `${lang}: and rewinding "${msg(lang, 'playerControls.rewind', { s: 10 })}"`);
    await page.click('[data-part="side-panel"] [data-tab="roster"]');
    const spec = pull.roster[0]?.spec;
    if (spec) {
      const name = msg(lang, `inspect.specs.${spec}`);
      check((await text(page, '[data-part="side-panel"] .body')).includes(name), `${lang}: the roster names the specialisation "${name}"`);
    }

    // The key without a known time limit, and the manual recording.
    const key = await text(page, '[data-row="single"][data-id="key-1"]');
    check(key.includes(msg(lang, 'result.depleted')) && !key.includes(msg(lang, 'result.inTime')), `${lang}: the finished key of a dungeon without a stored time limit or rating shows as depleted (${key})`);
    await page.click('[data-row="single"][data-id="key-1"]');
    await page.waitForSelector('[data-part="run-detail"][data-id="key-1"]', WAIT);
    check((await text(page, '[data-part="run-detail"] .top')).includes(msg(lang, 'resultBadge.depleted')), `${lang}: and its detail's badge says so`);
    check((await text(page, '[data-row="single"][data-id="manual-1"]')).includes(msg(lang, 'tries.manualTitle')), `${lang}: the manual recording is named "${msg(lang, 'tries.manualTitle')}"`);
    await shot(page, `key-${lang}`);

    // "Show in folder" without a file manager.
    await page.click('[data-row="single"][data-id="manual-1"]', { button: 'right' });
    await page.click('[data-part="context-menu"] [data-action="reveal"]');
    await toastAppears(page, msg(lang, 'errors.reveal'));
    check(true, `${lang}: "Show in folder" says the folder could not be opened when no file manager starts`);

    // The record button's first click says what it did.
    await page.click('.rail [data-action="record"]');
    await page.waitForSelector('[data-part="recorder-confirm"]', WAIT);
    check((await text(page, '[data-part="recorder-confirm"]')) === msg(lang, 'rail.confirmRecord'), `${lang}: the first click on record asks for a second one in words`);
    await shot(page, `record-armed-${lang}`);
    await page.waitForSelector('[data-part="recorder-confirm"]', { state: 'detached', ...WAIT });

    // Settings: the storage drive, the limits' notes, a link, the update check, the boss database.
    await page.click('[data-nav="settings"]');
    await page.click('.settings-nav [data-nav-section="storage"]');
    await page.waitForSelector('[data-part="drive"] .legend', WAIT);
    const disk = (await invoke(page, 'disk_status', { withUsage: true })).value;
    const [used] = execFileSync('df', ['--output=used', '-B1', recordings], { encoding: 'utf8' }).trim().split('\n').slice(1).map(Number);
    const other = Math.max(0, disk.total_bytes - disk.free_bytes - disk.used_by_app_bytes);
    // Other processes write to the same volume meanwhile: a few MB either way.
    check(Math.abs(other - Math.max(0, used - disk.used_by_app_bytes)) < 50e6, `${lang}: "other files" is what the files on the drive take besides the recordings (${other} bytes, df: ${used - disk.used_by_app_bytes})`);
    check((await text(page, '[data-part="drive"] .legend')).includes(msg(lang, 'settings.storage.drvOther')), `${lang}: the legend names it`);
    const storageText = await text(page, '[data-settings="storage"]');
    check(storageText.includes(msg(lang, 'settings.storage.capUnlimited')) && storageText.includes(msg(lang, 'settings.storage.freeOff')), `${lang}: the limits' notes say what 0 means, whatever the value`);
    await shot(page, `storage-${lang}`);
    await page.click('.settings-nav [data-nav-section="general"]');
    await page.click('[data-action="legal-imprint"]');
    await toastAppears(page, msg(lang, 'errors.openLink'));
    check(true, `${lang}: a link says no browser could be started`);
    await page.click('[data-action="update-check"]');
    await page.waitForSelector('[data-part="update-check-failed"]', { timeout: 60_000 });
    check((await text(page, '[data-part="update-check-failed"]')) === msg(lang, 'update.checkFailed') && !(await page.$('[data-part="up-to-date"]')), `${lang}: "Check for updates" says the update server could not be asked`);
    await page.click('.settings-nav [data-nav-section="integrations"]');
    await page.click('[data-action="db-check"]');
    await page.waitForSelector('[data-part="db-result"]', { timeout: 60_000 });
    const dbResult = await text(page, '[data-part="db-result"]');
    check(dbResult.startsWith(msg(lang, 'settings.integrations.encounterDbUnreachable').split('{')[0].trim()) && dbResult !== msg(lang, 'settings.integrations.encounterDbUpToDate'), `${lang}: the boss database's check says the server could not be reached (${dbResult})`);
    await shot(page, `integrations-${lang}`);
    await page.click('[data-action="settings-back"]');
  }

  // The German reopen page.
  {
    const again = await elsewhere.newPage();
    await again.goto(url);
    check((await again.isVisible('section[lang="de"]')) && !(await again.isVisible('section[lang="en"]')), 'the reopen page follows the interface language');
    check((await text(again, 'section[lang="de"] h1')) === msg('de', 'reopen.title'), 'and speaks German now');
    await shot(again, 'reopen-de');
    await again.close();
  }
  void origin;
  for (const v of await page.evaluate(() => window.__csp)) problems.push(`main policy: ${v}`);
  check(problems.length === 0, `no console error and no policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
} catch (e) {
  // The state that failed, for the one who reads the output.
  if (page) await shot(page, 'failure').catch(() => {});
  throw e;
} finally {
  await browser?.close();
  await stopProcess(backEnd.child);
  rmSync(work, { recursive: true, force: true });
}
