// End-to-end check of the analysis view against the real back end:
//   node e2e/analysis.mjs <dusklanterns binary> <dlctl binary> <output folder>
// The library holds pulls made from the shared real game logs (each framed
// as one boss encounter and saved as the recording's log slice, the way the
// recorder keeps it). The page builds the first package through its notice,
// then every tab is read and compared with what `dlctl analysis …` prints for
// the same pull. Screenshots in English and German; no console error and no
// policy violation may occur. Without the shared logs: skipped (exit 0 with the
// reason), failed under CI=true.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { framedPull } from './pull_files.mjs';
import { WAIT, check, msg, startBackEnd, stopProcess, uiDir, watchPage, invoke, requireRealLogs } from './backend.mjs';

const [binary, dlctl, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl) {
  console.error('usage: node e2e/analysis.mjs <dusklanterns binary> <dlctl binary> [output folder]');
  process.exit(2);
}
const LOGS = ['torghast-20210103-001_Full.txt.gz', 'torghast-20201221-001_Full.txt.gz'];
// A long run with deaths and Cauterize saves of one mage.
const DEATH_LOG = 'torghast-20201223-001_Partial.txt.gz';
const logsDir = requireRealLogs([...LOGS, DEATH_LOG]);
const work = mkdtempSync(join(tmpdir(), 'dl-ui-analysis-'));
const appData = join(work, 'appdata');
const uiDist = join(work, 'ui');
const recordings = join(work, 'recordings');
mkdirSync(join(appData, 'DuskLanterns'), { recursive: true });
mkdirSync(recordings, { recursive: true });
mkdirSync(outDir, { recursive: true });
writeFileSync(join(appData, 'DuskLanterns', 'config.toml'), `recordings_dir = ${JSON.stringify(recordings)}\n`);
// Mechanics of the framed encounter, read from the local definitions file:
// a circle checked for enemies near the player, a cast to interrupt, a hit
// to avoid and a plain listed cast with milliseconds.
const ENCOUNTER = 9999;
const MECHANICS = [
  { id: 'firebolt', label: 'Firebolt', color: '#ff8c1a', trigger: { type: 'hit', spells: [275983] }, place: { type: 'target' }, shape: { type: 'circle', radius: 6 }, life: { type: 'duration', ms: 1000 }, rules: [{ who: 'enemies', max: 0 }] },
  { id: 'fireball', label: 'Fireball', color: '#3f8cff', trigger: { type: 'cast_start', spells: [270246] }, place: { type: 'source' }, shape: { type: 'none' }, life: { type: 'cast' }, kicks: true, list: true },
  { id: 'fanning', label: 'Fanning the Flames', color: '#ff3f3f', trigger: { type: 'hit', spells: [308030] }, place: { type: 'target' }, shape: { type: 'mark' }, life: { type: 'duration', ms: 1000 }, avoid: true, list: true },
  { id: 'harrow', label: 'Harrow', color: '#c04dff', trigger: { type: 'cast', spells: [347404] }, place: { type: 'source' }, shape: { type: 'none' }, life: { type: 'duration', ms: 3000 }, list: true, list_ms: true },
];
writeFileSync(join(appData, 'DuskLanterns', 'mechanics.local.json'), JSON.stringify({ [ENCOUNTER]: MECHANICS }));
const env = { ...process.env, APPDATA: appData, DL_LOCAL_OVERRIDES: '1' };

// A real log framed as one boss encounter, in the library (pull_files.mjs).
function preparePull(log, id, repeat = 1) {
  return framedPull({ logsDir, log, recordings, id, repeat, dlctl, env });
}
// The back end files the recordings into folders of its own: the video's path now.
function videoOf(id, folder = recordings) {
  for (const e of readdirSync(folder, { withFileTypes: true })) {
    const p = join(folder, e.name);
    if (e.isDirectory()) {
      const found = videoOf(id, p);
      if (found) return found;
    } else if (e.name === `${id}.mp4`) return p;
  }
  return null;
}
// Fight seconds as the interface's clock.
const clock = (secs) => {
  const s = Math.round(secs);
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
};
const dl = (...args) => JSON.parse(execFileSync(dlctl, ['analysis', ...args], { env, encoding: 'utf8', maxBuffer: 1 << 30 }));
// One interface command run by dlctl in-process: its answer.
function dlInvoke(name, args) {
  const out = execFileSync(dlctl, ['invoke', name, JSON.stringify(args)], { env, encoding: 'utf8', maxBuffer: 1 << 30 });
  const line = out.split('\n').find((l) => l.startsWith('ok: '));
  if (!line) throw new Error(`dlctl invoke ${name}: ${out.slice(0, 200)}`);
  return JSON.parse(line.slice(4));
}
const shortName = (name) => name.split('-')[0];
// Fight ms as minutes, seconds and milliseconds.
const clockMs = (ms) => `${String(Math.floor(ms / 60000)).padStart(2, '0')}:${String(Math.floor((ms % 60000) / 1000)).padStart(2, '0')}.${String(ms % 1000).padStart(3, '0')}`;

// The interface's compact number, in the language the walk is in (German
// writes the decimal comma).
let compactLang = 'en';
function compact(value) {
  const v = Math.abs(value);
  const one = (x) => {
    const s = (Math.round(x * 10) / 10).toFixed(1);
    return s.endsWith('.0') ? s.slice(0, -2) : s;
  };
  const dec = (x) => (compactLang === 'de' ? one(x).replace('.', ',') : one(x));
  if (v >= 1e6) return `${dec(v / 1e6)}M`;
  if (v >= 1e3) {
    const k = Math.round(v / 1e3);
    return k >= 1000 ? `${dec(v / 1e6)}M` : `${k}k`;
  }
  const r = Math.round(v * 10) / 10;
  return r >= 1000 ? '1k' : dec(r);
}
// Per source: the sum of `amount` over the rows of the kinds.
function sums(rows, kinds) {
  const out = new Map();
  for (const r of rows) if (kinds.includes(r.kind)) out.set(r.source, (out.get(r.source) ?? 0) + r.amount);
  return [...out].sort((a, b) => b[1] - a[1]);
}

// The built-in shield-damage view as dlctl runs it on one pull: the
// absorbed amounts per player (the page's preamble reduced to plain texts).
const shieldFile = join(work, 'shield-damage.js');
writeFileSync(shieldFile, `var t = (s) => s;\n${readFileSync(join(uiDir, 'src/lib/analysis/builtinViews/shield-damage.js'), 'utf8')}`);
function shieldSums(...videoFiles) {
  const total = new Map();
  for (const v of videoFiles) {
    const got = JSON.parse(execFileSync(dlctl, ['script', 'run', shieldFile, v, '--params', '{"enemies":""}'], { env, encoding: 'utf8' }));
    const data = got.result?.data ?? got.data ?? {};
    for (const [name, amount] of Object.entries(data)) total.set(name, (total.get(name) ?? 0) + amount);
  }
  return [...total].sort((x, y) => y[1] - x[1]).map(([name, amount]) => [name, compact(amount)]);
}
async function viewBars(page) {
  return page.$$eval('[data-part="views-tab"] [data-block="bars"] .barrow', (rows) =>
    rows.map((r) => [r.getAttribute('data-player'), r.querySelector('.mono').childNodes[0].textContent.trim()]),
  );
}

preparePull(LOGS[0], 'pull-a');
preparePull(LOGS[1], 'pull-b');
// Its package is built up front, so the notice still counts the two above.
const deathVideo = preparePull(DEATH_LOG, 'pull-c');
execFileSync(dlctl, ['analysis', 'convert', deathVideo], { env, stdio: ['ignore', 'ignore', 'inherit'] });
// A pull whose meter answer is past the size the shell sends over the
// socket: the page reads it from its address in a worker. Built up front.
const largeVideo = preparePull(LOGS[0], 'pull-large', 30);
execFileSync(dlctl, ['analysis', 'convert', largeVideo], { env, stdio: ['ignore', 'ignore', 'inherit'] });
const videos = [];
// A plain black video of `secs` seconds in the recordings folder, played by the run detail.
let runVideo = null;
function makeVideo(secs, name = 'run') {
  const folder = join(recordings, 'played');
  mkdirSync(folder, { recursive: true });
  const path = join(folder, `${name}.mp4`);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=black:s=160x90:r=5', '-t', String(Math.ceil(secs)), '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '5', '-movflags', '+faststart', path], { stdio: ['ignore', 'ignore', 'inherit'] });
  return path;
}
console.log('ok - two real pulls are in the library, their packages not built yet');

await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });
const backEnd = startBackEnd(binary, { APPDATA: appData, DL_UI_DIR: uiDist, NO_COLOR: '1', DL_LOCAL_OVERRIDES: '1' });
const problems = [];
let browser;
const text = async (page, selector) => ((await page.textContent(selector)) ?? '').trim();
async function shot(page, name) {
  const path = join(outDir, `ui-${name}.png`);
  await page.screenshot({ path, fullPage: true });
  console.log(`screenshot - ${path}`);
}
// The rows of the table on screen as {name: cells}.
async function tableRows(page, part) {
  return page.$$eval(`[data-part="${part}"] [data-part="row"]`, (rows) =>
    rows.map((r) => [...r.children].map((c) => (c.textContent ?? '').trim())),
  );
}
// The dispels tab without a player filter: the abilities to pick are the
// removed auras of dlctl's dispel rows (their `target`), and none of those
// stands as an enemy target.
async function checkDispelPickers(page, meter, label) {
  const dispels = meter.filter((r) => r.kind === 'dispel');
  if (!dispels.length) return console.log(`skip - ${label}: no dispels`);
  if (await page.$('[data-filter="player"] [data-action="picker-clear"]')) return console.log(`skip - ${label}: a player filter is set`);
  await openTab(page, 'dispel');
  const options = async (filter) => {
    await page.click(`[data-filter="${filter}"] [data-action="picker-open"]`);
    const values = await page.$$eval('[data-part="picker-list"] li[data-value]', (ls) => ls.map((l) => Number(l.dataset.value)).filter((v) => v !== 0));
    await page.click(`[data-filter="${filter}"] [data-action="picker-open"]`);
    return values.sort((a, b) => a - b);
  };
  const auras = [...new Set(dispels.map((r) => r.target))].sort((a, b) => a - b);
  const got = await options('ability');
  check(JSON.stringify(got) === JSON.stringify(auras), `${label}: the dispels tab offers dlctl's ${auras.length} removed auras as abilities (${got.length})`);
  check((await options('target')).length === 0, `${label}: the dispels tab offers no enemy target`);
}

async function openTab(page, tab) {
  await page.click(`[data-tab="${tab}"]`);
  await page.waitForSelector(`[data-tab="${tab}"].on`, WAIT);
}

// Damage done, damage taken, healing: per player the sum dlctl reports.
async function checkMeterTables(page, meter, label, after = async () => {}) {
  for (const [tab, kinds] of [
    ['dmg', ['dmg']],
    ['taken', ['taken', 'taken_absorb', 'taken_split']],
    ['heal', ['heal']],
  ]) {
    await openTab(page, tab);
    await page.waitForSelector(`[data-meter="${tab}"]`, WAIT);
    const want = sums(meter, kinds).map(([name, v]) => [name, compact(v)]);
    const got = (await tableRows(page, 'player-table')).map((cells) => [cells[1], cells[2]]);
    check(want.length > 0 && JSON.stringify(got) === JSON.stringify(want), `${label}: ${tab} lists ${JSON.stringify(want)} as dlctl does (${JSON.stringify(got)})`);
    await after(tab);
  }
}
try {
  const url = await backEnd.url;
  const base = new URL(url).origin;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1400, height: 900 } });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem('ui.onboarded', '1');
  });
  const main = await context.newPage();
  watchPage(main, 'main', problems, [/WebSocket connection to 'wss:\/\/dusklanterns\.app\//]);
  await main.goto(url);
  await main.waitForSelector('.shell', WAIT);

  for (const lang of ['en', 'de']) {
    compactLang = lang;
    const page = await context.newPage();
    watchPage(page, `analysis-${lang}`, problems, [/WebSocket connection to 'wss:\/\/dusklanterns\.app\//]);
    await page.goto(`${base}/e2e/harness.html?page=analysis&id=pull-a&enc=${ENCOUNTER}&lang=${lang}`);
    if (lang === 'en') {
      // No package yet: the notice offers the build, which runs through its steps.
      await page.waitForSelector('[data-part="legacy-notice"]', WAIT);
      check((await text(page, '[data-part="legacy-notice"] b')) === msg(lang, 'legacy.title'), 'a pull without a package shows the build notice');
      check(
        (await text(page, '[data-action="convert-all"]')) === msg(lang, 'legacy.convertAll', { n: 2 }),
        'with several pulls missing their package the notice offers to build them all',
      );
      await page.click('[data-action="convert-one"]');
    }
    await page.waitForSelector('[data-part="full-analytics"][data-loading="0"] [data-part="player-table"]', { timeout: 120_000 });
    check(true, `${lang}: the package is ready and the damage tab shows its table`);
    videos[0] = videoOf('pull-a');
    const meter = dl('meter', videos[0]);

    // Damage done, damage taken, healing: per player the sum dlctl reports.
    await checkMeterTables(page, meter, lang, (tab) => shot(page, `analysis-${tab}-${lang}`));

    // The side panel's meter of the same pull: dlctl's sums per player, the
    // rate over the distinct seconds with any row (or the whole fight), healing,
    // and the video selection as its window.
    {
      const panel = await context.newPage();
      watchPage(panel, `meter-${lang}`, problems, [/WebSocket connection to 'wss:\/\/dusklanterns\.app\//]);
      await panel.goto(`${base}/e2e/harness.html?page=meter&id=pull-a&lang=${lang}`);
      const panelRows = async () => {
        await panel.waitForSelector('[data-part="meter-panel"][data-loading="0"] [data-part="meter-row"]', WAIT);
        return panel.$$eval('[data-part="meter-row"]', (rows) =>
          rows.map((r) => [r.getAttribute('data-player'), r.querySelector('[data-cell="value"]').textContent.trim(), r.querySelector('[data-cell="rate"]').textContent.trim()]),
        );
      };
      const activeSecs = (rows) => Math.max(1, new Set(rows.map((r) => r.t)).size);
      const wantPanel = (rows, kind, divisor) => sums(rows, [kind]).map(([name, v]) => [name, compact(v), compact(v / divisor)]);
      const dmgWant = wantPanel(meter, 'dmg', activeSecs(meter));
      const dmgGot = await panelRows();
      check(dmgWant.length > 0 && JSON.stringify(dmgGot) === JSON.stringify(dmgWant), `${lang}: the side panel meter shows dlctl's damage and in-fight rates (${JSON.stringify(dmgGot.slice(0, 2))} …)`);
      const fightSecs = dlInvoke('analysis_fight_ms', { id: 'pull-a' }) / 1000;
      await panel.click('[data-action="meter-basis"]');
      await panel.waitForSelector('[data-part="meter-panel"][data-basis="overall"]', WAIT);
      const overallGot = await panelRows();
      const overallWant = wantPanel(meter, 'dmg', Math.max(1, fightSecs));
      check(JSON.stringify(overallGot) === JSON.stringify(overallWant), `${lang}: the overall rate divides by dlctl's fight length of ${fightSecs} s`);
      await panel.click('[data-action="meter-heal"]');
      await panel.waitForSelector('[data-part="meter-panel"][data-kind="heal"]', WAIT);
      const healGot = await panelRows();
      const healWant = wantPanel(meter, 'heal', Math.max(1, fightSecs));
      check(healWant.length > 0 && JSON.stringify(healGot) === JSON.stringify(healWant), `${lang}: the side panel meter shows dlctl's healing (${healWant.length} healers)`);
      await panel.hover('[data-part="meter-row"]');
      await panel.waitForSelector('[data-part="meter-tip"]', WAIT);
      check((await text(panel, '[data-part="meter-tip"]')).includes(msg(lang, 'meter.overheal')), `${lang}: the healing tip names the overhealing`);
      await panel.click('[data-action="meter-dmg"]');
      await panel.click('[data-action="meter-basis"]');
      // From the first damage on, for 30 s (the pull has no lead-in here).
      const selFrom = Math.min(...meter.filter((r) => r.kind === 'dmg').map((r) => r.t));
      await panel.fill('[data-part="test-selection"]', `${selFrom} ${selFrom + 30}`);
      await panel.press('[data-part="test-selection"]', 'Enter');
      await panel.waitForSelector('[data-part="meter-panel"][data-window="sel"] [data-part="meter-window"]', WAIT);
      const inSel = meter.filter((r) => r.t >= selFrom && r.t <= selFrom + 30);
      const selWant = wantPanel(inSel, 'dmg', activeSecs(inSel));
      const selGot = await panelRows();
      check(selWant.length > 0 && JSON.stringify(selGot) === JSON.stringify(selWant), `${lang}: a selection of 30 s from ${clock(selFrom)} narrows the side panel meter to dlctl's rows there`);
      await shot(panel, `analysis-meter-panel-${lang}`);
      for (const v of await panel.evaluate(() => window.__csp)) problems.push(`meter-${lang} policy: ${v}`);
      await panel.close();
    }

    // Casts: per player the successful casts of `analysis casts`.
    const casts = dl('casts', videos[0]);
    await openTab(page, 'casts');
    // The form of the casts tab is kept across pages: the table first.
    await page.click('[data-action="cast-table"]');
    await page.waitForSelector('[data-meter="casts"]', WAIT);
    const castWant = sums(
      casts.filter((c) => c.success !== false).map((c) => ({ kind: 'casts', source: c.source, amount: c.n ?? 1 })),
      ['casts'],
    ).map(([name, v]) => [name, String(v)]);
    const castGot = (await tableRows(page, 'player-table')).map((cells) => [cells[1], cells[2]]);
    check(JSON.stringify(castGot) === JSON.stringify(castWant), `${lang}: casts per player match dlctl (${castWant.length} players)`);
    // The timeline form: per player lane the casts of dlctl from 15 s before the pull, each once.
    await page.click('[data-action="cast-timeline"]');
    await page.waitForSelector('[data-part="cast-timeline"] [data-lane="player"]', WAIT);
    const perLane = new Map();
    const seenCast = new Set();
    for (const c of casts) {
      const key = `${c.source}|${c.ms}|${c.spell_id}`;
      if (c.pet || c.ms < -15000 || seenCast.has(key)) continue;
      seenCast.add(key);
      perLane.set(c.source, (perLane.get(c.source) ?? 0) + 1);
    }
    const laneGot = await page.$$eval('[data-part="cast-timeline"] [data-lane="player"]', (l) => l.map((x) => [x.getAttribute('data-player'), Number(x.getAttribute('data-count'))]));
    check(
      laneGot.length === perLane.size && laneGot.every(([p, n]) => perLane.get(p) === n),
      `${lang}: the cast timeline draws dlctl's casts per player (${JSON.stringify(laneGot)})`,
    );
    const firstLane = laneGot[0][0];
    await page.click(`[data-part="cast-timeline"] [data-lane="player"][data-player="${firstLane}"] button.label`);
    await page.waitForSelector('[data-part="cast-timeline"] [data-lane="ability"]', WAIT);
    const abilityCount = await page.$$eval('[data-part="cast-timeline"] [data-lane="ability"]', (l) => l.reduce((a, x) => a + Number(x.getAttribute('data-count')), 0));
    check(abilityCount === perLane.get(firstLane), `${lang}: ${firstLane}'s ability rows hold all ${abilityCount} casts`);
    await shot(page, `analysis-cast-timeline-${lang}`);
    // Ctrl + wheel zooms by 1.25 around the pointer and stops at 400 px per second.
    const ppsOf = async () => Number(await page.getAttribute('[data-part="cast-timeline"]', 'data-pps'));
    const startOf = async () => Number(await page.getAttribute('[data-part="cast-timeline"]', 'data-start'));
    const before = await ppsOf();
    const box = await page.locator('[data-part="cast-timeline"] .scroller').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 20);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -100);
    await page.waitForFunction((v) => Number(document.querySelector('[data-part="cast-timeline"]').dataset.pps) > v, before, WAIT);
    check(Math.abs((await ppsOf()) / before - 1.25) < 1e-3, `${lang}: Ctrl + wheel zooms the timeline in by 1.25`);
    for (let i = 0; i < 40; i++) await page.mouse.wheel(0, -100);
    await page.keyboard.up('Control');
    await page.waitForFunction(() => Number(document.querySelector('[data-part="cast-timeline"]').dataset.pps) === 400, null, WAIT);
    check(true, `${lang}: zooming past 400 pixels per second stops at 400`);
    // A press on the overview strip centres the view there.
    const strip = await page.locator('[data-part="overview"]').boundingBox();
    await page.mouse.click(strip.x + strip.width * 0.75, strip.y + strip.height / 2);
    await page.waitForFunction(() => Number(document.querySelector('[data-part="cast-timeline"]').dataset.start) > 0, null, WAIT);
    const centred = await startOf();
    const t0 = Math.min(0, Math.floor(Math.min(...[...seenCast].map((k) => Number(k.split('|')[1]))) / 1000));
    const fightLen = Number(dl('fight-ms', videos[0])) / 1000;
    const wantCentre = t0 + 0.75 * (fightLen - t0);
    const visible = (box.width - 220) / 400;
    check(Math.abs(centred + visible / 2 - wantCentre) < 2, `${lang}: the overview centres the view on ${clock(wantCentre)} (view starts at ${clock(centred)})`);


    // The drill-down of the top damage dealer: per ability the sums of dlctl.
    await openTab(page, 'dmg');
    const top = sums(meter, ['dmg'])[0][0];
    await page.click(`[data-part="player-table"] [data-player="${top}"]`);
    await page.waitForSelector('[data-part="ability-table"]', WAIT);
    // Spells of one name and school form one row, as in the breakdown.
    const spellInfo = new Map(dl('spells', videos[0]).map((s) => [s.spell_id, s]));
    const groupOf = (id) => (id === 0 ? 'melee' : `${spellInfo.get(id)?.name ?? `#${id}`}|${spellInfo.get(id)?.school ?? 0}`);
    const perGroup = new Map();
    const groupIds = new Map();
    for (const r of meter) {
      if (r.kind !== 'dmg' || r.source !== top) continue;
      const g = groupOf(r.spell_id);
      perGroup.set(g, (perGroup.get(g) ?? 0) + r.amount);
      groupIds.set(g, [...new Set([...(groupIds.get(g) ?? []), r.spell_id])]);
    }
    const spellCells = await page.$$eval('[data-part="ability-table"] [data-part="row"]', (rows) =>
      rows.map((r) => [Number(r.querySelector('[data-spell]')?.getAttribute('data-spell')), r.querySelector('[data-cell="amount"]')?.textContent?.trim()]),
    );
    const spellTotal = [...perGroup.values()].reduce((a, b) => a + b, 0);
    check(
      spellCells.length === perGroup.size && (await text(page, '[data-part="crumb"] .mono')) === compact(spellTotal),
      `${lang}: ${top}'s ${perGroup.size} abilities add up to dlctl's ${compact(spellTotal)}`,
    );
    const byRow = spellCells.map(([id, cell]) => [compact(perGroup.get(groupOf(id)) ?? NaN), cell]);
    check(
      byRow.every(([want, got]) => want === got),
      `${lang}: every ability row shows dlctl's amount for its spells (${JSON.stringify(byRow.slice(0, 3))} …)`,
    );
    // The tooltip of the first ability: its amount and its hits as dlctl counts them.
    const [firstId, firstCell] = spellCells[0];
    const firstHits = meter.filter((r) => r.kind === 'dmg' && r.source === top && groupOf(r.spell_id) === groupOf(firstId)).reduce((a, r) => a + (r.n ?? 1), 0);
    await page.hover(`[data-part="ability-table"] [data-spell="${firstId}"]`);
    await page.waitForSelector('[data-part="ability-tip"]', WAIT);
    check(
      (await text(page, '[data-part="ability-tip"] b')).endsWith(`· ${firstCell}`) &&
        (await text(page, '[data-part="ability-tip"] [data-cell="facts"]')).startsWith(`${firstHits} ${msg(lang, 'full.hits')}`),
      `${lang}: the tooltip of the first ability shows ${firstCell} and dlctl's ${firstHits} hits`,
    );
    await shot(page, `analysis-drill-${lang}`);
    await page.mouse.move(0, 0);
    await page.click('[data-action="back"]');
    await page.waitForSelector('[data-part="player-table"]', WAIT);

    // The tooltip of the top player: the top five abilities, the first with dlctl's largest sum.
    await page.hover(`[data-part="player-table"] [data-player="${top}"]`);
    await page.waitForSelector('[data-part="player-tip"]', WAIT);
    const perLabel = new Map();
    for (const r of meter) {
      if (r.kind !== 'dmg' || r.source !== top) continue;
      const k = `${r.spell_id === 0 ? 'melee' : (spellInfo.get(r.spell_id)?.name ?? r.spell_id)}|${r.pet ? r.pet_name ?? 'pet' : ''}`;
      perLabel.set(k, (perLabel.get(k) ?? 0) + r.amount);
    }
    const tipRows = await page.$$eval('[data-part="player-tip"] [data-part="tip-ability"]', (r) => r.map((x) => x.lastElementChild.textContent.trim()));
    const bestSum = Math.max(...perLabel.values());
    check(
      tipRows.length === Math.min(5, perLabel.size) && tipRows[0] === compact(bestSum),
      `${lang}: the tooltip of ${top} lists ${tipRows.length} abilities, the first with dlctl's ${compact(bestSum)}`,
    );
    await shot(page, `analysis-tooltip-${lang}`);
    await page.mouse.move(0, 0);

    // The filter expression: hits above 1k that are not melee, as dlctl's rows.
    const critWant = sums(meter.filter((r) => r.amount > 1000 && r.spell_id !== 0), ['dmg']).map(([name, v]) => [name, compact(v)]);
    await page.fill('[data-part="expr"]', 'amount > 1k and not spell = 0');
    const tableIs = (want) =>
      page.waitForFunction(
        (w) => JSON.stringify([...document.querySelectorAll('[data-part="player-table"] [data-part="row"]')].map((r) => [r.children[1].textContent.trim(), r.children[2].textContent.trim()])) === w,
        JSON.stringify(want),
        WAIT,
      );
    await tableIs(critWant);
    check(critWant.length > 0, `${lang}: the expression keeps dlctl's hits above 1k that are no melee ${JSON.stringify(critWant)}`);
    // Pinned, the filter stays after the field is cleared, and off it filters nothing.
    await page.click('[data-action="pin"]');
    await page.waitForSelector('[data-part="pin"][data-on="1"]', WAIT);
    await tableIs(critWant);
    const pins = await page.evaluate(() => JSON.parse(localStorage.getItem('analysis.meterPins') ?? '[]'));
    check(pins.length === 1 && pins[0].expr === 'amount > 1k and not spell = 0' && pins[0].tab === 'dmg' && (await page.inputValue('[data-part="expr"]')) === '', `${lang}: the pin is kept under "analysis.meterPins" and the field is cleared`);
    await page.click('[data-action="pin-toggle"]');
    await tableIs(sums(meter, ['dmg']).map(([name, v]) => [name, compact(v)]));
    check(true, `${lang}: a pin switched off filters nothing`);
    await page.click('[data-action="unpin"]');
    await page.waitForSelector('[data-part="pin"]', { state: 'detached', ...WAIT });
    // An expression ending in "and" is an error and filters nothing.
    await page.fill('[data-part="expr"]', 'amount > 10k and');
    await page.waitForSelector('[data-part="filter-bar"] [data-error="value"]', WAIT);
    const errTip = await page.getAttribute('[data-part="expr"]', 'title');
    check(errTip.startsWith(msg(lang, 'full.exprError.value', { word: '…' })), `${lang}: an expression ending in "and" shows "${errTip.split('\n')[0]}"`);
    await page.fill('[data-part="expr"]', '');
    // A target group: the bosses among the enemies hit, by dlctl's NPC health.
    const npcList = dl('npcs', videos[0]);
    const hitIds = [...new Set(meter.filter((r) => r.kind === 'dmg' && r.target !== 0).map((r) => r.target))];
    const hp = (id) => npcList.find((n) => n.npc_id === id)?.max_hp ?? 0;
    const known = hitIds.filter((id) => npcList.some((n) => n.npc_id === id));
    const topHp = Math.max(0, ...known.map(hp));
    const bosses = known.filter((id) => topHp > 0 && hp(id) >= topHp / 2);
    if (bosses.length && bosses.length < known.length) {
      await page.click('[data-filter="target"] [data-action="picker-open"]');
      await page.click(`[data-part="picker-list"] [data-group="${msg(lang, 'full.bosses')}"]`);
      await tableIs(sums(meter.filter((r) => bosses.includes(r.target)), ['dmg']).map(([name, v]) => [name, compact(v)]));
      check((await text(page, '[data-part="group-chip"]')).startsWith(msg(lang, 'full.groupActive', { n: bosses.length })), `${lang}: the group of ${bosses.length} bosses keeps dlctl's damage on them`);
      await shot(page, `analysis-target-group-${lang}`);
      await page.click('[data-part="group-chip"]');
      await page.waitForSelector('[data-part="group-chip"]', { state: 'detached', ...WAIT });
    } else console.log(`skip - ${lang}: the pull has no bosses and adds to group`);

    await checkDispelPickers(page, meter, lang);

    // Buffs: the applications per spell of `analysis auras`.
    const auras = dl('auras', videos[0]);
    await openTab(page, 'buffs');
    await page.waitForSelector('[data-part="aura-table"]', WAIT);
    const buffCount = new Map();
    for (const a of auras) if (a.kind === 'BUFF') buffCount.set(a.spell_id, (buffCount.get(a.spell_id) ?? 0) + a.count);
    const buffCells = await page.$$eval('[data-part="aura-table"] [data-part="row"]', (rows) =>
      rows.map((r) => [Number(r.querySelector('[data-spell]')?.getAttribute('data-spell')), Number(r.querySelector('[data-cell="count"]')?.textContent)]),
    );
    check(
      buffCells.length === buffCount.size && buffCells.every(([id, n]) => buffCount.get(id) === n),
      `${lang}: the buffs tab lists dlctl's ${buffCount.size} buffs with their applications`,
    );
    await shot(page, `analysis-buffs-${lang}`);

    // Interrupts: every interrupt of the package, each with its victim.
    const interrupts = dl('interrupts', videos[0]);
    await openTab(page, 'interrupts');
    await page.waitForSelector('[data-part="interrupt-table"]', WAIT);
    const targets = await page.$$eval('[data-part="interrupt-table"] [data-cell="target"]', (c) => c.map((x) => x.textContent.trim()));
    check(
      targets.length === interrupts.length && targets.every((v, i) => v === (interrupts[i].victim ?? '')),
      `${lang}: the interrupts tab lists dlctl's ${interrupts.length} interrupts with their victims`,
    );
    check((await text(page, '[data-tab="interrupts"] small')) === String(interrupts.length), `${lang}: the tab carries the count`);
    await shot(page, `analysis-interrupts-${lang}`);

    // Mechanics: the rows and chips follow dlctl's evaluation of the pull's mechanics.
    {
      const ev = dlInvoke('replay_evaluate', { id: 'pull-a', encounterId: ENCOUNTER, phaseStarts: [] });
      const names = new Map(dl('positions', videos[0]).map((tr) => [tr.actor, tr.name]));
      const of = (id) => ev.instances.filter((i) => ev.mechanics[i.mech].id === id);
      await openTab(page, 'mechanics');
      await page.waitForSelector('[data-part="mechanics-tab"][data-loading="0"] [data-part="mechanic-table"]', { timeout: 120_000 });
      const rowsOf = () =>
        page.$$eval('[data-part="mechanic-table"] [data-part="row"]', (rows) =>
          rows.map((r) => ({
            mech: r.querySelector('[data-cell="mechanic"]').getAttribute('data-mech'),
            time: r.querySelector('[data-cell="time"]').textContent.trim(),
            on: r.querySelector('[data-cell="on"]').textContent.trim(),
            ok: r.querySelector('[data-cell="result"]').getAttribute('data-ok'),
            result: r.querySelector('[data-cell="result"]').textContent.trim().replace(/\s+/g, ' '),
            inside: [...r.querySelectorAll('[data-cell="inside"] .unit')].map((u) => u.textContent.trim()),
            enemies: r.querySelectorAll('[data-cell="inside"] .unit[data-kind="npc"]').length,
          })),
        );
      const chip = (key) => text(page, `[data-chip="${key}"] [data-cell="count"]`);
      const rows = await rowsOf();
      const mine = (id) => rows.filter((r) => r.mech === id);
      // The cast to interrupt: every cast listed, interrupted ones passed, completed ones failed.
      const casts = of('fireball');
      const kicked = casts.filter((i) => i.kick?.result === 'interrupted');
      const completed = casts.filter((i) => i.kick?.result === 'completed');
      const okCounts = (list) => ['1', '0', 'none'].map((k) => list.filter((r) => r.ok === k).length);
      check(
        JSON.stringify(okCounts(mine('fireball'))) === JSON.stringify([kicked.length, completed.length, casts.length - kicked.length - completed.length]) &&
          (await chip('l:fireball')) === `${kicked.length}/${casts.length}`,
        `${lang}: the ${casts.length} casts to interrupt show dlctl's ${kicked.length} interrupted and ${completed.length} completed ones`,
      );
      if (kicked.length) {
        const first = mine('fireball').find((r) => r.ok === '1');
        const by = shortName(names.get(kicked[0].kick.by) ?? '?');
        check(first.result.includes(msg(lang, 'mechanicsTab.kickedBy', { name: by })), `${lang}: an interrupted cast names ${by} (${first.result})`);
      }
      // The hit to avoid: listed only where dlctl flags it, its chip a plain count.
      const hits = of('fanning').filter((i) => i.avoidFail);
      check(
        mine('fanning').length === hits.length && mine('fanning').every((r) => r.ok === '0' && r.result.includes(msg(lang, 'mechanicsTab.avoidFail'))) &&
          (await chip('l:fanning')) === String(hits.length) &&
          (await page.$('[data-chip="l:fanning"].bad')) !== null,
        `${lang}: the ${hits.length} hits dlctl flags as avoidable are listed as failures`,
      );
      // The plain listed cast: its duration and listing time with milliseconds.
      const plain = of('harrow').sort((a, b) => a.start - b.start);
      const wantPlain = plain.map((i) => `${msg(lang, 'mechanicsTab.lasted', { s: Math.max(1, Math.round((i.end - i.start) / 1000)) })} · ${clockMs(i.start)}`);
      check(
        JSON.stringify(mine('harrow').map((r) => r.result)) === JSON.stringify(wantPlain) && mine('harrow').every((r) => r.ok === 'none'),
        `${lang}: the ${plain.length} plain casts show dlctl's durations and times (${wantPlain[0]} …)`,
      );
      // The circle: each check is at a hit of dlctl's, on its target, who stands inside.
      const circles = of('firebolt');
      const circleRows = mine('firebolt');
      const hitAt = new Set(circles.map((i) => `${clock(i.start / 1000)}|${shortName(names.get(i.dst) ?? '?')}`));
      check(
        circleRows.length > 0 && circleRows.length <= circles.length && circleRows.every((r) => hitAt.has(`${r.time}|${r.on}`) && r.inside.includes(r.on)),
        `${lang}: ${circleRows.length} of dlctl's ${circles.length} circle hits are checked, each on its target inside the circle`,
      );
      const failedCircles = circleRows.filter((r) => r.ok === '0');
      check(
        (await chip('c:firebolt')) === `${circleRows.length - failedCircles.length}/${circleRows.length}` &&
          failedCircles.every((r) => r.enemies > 0 && r.result.includes(`${msg(lang, 'replay.rule.enemies')} ${r.enemies} (max 0)`)),
        `${lang}: ${failedCircles.length} circle checks fail with the enemies inside counted`,
      );
      await shot(page, `analysis-mechanics-${lang}`);
      // Failures only, then one mechanic.
      await page.click('[data-action="failed-only"]');
      const failures = rows.filter((r) => r.ok === '0').length;
      await page.waitForFunction((n) => document.querySelectorAll('[data-part="mechanic-table"] [data-part="row"]').length === n, failures, WAIT);
      check(true, `${lang}: "failures only" keeps the ${failures} failed rows`);
      await page.click('[data-action="failed-only"]');
      await page.click('[data-chip="l:harrow"]');
      await page.waitForFunction((n) => document.querySelectorAll('[data-part="mechanic-table"] [data-part="row"]').length === n, plain.length, WAIT);
      check(true, `${lang}: the chip of one mechanic shows only its ${plain.length} rows`);
      await page.click('[data-chip="l:harrow"]');
    }

    // Deaths of the run with deaths: the list of dlctl's combined deaths,
    // saves tagged and left out of the count; the first death's detail shows
    // the figures and defensives of dlctl's death detail.
    {
      const deathPage = await context.newPage();
      watchPage(deathPage, `deaths-${lang}`, problems, [/WebSocket connection to 'wss:\/\/dusklanterns\.app\//]);
      await deathPage.goto(`${base}/e2e/harness.html?page=analysis&id=pull-c&lang=${lang}`);
      await deathPage.waitForSelector('[data-part="full-analytics"][data-loading="0"] [data-part="player-table"]', { timeout: 120_000 });
      const video = videoOf('pull-c');
      const combined = dl('multi', video).deaths.sort((a, b) => a.t - b.t);
      const counted = combined.filter((d) => !d.cheat?.survived);
      await deathPage.waitForFunction((n) => document.querySelector('[data-tab="deaths"] small')?.textContent?.trim() === String(n), counted.length, WAIT);
      await openTab(deathPage, 'deaths');
      await deathPage.waitForSelector('[data-part="death-table"] [data-part="row"]', WAIT);
      const listed = await deathPage.$$eval('[data-part="death-table"] [data-part="row"]', (rows) =>
        rows.map((r) => [r.querySelector('[data-cell="time"]').textContent.trim(), r.querySelector('[data-player]').getAttribute('data-player'), !!r.querySelector('.tag')]),
      );
      const wantList = combined.map((d) => [clock(d.t), d.player, !!d.cheat]);
      check(
        counted.length > 0 && counted.length < combined.length && JSON.stringify(listed) === JSON.stringify(wantList),
        `${lang}: the deaths tab lists dlctl's ${combined.length} deaths, ${combined.length - counted.length} of them tagged saves, and counts ${counted.length}`,
      );
      await shot(deathPage, `analysis-deaths-${lang}`);
      // Potions and defensives: dlctl's defensive uses of the run, per category.
      {
        const uses = dl('defensives', video);
        const roster = dl('players', video).map((p) => p.name);
        await openTab(deathPage, 'analysis');
        await deathPage.waitForSelector('[data-part="analysis-tab"]', WAIT);
        const potionUsers = new Set(uses.filter((u) => u.category === 'potion').map((u) => u.player));
        check(
          (await text(deathPage, '[data-part="analysis-lead"]')) === msg(lang, 'analysis.leadHeal', { n: potionUsers.size, total: roster.length }),
          `${lang}: the healing head counts dlctl's ${potionUsers.size} of ${roster.length} players with a potion`,
        );
        await deathPage.click('[data-cat="def"]');
        await deathPage.waitForSelector('[data-cat="def"].on', WAIT);
        const own = uses.filter((u) => u.category !== 'potion');
        const pressed = [...new Set(own.filter((u) => !u.caster).map((u) => u.player))].sort((a, b) => a.localeCompare(b));
        const gotRows = await deathPage.$$eval('[data-part="analysis-used"] [data-part="analysis-row"]', (r) =>
          r.map((x) => [x.getAttribute('data-player'), [...x.querySelectorAll('[data-part="analysis-group"]')].reduce((a, g) => a + Number(g.getAttribute('data-n')), 0), x.querySelector('[data-cell="effect"]').textContent.trim()]),
        );
        const wantRows = pressed.map((p) => {
          const mineUses = own.filter((u) => u.player === p);
          const sum = mineUses.reduce((a, u) => a + u.healed + u.absorbed + u.prevented, 0);
          return [p, mineUses.length, sum > 0 ? `≈ ${compact(sum)}` : ''];
        });
        check(
          pressed.length > 0 && JSON.stringify(gotRows) === JSON.stringify(wantRows) &&
            (await text(deathPage, '[data-part="analysis-lead"]')) === msg(lang, 'analysis.leadDef', { n: pressed.length, total: roster.length }),
          `${lang}: the defensives list dlctl's uses ${JSON.stringify(wantRows)} (${JSON.stringify(gotRows)})`,
        );
        const marks = await deathPage.$$eval('[data-part="analysis-lane"] [data-mark]', (m) => m.length);
        check(marks === own.length, `${lang}: the timeline marks all ${own.length} defensive uses`);
        await shot(deathPage, `analysis-defensives-${lang}`);
        await openTab(deathPage, 'deaths');
        await deathPage.waitForSelector('[data-part="death-table"] [data-part="row"]', WAIT);
      }
      // The switch off: the log's deaths alone, as dlctl gives them without cheat deaths.
      await deathPage.click('[data-part="cheat-switch"] input');
      const logOnly = dl('multi', '--no-cheats', video).deaths.sort((a, b) => a.t - b.t);
      await deathPage.waitForFunction((n) => document.querySelectorAll('[data-part="death-table"] [data-part="row"]').length === n, logOnly.length, WAIT);
      const logListed = await deathPage.$$eval('[data-part="death-table"] [data-cell="time"]', (c) => c.map((x) => x.textContent.trim()));
      check(
        JSON.stringify(logListed) === JSON.stringify(logOnly.map((d) => clock(d.t))) && !(await deathPage.$('[data-part="death-table"] .tag')),
        `${lang}: with the cheat-death switch off only dlctl's ${logOnly.length} log deaths remain`,
      );
      await deathPage.click('[data-part="cheat-switch"] input');
      await deathPage.waitForFunction((n) => document.querySelectorAll('[data-part="death-table"] [data-part="row"]').length === n, combined.length, WAIT);
      const first = counted[0];
      const detail = dl('death-detail', video, first.player, String(Math.round(first.t * 1000)));
      await deathPage.locator('[data-part="death-table"] [data-cell="time"]', { hasText: clock(first.t) }).click();
      await deathPage.waitForSelector('[data-part="death-detail"][data-loading="0"][data-legacy="0"] [data-part="death-figures"]', WAIT);
      const from = detail.full_ms ?? detail.start_ms;
      const inRange = detail.events.filter((e) => e.ms >= from && e.ms <= detail.death_ms);
      const taken = inRange.filter((e) => e.kind === 'dmg').reduce((a, e) => a + e.amount, 0);
      const healed = inRange.filter((e) => e.kind === 'heal').reduce((a, e) => a + Math.max(0, e.amount - (e.over ?? 0)), 0);
      const figs = await deathPage.$$eval('[data-part="death-figures"] [data-fig]', (c) => Object.fromEntries(c.map((x) => [x.getAttribute('data-fig'), x.textContent.trim()])));
      check(
        figs.taken === compact(taken) && figs.healed === compact(healed) && figs.maxhp === compact(detail.max_hp),
        `${lang}: the death detail of ${first.player} at ${clock(first.t)} shows dlctl's ${compact(taken)} taken, ${compact(healed)} healed and ${compact(detail.max_hp)} max health (${JSON.stringify(figs)})`,
      );
      const own = detail.available.filter((d) => d.kind !== 'external').map((d) => d.spell_id).sort((a, b) => a - b);
      const shownDefs = (await deathPage.$$eval('[data-part="death-available"] [data-spell]', (c) => c.map((x) => Number(x.getAttribute('data-spell'))))).sort((a, b) => a - b);
      check(JSON.stringify(own) === JSON.stringify(shownDefs), `${lang}: the ${own.length} own defensives of dlctl's detail are listed as available`);
      const logRows = await deathPage.$$eval('[data-part="death-log"] [data-part="log-row"]', (r) => r.length);
      check(logRows > 0 && logRows <= detail.events.length + detail.auras.length, `${lang}: the sequence lists ${logRows} rows out of dlctl's ${detail.events.length} events`);
      check((await text(deathPage, '[data-part="death-player"]')) === first.player, `${lang}: the detail names the player`);
      const bars = await deathPage.$$eval('[data-part="death-chart"] rect.dmg', (r) => r.length);
      const wantBars = new Set(inRange.filter((e) => e.kind === 'dmg' && e.amount !== 0).map((e) => Math.floor((e.ms - detail.start_ms) / 250))).size;
      check(bars > 0 && bars <= wantBars, `${lang}: the death chart draws ${bars} damage bars for dlctl's hits (${wantBars} buckets with hits)`);
      // The damage lane: dlctl's damage since the last full health, one row per spell (at most eight).
      const perSpell = new Map();
      for (const e of detail.events) if (e.kind === 'dmg' && e.amount && e.ms >= detail.start_ms && e.ms <= detail.death_ms + 150) perSpell.set(e.spell_id, (perSpell.get(e.spell_id) ?? 0) + e.amount);
      const dmgSpells = [...perSpell.keys()];
      // Seven rows of at least 2 % of max health; what is left is one more row.
      const big = Math.min(7, [...perSpell.values()].filter((v) => v >= 0.02 * detail.max_hp).length);
      const wantDmgRows = big + (dmgSpells.length > big ? 1 : 0);
      const laneHead = await text(deathPage, '[data-part="lane-dmg"] .lhead');
      const dmgRowCount = await deathPage.$$eval('[data-part="death-chart"] [data-part="dmg-row"]', (r) => r.length);
      check(
        laneHead.endsWith(`−${compact(taken)}`) && dmgRowCount === wantDmgRows && dmgRowCount > 0,
        `${lang}: the damage lane sums dlctl's ${compact(taken)} over ${dmgRowCount} rows for ${dmgSpells.length} spells`,
      );
      // The cross-hair tip at the death line: the health left there.
      const chartBox = await deathPage.locator('[data-part="death-chart"]').boundingBox();
      await deathPage.mouse.move(chartBox.x + chartBox.width * 0.8, chartBox.y + 40);
      await deathPage.waitForSelector('[data-part="death-tip"]', WAIT);
      check((await text(deathPage, '[data-part="death-tip"] b')).endsWith(' s'), `${lang}: the chart's tip shows the time before the death`);
      await shot(deathPage, `analysis-death-detail-${lang}`);
      await deathPage.mouse.move(0, 0);
      await deathPage.click('[data-action="death-back"]');
      await deathPage.waitForSelector('[data-part="death-table"]', WAIT);
      for (const v of await deathPage.evaluate(() => window.__csp)) problems.push(`deaths-${lang} policy: ${v}`);
      await deathPage.close();

      // Both runs together: the summary and the survival grid of dlctl's combined deaths.
      const multiPage = await context.newPage();
      watchPage(multiPage, `multi-${lang}`, problems, [/WebSocket connection to 'wss:\/\/dusklanterns\.app\//]);
      await multiPage.goto(`${base}/e2e/harness.html?page=analysis&id=pull-c&fights=pull-c,pull-a&lang=${lang}`);
      await multiPage.waitForSelector('[data-part="full-analytics"][data-loading="0"] [data-part="player-table"]', { timeout: 120_000 });
      await openTab(multiPage, 'deaths');
      await multiPage.waitForSelector('[data-part="multi-deaths"][data-combining="0"] [data-part="survival-grid"]', WAIT);
      const both = dl('multi', video, videoOf('pull-a'));
      const countedBoth = both.deaths.filter((x) => !x.cheat?.survived);
      const perPlayer = new Map();
      for (const x of countedBoth) perPlayer.set(x.player, [...(perPlayer.get(x.player) ?? []), x]);
      const wantSummary = [...perPlayer].map(([name, list]) => [name, String(list.length), `${new Set(list.map((x) => x.pull)).size}/${both.pulls.length}`]);
      const gotSummary = await multiPage.$$eval('[data-part="summary-player"]', (rows) =>
        rows.map((r) => [r.getAttribute('data-player'), r.querySelector('[data-cell="deaths"]').textContent.trim(), r.querySelector('[data-cell="pulls"]').textContent.trim()]),
      );
      check(
        both.pulls.length === 2 && JSON.stringify(gotSummary) === JSON.stringify(wantSummary),
        `${lang}: the deaths summary of two runs shows dlctl's ${JSON.stringify(wantSummary)} (${JSON.stringify(gotSummary)})`,
      );
      const everyone = [...new Set([...both.pulls.flatMap((p) => p.players), ...perPlayer.keys()])].sort();
      const cellsWant = everyone.map((name) => [
        name,
        ...both.pulls.map((p, i) => {
          const mine = countedBoth.filter((x) => x.pull === i && x.player === name).sort((a, b) => a.t - b.t);
          if (mine.length) return `${Math.min(99, Math.floor(Math.min(1, mine[0].t / p.dur) * 100))}%${mine.length > 1 ? mine.length : ''}`;
          return p.players.includes(name) ? '100%' : '';
        }),
      ]);
      const cellsGot = await multiPage.$$eval('[data-part="survival-row"]', (rows) =>
        rows.map((r) => [r.getAttribute('data-player'), ...[...r.querySelectorAll('[data-cell^="pull-"]')].map((c) => c.textContent.trim())]),
      );
      check(cellsGot[0]?.[0] === [...perPlayer.keys()][0], `${lang}: the player who died leads the survival grid`);
      cellsGot.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
      check(
        JSON.stringify(cellsGot) === JSON.stringify(cellsWant),
        `${lang}: the survival grid reads dlctl's deaths for all ${everyone.length} players of both runs (${JSON.stringify(cellsWant.find((r) => perPlayer.has(r[0])))} …)`,
      );
      await shot(multiPage, `analysis-multi-deaths-${lang}`);
      // The damage meter over both runs: per player dlctl's combined sums.
      await openTab(multiPage, 'dmg');
      await multiPage.waitForSelector('[data-meter="dmg"] [data-part="player-table"] [data-part="row"]', WAIT);
      const multiWant = sums(both.events, ['dmg']).map(([name, v]) => [name, compact(v)]);
      const multiGot = (await tableRows(multiPage, 'player-table')).map((cells) => [cells[1], cells[2]]);
      check(multiWant.length > 0 && JSON.stringify(multiGot) === JSON.stringify(multiWant), `${lang}: the damage of both runs is dlctl's combined ${JSON.stringify(multiWant)} (${JSON.stringify(multiGot)})`);
      await shot(multiPage, `analysis-multi-dmg-${lang}`);
      // Activity is the combined active time over the combined axis; the chart draws the combined curves.
      const activeGot = await multiPage.$$eval('[data-meter="dmg"] [data-part="player-table"] [data-part="row"]', (rows) =>
        rows.map((r) => [r.querySelector('[data-player]').getAttribute('data-player'), r.querySelector('[data-cell="active"]').textContent.trim()]),
      );
      const activeWant = activeGot.map(([name]) => {
        const ms = both.active[name]?.dmg;
        return [name, ms === undefined ? '' : `${Math.min(100, Math.round((ms / (both.total * 1000)) * 100))} %`];
      });
      check(activeGot.length > 0 && JSON.stringify(activeGot) === JSON.stringify(activeWant), `${lang}: the active share of both runs is dlctl's combined active time (${JSON.stringify(activeGot.slice(0, 2))} …)`);
      check((await multiPage.$('[data-meter="dmg"] [data-part="dps-chart"] [data-part="line"]')) !== null, `${lang}: the chart of both runs draws the combined curve`);
      const pullSecs = both.pulls.reduce((a, p) => a + p.dur, 0);
      check(
        (await text(multiPage, '[data-part="fights-summary"]')) === msg(lang, 'fights.summary', { n: both.pulls.length, dur: clock(pullSecs) }) &&
          (await text(multiPage, '[data-part="combined-chip"]')) === msg(lang, 'fights.combined', { n: both.pulls.length }),
        `${lang}: the fights row sums the ${both.pulls.length} runs and the scope says they are combined`,
      );
      // The Analysis tab over both runs: the potion and healthstone uses of dlctl's defensives.
      await openTab(multiPage, 'analysis');
      await multiPage.waitForSelector('[data-part="multi-analysis"][data-loading="0"] [data-part="view-result"]', WAIT);
      const potionUses = ['pull-c', 'pull-a'].flatMap((id) => dlInvoke('analysis_defensives', { id })).filter((u) => u.category === 'potion');
      const statValues = await multiPage.$$eval('[data-part="multi-analysis"] [data-part="stat-value"]', (c) => c.map((x) => x.textContent.trim()));
      check(
        statValues[1] === String(potionUses.length) && statValues[2] === String(both.pulls.length),
        `${lang}: the Analysis tab of both runs counts dlctl's ${potionUses.length} potion uses over ${both.pulls.length} pulls (${JSON.stringify(statValues)})`,
      );
      await multiPage.click('[data-part="multi-analysis"] [data-cat="def"]');
      await multiPage.waitForSelector('[data-part="multi-analysis"] [data-cat="def"].on', WAIT);
      await shot(multiPage, `analysis-multi-analysis-${lang}`);
      // A window dragged in the chart reloads both runs inside it, as dlctl's multi with that window.
      await openTab(multiPage, 'dmg');
      await multiPage.waitForSelector('[data-meter="dmg"] [data-part="dps-chart"] svg', WAIT);
      const multiBox = await multiPage.locator('[data-meter="dmg"] [data-part="dps-chart"] svg').boundingBox();
      await multiPage.mouse.move(multiBox.x + multiBox.width * 0.2, multiBox.y + multiBox.height / 2);
      await multiPage.mouse.down();
      await multiPage.mouse.move(multiBox.x + multiBox.width * 0.6, multiBox.y + multiBox.height / 2, { steps: 8 });
      await multiPage.mouse.up();
      await multiPage.waitForSelector('[data-part="window-chip"]', WAIT);
      await multiPage.waitForSelector('[data-part="fights-row"] [data-part="fights-summary"]', WAIT);
      const [lo, hi] = (await multiPage.getAttribute('[data-part="window-chip"]', 'data-window')).split(' ').map(Number);
      const windowed = dl('multi', '--window', String(lo), String(hi), video, videoOf('pull-a'));
      const winWant = sums(windowed.events, ['dmg']).map(([name, v]) => [name, compact(v)]);
      // The reload answers in its own time: wait for the table to show its rows.
      await multiPage
        .waitForFunction(
          (want) =>
            JSON.stringify(
              [...document.querySelectorAll('[data-part="player-table"] [data-part="row"]')].map((r) => [r.children[1].textContent.trim(), r.children[2].textContent.trim()]),
            ) === want,
          JSON.stringify(winWant),
          WAIT,
        )
        .catch(() => {});
      const winGot = (await tableRows(multiPage, 'player-table')).map((cells) => [cells[1], cells[2]]);
      check(winWant.length > 0 && JSON.stringify(winGot) === JSON.stringify(winWant), `${lang}: the window ${lo.toFixed(1)}–${hi.toFixed(1)} s shows dlctl's damage inside it (${JSON.stringify(winWant.slice(0, 2))} …)`);
      await shot(multiPage, `analysis-multi-window-${lang}`);
      await multiPage.click('[data-part="window-chip"]');
      await multiPage.waitForSelector('[data-part="combined-chip"]', WAIT);
      // Reloading without the window hides the summary until both runs are back.
      await multiPage.waitForSelector('[data-part="fights-row"] [data-part="fights-summary"]', WAIT);

      await openTab(multiPage, 'interrupts');
      await multiPage.waitForSelector('[data-part="interrupt-table"]', WAIT);
      const multiVictims = await multiPage.$$eval('[data-part="interrupt-table"] [data-cell="target"]', (c) => c.map((x) => x.textContent.trim()));
      check(
        multiVictims.length === both.interrupts.length && (await text(multiPage, '[data-tab="interrupts"] small')) === String(both.interrupts.length),
        `${lang}: the interrupts of both runs are dlctl's ${both.interrupts.length}`,
      );
      // A view over both runs: each pull in the back end's script host, then its summary.
      await invoke(multiPage, 'view_save', {
        view: { format: 'dusklanterns.view', version: 1, api: 1, id: 'single-only', name: 'Single only', description: '', author: '', rev: 1, encounters: [], params: [], source: 'function analyze(pull) { return []; }', updated_at: '2026-01-01T00:00:00Z' },
      });
      await openTab(multiPage, 'views');
      await multiPage.click('[data-key="b:builtin-shield-damage"]');
      await multiPage.waitForSelector('[data-part="views-tab"] [data-part="ran-in"]', { timeout: 120_000 });
      check(
        (await text(multiPage, '[data-part="views-tab"] [data-part="pulls-note"]')) === msg(lang, 'views.pullsUsed', { n: 2, total: 2 }),
        `${lang}: the built-in view ran on both pulls`,
      );
      const multiShield = shieldSums(video, videoOf('pull-a'));
      const multiBars = await viewBars(multiPage);
      check(
        JSON.stringify(multiBars) === JSON.stringify(multiShield) &&
          (await text(multiPage, '[data-part="views-tab"] [data-block="bars"] h4')) === (lang === 'de' ? 'Schildschaden, alle Pulls' : 'Shield damage, all pulls'),
        `${lang}: the summary of both pulls shows dlctl's shield damage summed over them ${JSON.stringify(multiShield)} (${JSON.stringify(multiBars)})`,
      );
      await shot(multiPage, `analysis-view-multi-${lang}`);
      await multiPage.click('[data-view="single-only"]');
      await multiPage.waitForSelector('[data-part="views-tab"] [data-part="view-error"][data-error="no_summarize"]', WAIT);
      check((await text(multiPage, '[data-part="view-error"]')) === msg(lang, 'views.noSummarize'), `${lang}: a view without summarize asks for one over several pulls`);
      await invoke(multiPage, 'view_delete', { id: 'single-only' });
      for (const v of await multiPage.evaluate(() => window.__csp)) problems.push(`multi-${lang} policy: ${v}`);
      await multiPage.close();
    }

    if (lang === 'en') {
      // A custom view written in the editor runs on the open pull in the back
      // end's script host, shows what dlctl's script run gives, and is saved.
      const script =
        "function analyze(pull) { const hits = pull.find({ type: 'SPELL_DAMAGE' }); " +
        "return { data: hits.length, view: [{ type: 'stats', items: [{ label: t('Hits'), value: hits.length }] }] }; }";
      const scriptFile = join(work, 'hits.js');
      // dlctl runs the bare script: it gets the plain text function the page's preamble would give.
      writeFileSync(scriptFile, `var t = (s) => s;\n${script}`);
      const want = JSON.parse(execFileSync(dlctl, ['script', 'run', scriptFile, videos[0]], { env, encoding: 'utf8' }));
      const wantHits = want.result?.data ?? want.data ?? want;
      await openTab(page, 'views');
      await page.click('[data-action="view-new"]');
      await page.waitForSelector('[data-part="view-editor"] .cm-content', WAIT);
      await page.fill('[data-part="view-name"]', 'Hits on enemies');
      await page.click('[data-part="code-editor"] .cm-content');
      await page.keyboard.press('Control+A');
      await page.keyboard.press('Delete');
      await page.keyboard.insertText(script);
      // The type checker's worker loads with the editor; it flags a member
      // the pull does not have with the compiler's message, and reports a
      // syntax error once.
      const editor = '[data-part="code-editor"]';
      await page.waitForSelector(`${editor}[data-checker="ready"]`, { timeout: 60_000 });
      const lintOf = async (source, want) => {
        await page.click(`${editor} .cm-content`);
        await page.keyboard.press('Control+A');
        await page.keyboard.press('Delete');
        await page.keyboard.insertText(source);
        await page.waitForSelector(`${editor} .cm-lintRange-error`, WAIT);
        await page.hover(`${editor} .cm-lintRange-error`);
        await page.waitForFunction((w) => [...document.querySelectorAll('.cm-tooltip-lint .cm-diagnosticText')].some((n) => n.textContent === w), want, WAIT);
        return Number(await page.getAttribute(editor, 'data-diagnostics'));
      };
      const typo = script.replace("pull.find({ type: 'SPELL_DAMAGE' })", "pull.fnd({ type: 'SPELL_DAMAGE' })");
      const typoMessage = "Property 'fnd' does not exist on type 'DLPull'. Did you mean 'find'?";
      check((await lintOf(typo, typoMessage)) === 1, 'a member the pull does not have is flagged in the editor with the compiler message');
      await shot(page, `analysis-view-editor-typecheck-${lang}`);
      const broken = script.replace('const hits =', 'const hits = ;');
      check((await lintOf(broken, 'Expression expected.')) === 1, 'a syntax error is flagged once in the editor');
      await page.click(`${editor} .cm-content`);
      await page.keyboard.press('Control+A');
      await page.keyboard.press('Delete');
      await page.keyboard.insertText(script);
      await page.click('[data-action="view-test"]');
      await page.waitForSelector('[data-part="test-output"] [data-part="stat-value"]', { timeout: 60_000 });
      const shown = await text(page, '[data-part="test-output"] [data-part="stat-value"]');
      check(shown === String(wantHits), `the view written in the editor counts ${shown} hits on the open pull, as dlctl's script run does (${wantHits})`);
      await shot(page, `analysis-view-editor-${lang}`);
      await page.click('[data-action="view-save"]');
      await page.waitForSelector('[data-part="views-tab"] [data-view]', WAIT);
      const stored = await invoke(main, 'views_list');
      const mine = stored.ok ? stored.value.find((v) => v.name === 'Hits on enemies') : null;
      check(mine && mine.source === script && mine.rev === 1, 'the saved view is on disk with its script and revision 1');
      await page.click('[data-action="view-close"]');
      await page.waitForSelector('[data-part="views-tab"] [data-part="view-title"]', WAIT);
      await page.waitForSelector('[data-part="views-tab"] [data-part="stat-value"]', { timeout: 60_000 });
      check((await text(page, '[data-part="views-tab"] [data-part="stat-value"]')) === String(wantHits), 'the saved view runs when shown');
      // A malformed import is refused with its message.
      await page.click('[data-action="view-import"]');
      await page.fill('[data-part="import-text"]', '{"format":"something.else","id":"x","name":"x","source":""}');
      await page.click('[data-action="import-check"]');
      await page.waitForSelector('[data-part="import-invalid"]', WAIT);
      check((await text(page, '[data-part="import-invalid"]')) === msg(lang, 'views.importInvalid'), 'an imported text of another format is refused as not a view');
      await page.fill('[data-part="import-text"]', 'DLVIEW1:bm90IGRlZmxhdGU');
      await page.click('[data-action="import-check"]');
      await page.waitForSelector('[data-part="import-invalid"]', WAIT);
      check(true, 'a share string that does not inflate is refused too');
      await shot(page, `analysis-view-import-${lang}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-part="view-import"]', { state: 'detached', ...WAIT });
    }

    // A built-in view runs on the open pull in the back end's script host and
    // shows what dlctl's run of its script gives, under its translated title.
    await openTab(page, 'views');
    await page.click('[data-key="b:builtin-shield-damage"]');
    await page.waitForFunction((want) => document.querySelector('[data-part="views-tab"] [data-part="view-title"]')?.textContent.trim() === want, lang === 'de' ? 'Schildschaden' : 'Shield Damage', WAIT);
    await page.waitForSelector('[data-part="views-tab"] [data-part="ran-in"]', { timeout: 60_000 });
    const shieldWant = shieldSums(videos[0]);
    const shieldGot = await viewBars(page);
    check(
      JSON.stringify(shieldGot) === JSON.stringify(shieldWant) && (await text(page, '[data-part="views-tab"] [data-block="bars"] h4')) === (lang === 'de' ? 'Schildschaden' : 'Shield damage'),
      `${lang}: the built-in shield-damage view shows dlctl's ${JSON.stringify(shieldWant)} (${JSON.stringify(shieldGot)})`,
    );
    check((await page.$$('[data-part="view-settings"] [data-param="enemies"]')).length === 1, `${lang}: its NPC setting is offered above the result`);
    await shot(page, `analysis-view-builtin-${lang}`);
    // The guide opens on a section and moves on with "next".
    await page.click('[data-part="views-tab"] aside [data-action="view-guide"]');
    await page.waitForSelector('[data-part="view-guide"] [data-part="guide-section"] h3', WAIT);
    await page.click('[data-part="view-guide"] [data-section]:first-child');
    const firstTitle = await text(page, '[data-part="guide-section"] h3');
    await page.click('[data-action="guide-next"]');
    await page.waitForFunction((was) => document.querySelector('[data-part="guide-section"] h3')?.textContent.trim() !== was, firstTitle, WAIT);
    check((await text(page, '[data-part="guide-section"] h3')).startsWith('2. '), `${lang}: the guide moves from its first section to the second`);
    await shot(page, `analysis-view-guide-${lang}`);
    await page.click('[data-action="guide-close"]');
    await page.waitForSelector('[data-part="view-guide"]', { state: 'detached', ...WAIT });

    // The run detail of the same pull, played with a lead-in of 9 s: its phase
    // spans reach the full analysis as fight seconds, so phase 2 scopes the meters
    // and a view to dlctl's rows of that phase, and a time clicked in a view's
    // table opens the overview with the video at that fight time plus the lead-in.
    {
      const fightMs = dlInvoke('analysis_fight_ms', { id: 'pull-a' });
      const dur = Math.ceil(fightMs / 1000);
      // Phase 2 holds the last 15 s of damage, so a shift by the lead-in shows in its sums.
      const split = Math.max(1, Math.floor(Math.max(...meter.filter((r) => r.kind === 'dmg').map((r) => r.t))) - 15);
      const lead = 9000;
      runVideo ??= makeVideo(dur + lead / 1000 + 5);
      const rd = await context.newPage();
      watchPage(rd, `run-${lang}`, problems, [/WebSocket connection to 'wss:\/\/dusklanterns\.app\//]);
      const q = new URLSearchParams({ page: 'run', id: 'pull-a', src: runVideo, dur: String(dur), lead: String(lead), split: String(split), enc: String(ENCOUNTER), lang });
      await rd.goto(`${base}/e2e/harness.html?${q}`);
      await rd.click('[data-part="run-detail"] [data-view="full"]');
      await rd.waitForSelector('[data-part="run-detail"] [data-part="full-analytics"][data-loading="0"] [data-part="player-table"]', { timeout: 120_000 });
      const options = await rd.$$eval('[data-part="phase-picker"] option', (os) => os.map((o) => o.textContent.trim()));
      const wantOptions = [msg(lang, 'full.wholeFight'), `Phase 1 · ${clock(0)}`, `Phase 2 · ${clock(split)}`];
      check(JSON.stringify(options) === JSON.stringify(wantOptions), `${lang}: the run detail's phases fill the phase picker at their fight times ${JSON.stringify(options)}`);
      const inPhase = (from, to) => sums(meter.filter((r) => r.t >= from && r.t <= to), ['dmg']).map(([name, v]) => [name, compact(v)]);
      const phaseWant = inPhase(split, dur);
      const shifted = inPhase(split + lead / 1000, dur + lead / 1000);
      const analysisRows = () =>
        rd.$$eval('[data-part="full-analytics"] [data-part="player-table"] [data-part="row"]', (rows) => rows.map((r) => [r.children[1].textContent.trim(), r.children[2].textContent.trim()]));
      await rd.selectOption('[data-part="phase-picker"]', '2');
      await rd
        .waitForFunction(
          (want) =>
            JSON.stringify([...document.querySelectorAll('[data-part="full-analytics"] [data-part="player-table"] [data-part="row"]')].map((r) => [r.children[1].textContent.trim(), r.children[2].textContent.trim()])) === want,
          JSON.stringify(phaseWant),
          WAIT,
        )
        .catch(() => {});
      const phaseGot = await analysisRows();
      check(
        phaseWant.length > 0 && JSON.stringify(phaseWant) !== JSON.stringify(shifted) && JSON.stringify(phaseGot) === JSON.stringify(phaseWant),
        `${lang}: phase 2 (${clock(split)}–${clock(dur)} fight time) narrows the damage to dlctl's rows there ${JSON.stringify(phaseWant.slice(0, 2))}, not to those shifted by the lead-in ${JSON.stringify(shifted.slice(0, 2))} (${JSON.stringify(phaseGot.slice(0, 2))})`,
      );
      await shot(rd, `analysis-run-phase-${lang}`);

      // A view whose table holds entries: each player's hit with its time, and a plain text.
      const source =
        "function analyze(pull) { const mine = pull.find({ type: 'SPELL_DAMAGE' }).filter((e) => { const a = pull.actor(e.src); return !!a && a.type === 'player'; }); " +
        "return { data: mine.map((e) => [e.t, pull.name(e.src)]), view: [" +
        "{ type: 'stats', items: [{ label: 'Pull', value: pull.info.pull }, { label: 'Title', value: pull.info.title }] }, " +
        "{ type: 'table', title: 'First hits', columns: [{ key: 'who', label: 'Who', kind: 'player' }, { key: 'spell', label: 'Spell', kind: 'spell' }, { key: 'other', label: 'Other', kind: 'text' }], " +
        "rows: mine.slice(0, 3).map((e, i) => ({ who: [{ player: pull.name(e.src), t: e.t, tip: 'hit' }, { text: 'later', tone: 'warn' }], spell: e.spell, " +
        "other: i === 0 ? { text: 'earlier pull', t: 5000, pull: { recordingId: 'earlier' } } : null })) }] }; }";
      const viewFile = join(work, 'first-hits.js');
      writeFileSync(viewFile, source);
      const ran = JSON.parse(execFileSync(dlctl, ['script', 'run', viewFile, videos[0]], { env, encoding: 'utf8' }));
      const hits = ran.result?.data ?? ran.data;
      const [fromMs, toMs] = [split * 1000, dur * 1000];
      const firstInPhase = hits.find(([t]) => t >= fromMs && t <= toMs);
      check(!!firstInPhase && hits[0][0] < fromMs, `${lang}: dlctl finds player hits before and inside phase 2 (first inside at ${firstInPhase?.[0]} ms)`);
      await invoke(rd, 'view_save', {
        view: { format: 'dusklanterns.view', version: 1, api: 1, id: 'first-hits', name: 'First hits', description: '', author: '', rev: 1, encounters: [], params: [], source, updated_at: '2026-01-01T00:00:00Z' },
      });
      await openTab(rd, 'views');
      await rd.click('[data-view="first-hits"]');
      await rd.waitForSelector('[data-part="views-tab"] [data-part="ran-in"]', { timeout: 60_000 });
      const firstEntry = () => rd.getAttribute('[data-part="views-tab"] [data-part="cell-entry"][data-t]', 'data-t').then(Number);
      check((await firstEntry()) === hits[0][0], `${lang}: over the whole fight the view's first entry is dlctl's first hit at ${hits[0][0]} ms`);
      const viewPhases = await rd.$$eval('[data-part="view-phase"] option', (os) => os.map((o) => o.textContent.trim()));
      check(viewPhases.length === 3 && viewPhases[2].startsWith('Phase 2') && viewPhases[2].includes(clock(split)), `${lang}: the view offers the run detail's phases ${JSON.stringify(viewPhases)}`);
      await rd.selectOption('[data-part="view-phase"]', '2');
      await rd
        .waitForFunction((want) => document.querySelector('[data-part="views-tab"] [data-part="cell-entry"][data-t]')?.getAttribute('data-t') === want, String(firstInPhase[0]), WAIT)
        .catch(() => {});
      const entryT = await firstEntry();
      check(entryT === firstInPhase[0], `${lang}: phase 2 runs the view from ${fromMs} ms fight time: its first entry is dlctl's hit at ${firstInPhase[0]} ms (${entryT})`);
      const stats = await rd.$$eval('[data-part="views-tab"] [data-part="stat-value"]', (c) => c.map((x) => x.textContent.trim()));
      check(stats[0] === '2' && stats[1] === 'Torghast', `${lang}: the view sees the pull as the night's second, titled as the run (${JSON.stringify(stats)})`);
      const cell = await rd.$eval('[data-part="views-tab"] [data-block="table"] tbody tr td', (td) => ({ text: td.textContent.replace(/\s+/g, ''), tip: td.querySelector('[data-part="cell-entry"]').getAttribute('title') }));
      check(cell.text === `${shortName(firstInPhase[1])}|later` && cell.tip === 'hit', `${lang}: a cell's entries show the player's short name and the text, separated by "|" (${cell.text})`);
      await rd.click('[data-part="views-tab"] [data-part="cell-entry"][data-t]');
      const target = firstInPhase[0] / 1000 + lead / 1000;
      const at = await rd
        .waitForFunction((want) => {
          const v = document.querySelector('[data-part="run-detail"] video');
          return v && v.currentTime >= want - 0.25 && v.currentTime <= want + 5 ? v.currentTime : null;
        }, target, WAIT)
        .then((h) => h.jsonValue())
        .catch(() => rd.evaluate(() => document.querySelector('[data-part="run-detail"] video')?.currentTime ?? -1));
      check(at >= target - 0.25 && at <= target + 5, `${lang}: clicking the entry starts the video of the overview at ${target.toFixed(1)} s, its fight time plus the lead-in (${Number(at).toFixed(1)} s)`);
      await shot(rd, `analysis-run-view-cells-${lang}`);
      await rd.click('[data-part="run-detail"] [data-view="full"]');
      await rd.click('[data-view="first-hits"]');
      await rd.waitForSelector('[data-part="views-tab"] [data-part="ran-in"]', { timeout: 60_000 });
      // An entry carrying another pull opens that pull's run detail at the fight
      // time plus that pull's own lead-in (4 s), not this one's as well.
      await rd.click('[data-part="views-tab"] [data-part="cell-entry"][data-t="5000"]');
      await rd.waitForSelector('[data-part="run-detail"][data-id="earlier"]', WAIT);
      const otherAt = await rd
        .waitForFunction(() => {
          const v = document.querySelector('[data-part="run-detail"][data-id="earlier"] video');
          return v && v.readyState >= 1 && v.currentTime > 0 ? v.currentTime : null;
        }, null, WAIT)
        .then((h) => h.jsonValue())
        .catch(() => -1);
      check(otherAt >= 9 - 0.25 && otherAt <= 9 + 5, `${lang}: the entry of the earlier pull opens it at 0:05 fight time, 9 s into its video (${Number(otherAt).toFixed(1)} s)`);
      await invoke(rd, 'view_delete', { id: 'first-hits' });
      for (const v of await rd.evaluate(() => window.__csp)) problems.push(`run-${lang} policy: ${v}`);
      await rd.close();
    }

    // The run detail of the pull with deaths, recorded with a lead-in of 3 s: a
    // death in the side panel of the overview opens its recap in the full
    // analysis, on the video's clock; "Watch" starts the video at the detail's
    // start; the fight picker orders the night by phase; the recap's quick clip
    // cuts the recording from 8 s before the death to 5 s after it and selects the new clip.
    {
      const LEAD = 3;
      const video = videoOf('pull-c');
      const dur = Math.ceil(dlInvoke('analysis_fight_ms', { id: 'pull-c' }) / 1000);
      const death = dl('multi', video).deaths.filter((x) => !x.cheat?.survived).sort((a, b) => a.t - b.t).find((x) => x.t >= 8 && x.t + 5 <= dur);
      check(!!death, `${lang}: the pull has a counted death 8 s after its start and 5 s before its end (${death?.player} at ${death?.t} s)`);
      // The library's recording of the pull becomes a real video, so it can be cut.
      // As long as the run detail's duration, so the bar's marks and the video share one scale.
      copyFileSync(makeVideo(dur + LEAD, 'deaths'), video);
      const rd = await context.newPage();
      watchPage(rd, `run-deaths-${lang}`, problems, [/WebSocket connection to 'wss:\/\/dusklanterns\.app\//]);
      const q = new URLSearchParams({ page: 'run', id: 'pull-c', src: video, dur: String(dur), lead: String(LEAD * 1000), enc: String(ENCOUNTER), lang, deaths: JSON.stringify([{ time: death.t, name: death.player }]),
        roster: JSON.stringify(dl('players', video).map((p) => ({ name: p.name, class: p.class ?? '' }))),
      });
      await rd.goto(`${base}/e2e/harness.html?${q}`);
      await rd.click('[data-part="run-detail"] [data-view="analytics"]');
      await rd.click('[data-part="side-panel"] [data-tab="deaths"]');
      const recap = '[data-part="side-panel"] [data-row="death"] [data-action="open-recap"]';
      await rd.waitForSelector(recap, WAIT);
      check((await rd.getAttribute(recap, 'title')) === msg(lang, 'sidePanel.openRecap'), `${lang}: a death in the side panel offers its recap`);
      await rd.click(recap);
      await rd.waitForSelector('[data-part="full-analytics"] [data-tab="deaths"].on', WAIT);
      await rd.waitForSelector('[data-part="full-analytics"] [data-part="death-detail"] [data-part="death-player"]', { timeout: 120_000 });
      check(
        (await text(rd, '[data-part="full-analytics"] [data-part="death-detail"] [data-part="death-player"]')) === death.player,
        `${lang}: the recap opens the full analysis on the deaths tab at ${death.player}'s death`,
      );
      const diedAt = msg(lang, 'deathView.diedAt', { time: clock(death.t + LEAD) });
      await rd.waitForFunction((want) => document.querySelector('[data-part="death-detail"] [data-part="died-at"]')?.textContent?.trim() === want, diedAt, WAIT);
      check(true, `${lang}: the detail says "${diedAt}", the death's time on the video's clock`);
      await shot(rd, `analysis-run-recap-${lang}`);
      // "Watch" plays from the detail's start, the lead-in added.
      const recapDetail = dl('death-detail', video, death.player, String(Math.round(death.t * 1000)));
      await rd.waitForSelector('[data-part="death-detail"][data-loading="0"][data-legacy="0"] [data-action="death-watch"]', WAIT);
      await rd.click('[data-part="death-detail"] [data-action="death-watch"]');
      const watchAt = recapDetail.start_ms / 1000 + LEAD;
      await rd.waitForFunction((want) => Math.abs((document.querySelector('[data-part="player"] video')?.currentTime ?? -9) - want) < 0.35, watchAt, WAIT);
      check(true, `${lang}: "${msg(lang, 'deathView.watchFrom')}" starts the video at the detail's start, ${watchAt.toFixed(2)} s`);
      // The list's time of the death is where the video bar marks it. (Watch
      // left the full analysis for the overview with its player.)
      await rd.waitForSelector('[data-part="player"] .vp-mark[data-type="death"]', WAIT);
      const barTime = await rd.evaluate(() => {
        const v = document.querySelector('[data-part="player"] video');
        const mark = document.querySelector('[data-part="player"] .vp-mark[data-type="death"]');
        return v && mark && v.duration > 0 ? (parseFloat(mark.style.left) / 100) * v.duration : null;
      });
      await rd.click('[data-part="run-detail"] [data-view="full"]');
      await rd.waitForSelector('[data-part="full-analytics"] [data-tab="deaths"].on', WAIT);
      await rd.waitForSelector('[data-part="full-analytics"] [data-part="death-table"] [data-part="row"]', WAIT);
      const listedTimes = await rd.$$eval('[data-part="full-analytics"] [data-part="death-table"] [data-part="row"]', (rows, who) =>
        rows.filter((r) => r.querySelector('[data-player]')?.getAttribute('data-player') === who).map((r) => r.querySelector('[data-cell="time"]').textContent.trim()), death.player);
      check(
        barTime !== null && listedTimes.includes(clock(barTime)) && listedTimes.includes(clock(death.t + LEAD)),
        `${lang}: the deaths tab lists ${death.player}'s death at ${clock(death.t + LEAD)}, where the video bar marks it (${barTime === null ? 'no mark' : clock(barTime)}; ${JSON.stringify(listedTimes)})`,
      );
      // The fight picker by phase: the pull that reached phase 2 first, then the night's earlier pull without phases.
      await rd.click('[data-part="fight-picker"] [data-action="fights"]');
      await rd.click('[data-part="fight-sort"] [data-sort="phase"]');
      const sections = await rd.$$eval('[data-part="fight-section"]', (list) =>
        list.map((x) => [x.getAttribute('data-label'), [...x.querySelectorAll('[data-run]')].map((b) => b.getAttribute('data-run'))]));
      check(
        JSON.stringify(sections) === JSON.stringify([['Phase 2', ['pull-c']], [msg(lang, 'fights.noPhase'), ['earlier']]]) &&
          (await rd.evaluate(() => localStorage.getItem('ui.fightSort'))) === 'phase',
        `${lang}: "${msg(lang, 'fights.sortPhase')}" puts the pull that reached phase 2 first, the pull without phases under "${msg(lang, 'fights.noPhase')}" (${JSON.stringify(sections)})`,
      );
      await rd.click('[data-part="fight-sort"] [data-sort="time"]');
      await rd.evaluate(() => document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
      await rd.waitForSelector('[data-part="fight-section"]', { state: 'detached', timeout: WAIT.timeout });
      check(true, `${lang}: a press outside closes the fight picker`);
      await rd.locator('[data-part="death-table"] [data-cell="time"]', { hasText: clock(death.t + LEAD) }).first().click();
      await rd.waitForSelector('[data-part="death-detail"][data-loading="0"] [data-action="death-clip"]', WAIT);
      const before = new Set((await invoke(rd, 'list_recording_index')).value.map((r) => r.id));
      await rd.click('[data-part="death-detail"] [data-action="death-clip"]');
      const made = await rd
        .waitForFunction((known) => {
          const id = document.querySelector('[data-part="run-detail"]')?.getAttribute('data-id');
          return id && !known.includes(id) ? id : null;
        }, [...before], { timeout: 120_000 })
        .then((h) => h.jsonValue());
      const clip = (await invoke(rd, 'list_recording_index')).value.find((r) => r.id === made);
      const want = msg(lang, 'runDetail.clipDeathName', { name: death.player, player: death.player, title: 'Torghast' });
      check(clip?.content_type === 'clip' && clip.title === want, `${lang}: the quick clip "${clip?.title}" is in the library and selected`);
      const probed = Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', clip.file_path], { encoding: 'utf8' }).trim());
      check(probed >= 12.5 && probed <= 15.5, `${lang}: ffprobe reads the quick clip as 13 s, 8 s before the death to 5 s after it (${probed.toFixed(2)} s)`);
      await invoke(rd, 'delete_local_recording', { id: made });
      for (const v of await rd.evaluate(() => window.__csp)) problems.push(`run-deaths-${lang} policy: ${v}`);
      await rd.close();
    }

    // A death limit beyond the pull's deaths changes nothing; the field clamps.
    await openTab(page, 'dmg');
    await page.fill('[data-part="death-limit"]', '99');
    await page.dispatchEvent('[data-part="death-limit"]', 'change');
    await page.waitForFunction(() => document.querySelector('[data-part="death-limit"]').value === '40', null, WAIT);
    check(true, `${lang}: a death limit above 40 becomes 40`);
    await page.click('[data-part="fights-row"] .x');
    for (const v of await page.evaluate(() => window.__csp)) problems.push(`analysis-${lang} policy: ${v}`);
    await page.close();
  }
  {
    // A pull recorded without Advanced Combat Logging: its package is built,
    // yet it has no positions, so the replay stage says logging has to be on.
    const video = videoOf('pull-b');
    execFileSync(dlctl, ['analysis', 'convert', video], { env, stdio: ['ignore', 'ignore', 'inherit'] });
    const tracks = dl('positions', video);
    check(Array.isArray(tracks) && tracks.length === 0, `dlctl finds no positions in the pull without advanced logging (${tracks.length})`);
    const played = makeVideo(20, 'no-advanced');
    for (const lang of ['en', 'de']) {
      const rp = await context.newPage();
      watchPage(rp, `replay-no-advanced-${lang}`, problems, [/WebSocket connection to 'wss:\/\/dusklanterns\.app\//]);
      await rp.goto(`${base}/e2e/harness.html?${new URLSearchParams({ page: 'run', id: 'pull-b', src: played, dur: '20', enc: String(ENCOUNTER), lang })}`);
      await rp.click('[data-part="run-detail"] [data-view="analytics"]');
      await rp.click('[data-part="run-detail"] [data-stage="replay"]');
      const want = msg(lang, 'replay.noPositions');
      await rp.waitForFunction((w) => document.querySelector('[data-part="replay-message"]')?.textContent?.trim() === w, want, { timeout: 120_000 });
      check(true, `${lang}: the replay of the pull without advanced logging says "${want}"`);
      await shot(rp, `replay-no-advanced-${lang}`);
      for (const v of await rp.evaluate(() => window.__csp)) problems.push(`replay-no-advanced-${lang} policy: ${v}`);
      await rp.close();
    }
  }
  {
    // The large pull: its answer comes by address in the back end's column
    // form, read by a worker; the tables show dlctl's figures all the same.
    // Its page is in English.
    compactLang = 'en';
    const meter = dl('meter', videoOf('pull-large'));
    const page = await context.newPage();
    watchPage(page, 'large', problems, [/WebSocket connection to 'wss:\/\/dusklanterns\.app\//]);
    await page.goto(`${base}/e2e/harness.html?page=analysis&id=pull-large&lang=en`);
    await page.waitForSelector('[data-part="full-analytics"][data-loading="0"] [data-part="player-table"]', { timeout: 120_000 });
    const marks = await page.evaluate(() => performance.getEntriesByType('mark').map((m) => m.name));
    check(marks.includes('meter:first-byte') && marks.includes('meter:parsed') && marks.includes('meter:columns'), `the ${meter.length} meter rows of the large pull came by address in columns and were read by the worker (${marks.join(', ')})`);
    await checkMeterTables(page, meter, 'large pull');
    // Its taken tab: the Casts of the top player's abilities are the enemies'
    // casts at that player (or at nobody) of those spells, as dlctl lists them.
    {
      await openTab(page, 'taken');
      const kinds = ['taken', 'taken_absorb', 'taken_split'];
      const top = sums(meter, kinds)[0][0];
      const spellInfo = new Map(dl('spells', videoOf('pull-large')).map((x) => [x.spell_id, x]));
      const labelOf = (id) => (id === 0 ? 'melee' : (spellInfo.get(id)?.name ?? `#${id}`));
      // Melee counts its swings and misses instead: left out on both sides.
      const labels = new Set(meter.filter((r) => kinds.includes(r.kind) && r.source === top && r.spell_id !== 0).map((r) => labelOf(r.spell_id)));
      const enemyCasts = meter.filter((r) => r.kind === 'enemy_cast' && (r.source === top || r.source === '') && labels.has(labelOf(r.spell_id)));
      const want = enemyCasts.reduce((a, r) => a + (r.n ?? 1), 0);
      await page.click(`[data-part="player-table"] [data-player="${top}"]`);
      await page.waitForSelector('[data-part="ability-table"] [data-cell="casts"]', WAIT);
      const got = await page.$$eval('[data-part="ability-table"] [data-part="row"]', (rows) =>
        rows
          .filter((r) => r.querySelector('.ability')?.getAttribute('data-spell') !== '0')
          .reduce((a, r) => a + (Number(r.querySelector('[data-cell="casts"]')?.textContent.trim()) || 0), 0),
      );
      check(want > 0 && got === want, `large pull: the taken tab counts dlctl's ${want} enemy casts at ${top} as Casts (${got})`);
      await shot(page, 'analysis-large-taken-casts');
    }
    await checkDispelPickers(page, meter, 'large pull');
    for (const v of await page.evaluate(() => window.__csp)) problems.push(`large policy: ${v}`);
    await page.close();
  }
  for (const v of await main.evaluate(() => window.__csp)) problems.push(`main policy: ${v}`);
  check(problems.length === 0, `no console error, failed request or policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
} catch (e) {
  if (problems.length) console.log(`problems so far: ${problems.join('; ')}`);
  throw e;
} finally {
  await browser?.close();
  await stopProcess(backEnd.child);
  rmSync(work, { recursive: true, force: true });
}
