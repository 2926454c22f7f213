// End-to-end check of the main window's layout against the real back end:
//   node e2e/layout.mjs <dusklanterns binary> <dlctl binary> <output folder>
// A library of real pulls (truth_data.mjs) in the main window at 1280×720,
// 1400×850 and 1920×1080, in English and then in German: the library with
// a pull and its player in the video view, in the overview with its
// side panel and in replay mode, the full analysis with its tabs and tables,
// the deaths, the view editor, the raid-night overview, the uploads page and
// the settings page.
// In each, no element may run out of the column that holds it, every button
// must be clickable where it is drawn, tab labels must not be cut, and the
// player keeps its whole control bar, a usable seek bar and at least a third
// of the view's height. The title, badges and buttons of the run detail's
// head stay whole on one line, the marks over the picture (name plate, stage
// switch, countdown, drawing pen) never overlap, the replay leaves no strip of
// the video under the controls, tables fit their column, and the night's time
// line keeps its labels inside. Screenshots of each state; no console error and no
// policy violation may occur. Skipped (exit 0) without the shared logs.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { WAIT, check, realtimeUnreachable, setLanguage, startBackEnd, stopProcess, uiDir, watchPage } from './backend.mjs';
import { cutLabels, cutOrWrapped, overflowing, overlapping, playerProblems, scrollsSideways, unclickable } from './layout_check.mjs';
import { requireLogs, prepareTruthLibrary } from './truth_data.mjs';

const [binary, dlctl, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl) {
  console.error('usage: node e2e/layout.mjs <dusklanterns binary> <dlctl binary> [output folder]');
  process.exit(2);
}
requireLogs();
const work = mkdtempSync(join(tmpdir(), 'dl-ui-layout-'));
const appData = join(work, 'appdata');
const uiDist = join(work, 'ui');
mkdirSync(outDir, { recursive: true });
prepareTruthLibrary(dlctl, appData, join(work, 'recordings'));
console.log('ok - a raid evening, a key and a manual recording are in the library');
await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });
const backEnd = startBackEnd(binary, { APPDATA: appData, DL_UI_DIR: uiDist, NO_COLOR: '1' });
const SIZES = [
  [1280, 720],
  [1400, 850],
  [1920, 1080],
];
// The columns of the main window.
const COLUMNS = ['.rail', '[data-part="pull-list"]', '[data-part="run-detail"] .top', '[data-part="run-detail"] .stagecol', '[data-part="side-panel"]', '[data-part="evening"]', '[data-test="uploads-page"]', '.settings-page'];
// The marks drawn over the picture.
const STAGE_MARKS = ['.plate', '[data-part="stage-switch"]', '.countdown', '[data-action="annotate"]', '[data-part="pov-switcher"]'];
const problems = [];
let browser;

async function shot(page, name) {
  const path = join(outDir, `ui-layout-${name}.png`);
  await page.screenshot({ path });
  console.log(`screenshot - ${path}`);
}
// The page as it stands must pass every layout check; the failures of the
// whole walk are collected, so that one run names all of them.
const failures = [];
function expect(ok, what, found) {
  if (ok) console.log(`ok - ${what}`);
  else {
    console.log(`not ok - ${what}: ${found.join('; ')}`);
    failures.push(what);
  }
}
async function judge(page, what, { player = false, tabs = null } = {}) {
  const overflow = await overflowing(page, COLUMNS);
  expect(overflow.length === 0, `${what}: nothing runs out of its column`, overflow);
  if (tabs) {
    const cut = await cutLabels(page, tabs);
    expect(cut.length === 0, `${what}: no tab label is cut`, cut);
  }
  if (player) {
    const bad = await playerProblems(page, '[data-part="run-detail"]');
    expect(bad.length === 0, `${what}: the player keeps its controls, its seek bar and a third of the view`, bad);
  }
  const covered = await unclickable(page, '.shell');
  expect(covered.length === 0, `${what}: every button can be clicked`, covered);
  await page.evaluate(() => document.querySelector('[data-part="run-detail"]')?.scrollTo(0, 0));
}

// Boss names of the head: a short one keeps one line, a long one may take a
// second line but is never cut, and the badges and buttons beside it stay whole.
const HEAD_NAMES = [
  ['Plexus Sentinel', 1],
  ['Dimensius, the All-Devouring', 2],
  ['Tindral Sageswift, Seer of the Flame', 2],
];
async function judgeHead(page, what) {
  for (const [name, maxLines] of HEAD_NAMES) {
    const title = await page.evaluate(([name, maxLines]) => {
      // The text node the page rendered is changed in place and set back, so the page keeps it.
      const text = document.querySelector('[data-part="run-detail"] .top h1').firstChild;
      const h1 = text.parentElement;
      const before = text.data;
      text.data = name;
      const out = [];
      if (h1.scrollWidth > h1.clientWidth + 1 || h1.scrollHeight > h1.clientHeight + 1)
        out.push(`"${name}" needs ${h1.scrollWidth}×${h1.scrollHeight} px, has ${h1.clientWidth}×${h1.clientHeight}`);
      const lines = Math.round(h1.clientHeight / parseFloat(getComputedStyle(h1).lineHeight));
      if (lines > maxLines) out.push(`"${name}" takes ${lines} lines`);
      return { out, before };
    }, [name, maxLines]);
    const parts = await cutOrWrapped(page, '[data-part="run-detail"] .top .badge, [data-part="run-detail"] .top .diff, [data-part="run-detail"] .top button');
    await page.evaluate((before) => {
      document.querySelector('[data-part="run-detail"] .top h1').firstChild.data = before;
    }, title.before);
    expect(title.out.length === 0, `${what}: the boss name "${name}" is not cut in the head`, title.out);
    expect(parts.length === 0, `${what}: beside "${name}" the head's badges and buttons stay whole on one line`, parts);
  }
}

async function openPull(page, id) {
  if (!(await page.$(`[data-row="pull"][data-id="${id}"]`))) await page.click('[data-row="session"]');
  await page.click(`[data-row="pull"][data-id="${id}"]`);
  await page.waitForSelector(`[data-part="run-detail"][data-id="${id}"]`, WAIT);
}

try {
  const url = await backEnd.url;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1400, height: 850 } });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem('ui.onboarded', '1');
  });
  const page = await context.newPage();
  watchPage(page, 'main', problems, [realtimeUnreachable]);
  await page.goto(url);
  await page.waitForSelector('.shell', WAIT);
  // The notices of a machine that cannot record and has no game set up stay:
  // a new user sees them too.
  for (const lang of ['en', 'de']) {
    await setLanguage(page, lang);
    for (const [width, height] of SIZES) {
      const size = `${width}x${height}`;
      await page.setViewportSize({ width, height });
      await page.click('.rail [data-category="all"]');
      await page.waitForSelector('[data-row="session"]', WAIT);

      // The pull with its player in the video view and in the overview, then the full analysis.
      await openPull(page, 'pull-2');
      await page.click('[data-part="run-detail"] [data-view="video"]');
      await page.waitForSelector('[data-part="run-detail"].cinema .plyr__controls', WAIT);
      await shot(page, `video-${lang}-${size}`);
      await judge(page, `${lang} ${size} video view`, { player: true, tabs: '[data-part="side-panel"] [data-tab]' });
      await page.click('[data-part="run-detail"] [data-view="analytics"]');
      // Below 1361 px the panel waits for its button; it is in the page all the same.
      await page.waitForSelector('[data-part="run-detail"] [data-part="side-panel"]', { state: 'attached', ...WAIT });
      await page.waitForSelector('[data-part="run-detail"] .plyr__controls', WAIT);
      await shot(page, `overview-${lang}-${size}`);
      await judge(page, `${lang} ${size} overview`, { player: true, tabs: '[data-part="side-panel"] [data-tab], [data-part="run-detail"] [data-view]' });
      await judgeHead(page, `${lang} ${size} overview`);
      const marks = await overlapping(page, '[data-part="run-detail"] .stage', STAGE_MARKS);
      expect(marks.length === 0, `${lang} ${size} overview: the marks over the picture do not overlap`, marks);

      // Replay mode: the stage takes the picture's place down to the control bar.
      await page.click('[data-part="run-detail"] [data-stage="replay"]');
      await page.waitForSelector('[data-part="run-detail"] .replay-stage', WAIT);
      await page.waitForFunction(() => {
        const stage = document.querySelector('[data-part="run-detail"] .replay-stage')?.getBoundingClientRect();
        const bar = document.querySelector('[data-part="run-detail"] .plyr__controls')?.getBoundingClientRect();
        return stage && bar && Math.abs(stage.bottom - bar.top) <= 1;
      }, null, WAIT).catch(() => {});
      await shot(page, `replay-${lang}-${size}`);
      await judge(page, `${lang} ${size} replay mode`, { player: true });
      const strip = await page.evaluate(() => {
        const stage = document.querySelector('[data-part="run-detail"] .replay-stage').getBoundingClientRect();
        const bar = document.querySelector('[data-part="run-detail"] .plyr__controls').getBoundingClientRect();
        const ground = getComputedStyle(document.querySelector('[data-part="run-detail"] .plyr__controls')).backgroundColor;
        return { gap: Math.round(bar.top - stage.bottom), covered: Math.round(stage.bottom - bar.top), ground };
      });
      expect(strip.gap <= 1 && strip.covered <= 1 && !/rgba\(.*, 0\)$|transparent/.test(strip.ground),
        `${lang} ${size} replay mode: the replay meets the control bar, which stands on its own ground`, [JSON.stringify(strip)]);
      const replayMarks = await overlapping(page, '[data-part="run-detail"] .stage', STAGE_MARKS);
      expect(replayMarks.length === 0, `${lang} ${size} replay mode: the marks over the stage do not overlap`, replayMarks);
      await page.click('[data-part="run-detail"] [data-stage="video"]');
      await page.waitForSelector('[data-part="run-detail"] .replay-stage', { state: 'detached', ...WAIT });
      // The side-panel button hides the panel and brings it back, at every width.
      const panelShown = () => page.$eval('[data-part="run-detail"] [data-part="side-panel"]', (el) => getComputedStyle(el).display !== 'none').catch(() => false);
      const before = await panelShown();
      await page.click('[data-part="run-detail"] [data-action="side-panel"]');
      const toggled = await panelShown();
      await page.click('[data-part="run-detail"] [data-action="side-panel"]');
      expect(toggled !== before && (await panelShown()) === before, `${lang} ${size} the side-panel button hides and shows the panel`, [`shown ${before} → ${toggled}`]);
      // The drawing toolbar: every tool can be clicked inside the player.
      await page.click('[data-part="run-detail"] [data-action="annotate"]');
      await page.waitForSelector('[data-part="annotator-bar"]', WAIT);
      const barCovered = await unclickable(page, '[data-part="annotator-bar"]');
      expect(barCovered.length === 0, `${lang} ${size} every button of the drawing toolbar can be clicked`, barCovered);
      await page.click('[data-action="close-annotator"]');
      await page.click('[data-part="run-detail"] [data-view="full"]');
      await page.waitForSelector('[data-part="full-analytics"][data-loading="0"] [data-part="player-table"]', { timeout: 120_000 });
      await shot(page, `analysis-${lang}-${size}`);
      await judge(page, `${lang} ${size} full analysis`, { tabs: '[data-part="full-analytics"] .tabs button' });
      for (const tab of ['deaths', 'casts', 'views']) {
        await page.click(`[data-part="full-analytics"] [data-tab="${tab}"]`);
        await page.waitForSelector(`[data-part="full-analytics"] [data-tab="${tab}"].on`, WAIT);
        // The tab once its data is in and its transitions have ended.
        await page.waitForSelector('[data-part="full-analytics"][data-loading="0"]', WAIT);
        await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity), null, WAIT);
        await shot(page, `tab-${tab}-${lang}-${size}`);
        await judge(page, `${lang} ${size} ${tab} tab`);
        if (tab === 'deaths') {
          const wide = await scrollsSideways(page, '[data-part="full-analytics"] .dt-scroll');
          expect(wide.length === 0, `${lang} ${size} deaths tab: the table fits its column, no column is cut`, wide);
        }
      }
      // The view editor over a new view.
      await page.click('[data-part="views-tab"] [data-action="view-new"]');
      await page.waitForSelector('[data-part="view-name"]', WAIT);
      await shot(page, `view-editor-${lang}-${size}`);
      await judge(page, `${lang} ${size} view editor`);
      await page.click('[data-action="view-close"]');
      if (await page.$('[data-action="discard-yes"]')) await page.click('[data-action="discard-yes"]');
      await page.click('[data-part="full-analytics"] [data-tab="dmg"]');

      // The raid-night overview of the evening.
      await page.click('[data-action="open-evening"]');
      await page.waitForSelector('[data-part="evening"]', WAIT);
      await shot(page, `evening-${lang}-${size}`);
      await judge(page, `${lang} ${size} raid-night overview`);
      const outside = await page.evaluate(() => {
        const svg = document.querySelector('[data-part="night-line-chart"]').getBoundingClientRect();
        return [...document.querySelectorAll('[data-part="night-line-chart"] text')]
          .map((t) => ({ t: t.textContent, r: t.getBoundingClientRect() }))
          .filter(({ r }) => r.left < svg.left - 1 || r.right > svg.right + 1)
          .map(({ t, r }) => `"${t}" at ${Math.round(r.left)}–${Math.round(r.right)} outside ${Math.round(svg.left)}–${Math.round(svg.right)}`);
      });
      expect(outside.length === 0, `${lang} ${size} raid-night overview: every label of the time line lies inside it`, outside);

      // The uploads page (signed out here: its notice and the way to the cloud settings).
      await page.click('[data-nav="uploads"]');
      await page.waitForSelector('[data-test="uploads-page"]', WAIT);
      await shot(page, `uploads-${lang}-${size}`);
      await judge(page, `${lang} ${size} uploads page`);
      const uploadsBox = await page.evaluate(() => {
        const view = document.querySelector('.view').getBoundingClientRect();
        const pageBox = document.querySelector('[data-test="uploads-page"]').getBoundingClientRect();
        return { view: Math.round(view.width), page: Math.round(pageBox.width) };
      });
      expect(Math.abs(uploadsBox.view - uploadsBox.page) <= 1, `${lang} ${size} uploads page: the page takes the whole view`, [JSON.stringify(uploadsBox)]);
      await page.click('.rail [data-category="all"]');
      await page.waitForSelector('[data-part="pull-list"]', WAIT);

      // The settings page, section by section.
      await page.click('[data-nav="settings"]');
      await page.waitForSelector('.settings-page', WAIT);
      for (const section of await page.$$eval('.settings-nav [data-nav-section]', (els) => els.map((e) => e.dataset.navSection))) {
        await page.click(`.settings-nav [data-nav-section="${section}"]`);
        await page.waitForSelector(`.settings-page[data-section="${section}"]`, WAIT);
        await judge(page, `${lang} ${size} settings ${section}`, { tabs: '.settings-nav [data-nav-section]' });
      }
      await shot(page, `settings-${lang}-${size}`);
      await page.click('[data-action="settings-back"]');
    }
  }
  // At 1100 px the pull list gives way to the run detail and opens as an overlay over it.
  await setLanguage(page, 'en');
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.click('.rail [data-category="all"]');
  if (!(await page.$('[data-part="run-detail"]'))) await openPull(page, 'pull-2');
  await page.waitForSelector('[data-part="run-detail"]', WAIT);
  const listShown = () => page.evaluate(() => {
    const el = document.querySelector('[data-part="pull-list"]');
    return !!el && getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().width > 0;
  });
  check(!(await listShown()), '1100 px: the pull list is hidden beside the run detail');
  await page.click('[data-part="run-detail"] [data-action="toggle-tries"]');
  await page.waitForSelector('[data-part="tries-backdrop"]', WAIT);
  check(await listShown(), '1100 px: the pull list button opens the list over the run detail');
  await shot(page, 'narrow-tries-overlay');
  // The overlay covers the run detail on purpose: only its own buttons must be free.
  const overOverflow = await overflowing(page, COLUMNS);
  expect(overOverflow.length === 0, '1100 px pull list overlay: nothing runs out of its column', overOverflow);
  const overCovered = await unclickable(page, '[data-part="pull-list"]');
  expect(overCovered.length === 0, '1100 px pull list overlay: every button of the list can be clicked', overCovered);
  const box = await page.locator('[data-part="tries-backdrop"]').boundingBox();
  await page.mouse.click(box.x + box.width - 20, box.y + box.height / 2);
  await page.waitForSelector('[data-part="tries-backdrop"]', { state: 'detached', ...WAIT });
  check(!(await listShown()), '1100 px: a click on the backdrop closes the overlay');
  await page.click('[data-part="run-detail"] [data-action="toggle-tries"]');
  await page.waitForSelector('[data-part="tries-backdrop"]', WAIT);
  const shownId = await page.getAttribute('[data-part="run-detail"]', 'data-id');
  if (!(await page.$('[data-row="pull"]'))) await page.click('[data-row="session"]');
  const other = await page.$$eval('[data-row="pull"]', (rows, id) => rows.map((r) => r.dataset.id).find((x) => x !== id), shownId);
  await page.click(`[data-row="pull"][data-id="${other}"]`);
  await page.waitForSelector(`[data-part="run-detail"][data-id="${other}"]`, WAIT);
  await page.waitForSelector('[data-part="tries-backdrop"]', { state: 'detached', ...WAIT });
  check(!(await listShown()), '1100 px: picking a pull in the overlay shows it and closes the overlay');

  check(failures.length === 0, `every view passes the layout checks${failures.length ? ` (${failures.length} failed: ${failures.join('; ')})` : ''}`);
  for (const v of await page.evaluate(() => window.__csp)) problems.push(`main policy: ${v}`);
  check(problems.length === 0, `no console error and no policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
} finally {
  await browser?.close();
  await stopProcess(backEnd.child);
  rmSync(work, { recursive: true, force: true });
}
