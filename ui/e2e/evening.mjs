// End-to-end check of the raid-night overview against the real back end:
//   node e2e/evening.mjs <dusklanterns binary> <dlctl binary> [output folder]
// A night of six pulls of one boss is cut from a shared real game log: the
// whole log, with an encounter start (and the log's own record of the
// player) and an encounter end written around six stretches of it, the last
// one a kill. dlctl replays it through the orchestrator into a library whose
// encounter database splits the fight into three timed phases. The overview's
// phases reached, first-death facts and players' table are compared with
// what sqlite3 reads from the same rows, and its time line, columns, rating
// curve and legend with what those rows give. The second pull, with a
// Cauterize save before its death, is opened in the analysis view: the save's
// detail says what saved the player, its chart has the lanes of own casts and
// of the debuffs no damage row draws as dlctl's death detail has them, and
// the damage-taken breakdown has the share and absorbed columns of dlctl's
// meter rows. English, then German; screenshots; no console error and no
// policy violation may occur. Without the shared logs: skipped (exit 0 with the
// reason), failed under CI=true.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { check, msg, realtimeUnreachable, setPageLanguage, startBackEnd, stopProcess, uiDir, WAIT, watchPage, requireRealLogs } from './backend.mjs';
import { prepareNight, recordVideo } from './library.mjs';

const [binary, dlctl, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl) {
  console.error('usage: node e2e/evening.mjs <dusklanterns binary> <dlctl binary> [output folder]');
  process.exit(2);
}
// A long run with seven deaths of one mage.
const LOG = join(requireRealLogs(['torghast-20201223-001_Partial.txt.gz']), 'torghast-20201223-001_Partial.txt.gz');
const work = mkdtempSync(join(tmpdir(), 'dl-ui-evening-'));
const appData = join(work, 'appdata');
const uiDist = join(work, 'ui');
const env = { ...process.env, APPDATA: appData };
mkdirSync(outDir, { recursive: true });

// ---- the night ----------------------------------------------------------------
const ENCOUNTER = 9999;
const BOSS = 'Torghast';
// The stretches of the log made pulls (times of 12/22), the last one a kill.
const PULLS = [
  ['22:40:00.000', '22:50:00.000'],
  ['22:58:00.000', '23:07:05.000'],
  ['23:10:00.000', '23:15:28.000'],
  ['23:22:00.000', '23:30:36.000'],
  ['23:41:00.000', '23:47:33.000'],
  ['23:47:50.000', '23:52:15.000'],
];
const PHASES = [
  { label: 'Phase 1: Approach', secs: 0 },
  { label: 'Phase 2: Climb', secs: 240 },
  { label: 'Phase 3: Summit', secs: 480 },
];
const text = gunzipSync(readFileSync(LOG)).toString('utf8');
const lines = text.split('\n').filter(Boolean);
const timeOf = (line) => line.slice(line.indexOf(' ') + 1, line.indexOf('  '));
const day = lines[0].slice(0, lines[0].indexOf(' '));
const secsOf = (hms) => hms.split(':').reduce((s, v) => s * 60 + Number(v), 0);
const combatant = lines.find((l) => l.includes('  COMBATANT_INFO,'));
const out = [];
let next = 0;
let open = null;
const push = (time, event) => out.push(`${day} ${time}  ${event}`);
for (const line of lines) {
  const t = timeOf(line);
  if (open && t > open[1]) {
    const success = next === PULLS.length ? 1 : 0;
    push(open[1], `ENCOUNTER_END,${ENCOUNTER},"${BOSS}",16,5,${success},${Math.round((secsOf(open[1]) - secsOf(open[0])) * 1000)}`);
    open = null;
  }
  if (!open && next < PULLS.length && t >= PULLS[next][0]) {
    open = PULLS[next++];
    push(open[0], `ENCOUNTER_START,${ENCOUNTER},"${BOSS}",16,5,2453`);
    push(open[0], combatant.slice(combatant.indexOf('  ') + 2));
  }
  out.push(line);
}
if (open) push(open[1], `ENCOUNTER_END,${ENCOUNTER},"${BOSS}",16,5,1,${Math.round((secsOf(open[1]) - secsOf(open[0])) * 1000)}`);
const logPath = join(work, 'WoWCombatLog-122220_222909.txt');
writeFileSync(logPath, `${out.join('\n')}\n`);
// The encounter database of the replay: three phases after 0, 4 and 8 minutes.
mkdirSync(join(work, 'night'), { recursive: true });
writeFileSync(
  join(work, 'night', 'encounter_db.json'),
  JSON.stringify({
    encounters: {
      [ENCOUNTER]: {
        name: BOSS,
        entities: [],
        phases: { 16: PHASES.map((p) => ({ label: p.label, triggers: [{ type: 'time', seconds: p.secs }], repeatable: false, hp_npc_ids: [] })) },
      },
    },
  }),
);
const video = recordVideo(dlctl, join(work, 'rec'), 2);
const night = prepareNight(dlctl, logPath, video, join(work, 'night-recordings'), work, appData);
check(night.pulls === PULLS.length, `dlctl replayed the night into ${night.pulls} recordings`);

// ---- what the library holds, read with sqlite3 ------------------------------------
const db = join(appData, 'DuskLanterns', 'library.db');
const rows = JSON.parse(
  execFileSync('sqlite3', ['-cmd', '.timeout 60000', '-json', db, "select id, success, started_at, deaths_json, spans_json from recordings where content_type = 'raid' order by started_at"], {
    encoding: 'utf8',
  }),
);
const parse = (v) => (v ? JSON.parse(v) : []);
const pulls = rows.map((r, i) => {
  const phases = parse(r.spans_json).filter((s) => s.kind === 'phase');
  const deaths = parse(r.deaths_json).sort((a, b) => a.time - b.time);
  return {
    n: i + 1,
    id: r.id,
    kill: r.success === 1,
    furthest: phases.length ? Math.max(...phases.map((s) => Number(s.id))) : -1,
    phaseNames: new Map(phases.map((s) => [Number(s.id), s.name])),
    first: deaths[0] ?? null,
  };
});
check(pulls.filter((p) => p.kill).length === 1 && pulls.at(-1).kill, 'the last pull is the one kill');
const phaseIds = [...new Set(pulls.flatMap((p) => [...p.phaseNames.keys()]))].sort((a, b) => a - b);
const phaseName = (id) => pulls.find((p) => p.phaseNames.has(id)).phaseNames.get(id);
check(phaseIds.length === PHASES.length, `the pulls reach the three phases (${phaseIds.map(phaseName)})`);
const funnel = phaseIds.map((id) => ({ name: phaseName(id).split(':')[0], count: pulls.filter((p) => p.furthest >= id).length }));
const wipeFirsts = pulls.filter((p) => !p.kill && p.first);
check(wipeFirsts.length >= 3, `the night has ${wipeFirsts.length} wipes with a first death`);
const clock = (secs) => {
  const s = Math.round(secs);
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
};
const sortedTimes = wipeFirsts.map((p) => p.first.time).sort((a, b) => a - b);
const mid = sortedTimes.length >> 1;
const median = sortedTimes.length % 2 ? sortedTimes[mid] : (sortedTimes[mid - 1] + sortedTimes[mid]) / 2;
const causeOf = (lang, d) => (d.cause_id === 1 ? msg(lang, 'recap.melee') : d.cause_id && d.cause ? d.cause : msg(lang, 'evening.unknownCause'));
function firstCauses(lang) {
  const m = new Map();
  for (const p of wipeFirsts) m.set(causeOf(lang, p.first), (m.get(causeOf(lang, p.first)) ?? 0) + 1);
  return [...m].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
}

const dl = (...args) => JSON.parse(execFileSync(dlctl, ['analysis', ...args], { env, encoding: 'utf8', maxBuffer: 1 << 28 }));
// A compact number of the page ("24k", "1.2M", "834") as the range of values it stands for.
function compactHolds(text, value) {
  const unit = text.endsWith('M') ? 1e6 : text.endsWith('k') ? 1e3 : 1;
  const shown = Number(text.replace(/[kM]$/, '')) * unit;
  return Math.abs(shown - value) <= (unit === 1e3 ? 500 : 0.05 * unit);
}

// ---- the page ---------------------------------------------------------------------
await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });
const { child, url } = startBackEnd(binary, { APPDATA: appData, DL_UI_DIR: uiDist, NO_COLOR: '1', DISPLAY: '' });
const problems = [];
let browser;

// The analysis view of one pull: the save's detail with its lanes, the damage-taken breakdown.
async function checkAnalysis(context, base, lang, pull) {
  const ap = await context.newPage();
  watchPage(ap, `analysis-${lang}`, problems, [realtimeUnreachable]);
  const textOf = async (sel) => ((await ap.textContent(sel)) ?? '').trim();
  const openTab = async (tab) => {
    await ap.click(`[data-tab="${tab}"]`);
    await ap.waitForSelector(`[data-tab="${tab}"].on`, WAIT);
  };
  // The view scrolls inside the page: a tall window shows the part.
  async function shot(name, selector) {
    const path = join(outDir, `ui-raid-night-${name}-${lang}.png`);
    await ap.setViewportSize({ width: 1400, height: 2400 });
    await ap.locator(selector).screenshot({ path });
    await ap.setViewportSize({ width: 1400, height: 900 });
    console.log(`screenshot - ${path}`);
  }
  await ap.goto(`${base}/e2e/harness.html?page=analysis&id=${pull.id}&lang=${lang}`);
  // The pull opened in the library has its package built, or being built; else the notice builds it.
  const ready = '[data-part="full-analytics"][data-loading="0"] [data-part="player-table"]';
  await ap.waitForSelector(`${ready}, [data-action="convert-one"]`, { timeout: 120_000 });
  if (await ap.$('[data-action="convert-one"]')) await ap.click('[data-action="convert-one"]');
  await ap.waitForSelector('[data-part="full-analytics"][data-loading="0"] [data-part="player-table"]', { timeout: 120_000 });

  // The back end files the videos into folders of its own: the video's path now.
  const video = execFileSync('sqlite3', ['-cmd', '.timeout 60000', db, `select file_path from recordings where id = '${pull.id}'`], { encoding: 'utf8' }).trim();
  // The damage taken of the pull's one player, per ability: its share and what shields soaked.
  const meter = dl('meter', video);
  const player = meter.find((r) => r.kind === 'taken').source;
  await openTab('taken');
  await ap.click(`[data-meter="taken"] [data-part="player-table"] [data-player="${player}"]`);
  await ap.waitForSelector('[data-meter="taken"] [data-part="ability-table"] [data-part="row"]', WAIT);
  const heads = await ap.$$eval('[data-part="ability-table"] .head button', (b) => b.map((x) => [x.dataset.col, x.childNodes[0].textContent.trim()]));
  const head = Object.fromEntries(heads);
  check(
    head.share === msg(lang, 'full.shareOfTotal') && head.absorbed === msg(lang, 'full.absorbed') && head.mitigatedPct === msg(lang, 'full.mitigated'),
    `${lang}: the damage-taken breakdown has the columns "${head.share}", "${head.absorbed}" and "${head.mitigatedPct}"`,
  );
  const mine = meter.filter((r) => r.source === player && ['taken', 'taken_absorb', 'taken_split'].includes(r.kind));
  const total = mine.reduce((a, r) => a + r.amount, 0);
  // An ability is a spell name (the pull's, offline): dlctl's rows summed per name.
  const names = new Map(dl('spells', video).map((x) => [x.spell_id, x.name]));
  const labelOf = (id) => (id === 0 ? msg(lang, 'full.melee') : names.get(id) || `#${id}`);
  const perLabel = new Map();
  const soakedPer = new Map();
  for (const r of mine) {
    perLabel.set(labelOf(r.spell_id), (perLabel.get(labelOf(r.spell_id)) ?? 0) + r.amount);
    if (r.kind === 'taken_absorb') soakedPer.set(labelOf(r.spell_id), (soakedPer.get(labelOf(r.spell_id)) ?? 0) + r.amount);
  }
  const cells = await ap.$$eval('[data-part="ability-table"] [data-part="row"]', (rows) =>
    rows.map((r) => ({
      label: r.querySelector('.ability > span:not(.spell-icon)').textContent.trim(),
      share: r.querySelector('[data-cell="share"]').textContent.trim(),
      absorbed: r.querySelector('[data-cell="absorbed"]').textContent.trim(),
    })),
  );
  const want = [...perLabel].sort((a, b) => b[1] - a[1]).map(([label, v]) => ({ label, share: (Math.round((v / total) * 1000) / 10).toFixed(1), absorbed: soakedPer.get(label) ?? 0 }));
  const same = cells.length === want.length &&
    cells.every((c, i) => c.label === want[i].label && c.share === want[i].share && (want[i].absorbed ? compactHolds(c.absorbed, want[i].absorbed) : c.absorbed === ''));
  check(soakedPer.size > 0 && same, `${lang}: per ability the share of total and the absorbed amount are dlctl's (${JSON.stringify(cells.slice(0, 3))} …; dlctl ${JSON.stringify(want.slice(0, 3))})`);
  // An ability of several spell ids (or pets) unfolds into them, each with dlctl's amount;
  // the first tab of damage taken, done or healing that has one.
  const tabKinds = { taken: ['taken', 'taken_absorb', 'taken_split'], dmg: ['dmg'], heal: ['heal'] };
  let unfolded = false;
  for (const [tab, kinds] of Object.entries(tabKinds)) {
    const partsPer = new Map();
    for (const r of meter.filter((x) => x.source === player && kinds.includes(x.kind))) {
      const l = labelOf(r.spell_id);
      const key = `${r.spell_id}|${r.pet ? (r.pet_name ?? 'Pets') : ''}`;
      if (!partsPer.has(l)) partsPer.set(l, new Map());
      partsPer.get(l).set(key, (partsPer.get(l).get(key) ?? 0) + r.amount);
    }
    const several = [...partsPer].filter(([, keys]) => keys.size > 1);
    if (!several.length) continue;
    const [label, keys] = several[0];
    await openTab(tab);
    if (tab !== 'taken') await ap.click(`[data-meter="${tab}"] [data-part="player-table"] [data-player="${player}"]`).catch(() => {});
    await ap.waitForSelector(`[data-meter="${tab}"] [data-part="ability-table"] [data-part="row"]`, WAIT);
    const row = ap.locator('[data-part="ability-table"] [data-part="row"]').filter({ has: ap.locator('.ability > span:not(.spell-icon)', { hasText: label }) }).first();
    await row.locator('[data-action="parts"]').click();
    await ap.waitForSelector('[data-part="ability-table"] [data-part="part"]', WAIT);
    const parts = await ap.$$eval('[data-part="ability-table"] [data-part="part"]', (rows) =>
      rows.map((r) => [Number(r.dataset.spell), r.querySelector('[data-cell="id"]').textContent.trim(), r.querySelector('[data-cell="amount"]').textContent.trim()]),
    );
    const want = [...keys].map(([k, v]) => [Number(k.split('|')[0]), v]).sort((x, y) => y[1] - x[1] || x[0] - y[0]);
    check(
      parts.length === want.length && parts.every(([id, text, amount], i) => id === want[i][0] && text === `#${id}` && compactHolds(amount, want[i][1])),
      `${lang}: "${label}" (${tab}) unfolds into dlctl's parts ${JSON.stringify(want)} (${JSON.stringify(parts)})`,
    );
    await shot('breakdown-parts', `[data-meter="${tab}"]`);
    await openTab(tab === 'heal' ? 'dmg' : 'heal');
    await openTab(tab);
    await ap.waitForSelector(`[data-meter="${tab}"] [data-part="ability-table"] [data-part="row"]`, WAIT);
    check(!(await ap.$('[data-part="ability-table"] [data-part="part"]')), `${lang}: another tab folds the parts again`);
    unfolded = true;
    break;
  }
  check(unfolded, `${lang}: some ability of the pull has several parts to unfold`);

  // The save: its detail says what saved the player; the chart's lanes are dlctl's.
  await openTab('deaths');
  await ap.waitForSelector('[data-part="death-table"] [data-part="row"] .tag', WAIT);
  await ap.click('[data-part="death-table"] [data-part="row"]:has(.tag) [data-cell="kb"]');
  await ap.waitForSelector('[data-part="death-detail"][data-loading="0"] [data-part="death-cheat"]', WAIT);
  const said = await textOf('[data-part="death-cheat"]');
  // Cauterize's effect as the pull names it
  const saver = names.get(87024);
  check(!!saver && said === msg(lang, 'deathView.savedBy', { spell: saver }), `${lang}: the save's detail says "${said}"`);
  await ap.click('[data-action="death-next"]');
  await ap.waitForSelector('[data-part="death-detail"][data-loading="0"][data-legacy="0"] [data-part="death-chart"]', WAIT);
  check(!(await ap.$('[data-part="death-cheat"]')), `${lang}: the death after it is a plain death`);
  const death = pull.first;
  const detail = dl('death-detail', video, player, String(Math.round(death.time * 1000)));
  const inChart = (ms) => ms >= detail.start_ms && ms <= detail.death_ms + 150;
  const casts = detail.events.filter((e) => e.kind === 'cast' && inChart(e.ms));
  const marks = await ap.$$eval('[data-part="lane-casts"] [data-part="cast-mark"]', (m) => m.map((x) => [Number(x.dataset.spell), x.dataset.defensive]));
  check(
    casts.length > 0 && JSON.stringify(marks) === JSON.stringify(casts.sort((a, b) => a.ms - b.ms).map((e) => [e.spell_id, e.defensive ? '1' : '0'])),
    `${lang}: the own-casts lane marks dlctl's ${casts.length} casts, ${casts.filter((e) => e.defensive).length} of them defensive`,
  );
  check((await textOf('[data-part="lane-casts"] .lhead')) === msg(lang, 'deathView.laneCasts'), `${lang}: the lane is titled "${msg(lang, 'deathView.laneCasts')}"`);
  const dmgSpells = new Set(await ap.$$eval('[data-part="death-chart"] [data-part="dmg-row"][data-spell]', (r) => r.map((x) => Number(x.dataset.spell)).filter((id) => id > 0)));
  const laneDebuffs = await ap.$$eval('[data-part="lane-debuffs"] [data-part="debuff-row"]', (r) => r.map((x) => Number(x.dataset.spell)));
  const debuffs = new Set(detail.auras.filter((a) => a.debuff && a.to_ms >= detail.start_ms && a.from_ms <= detail.death_ms + 150).map((a) => a.spell_id));
  check(
    laneDebuffs.every((id) => debuffs.has(id) && !dmgSpells.has(id)) && [...debuffs].every((id) => dmgSpells.has(id) || laneDebuffs.includes(id)),
    `${lang}: the debuffs lane lists dlctl's debuffs that no damage row draws (${laneDebuffs.join(', ') || 'none'} of ${[...debuffs].join(', ') || 'none'})`,
  );
  await shot('death-detail', '[data-part="death-detail"]');
  for (const v of await ap.evaluate(() => window.__csp)) problems.push(`analysis-${lang} policy: ${v}`);
  await ap.close();
}
try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1400, height: 900 } });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem('ui.onboarded', '1');
  });
  const page = await context.newPage();
  watchPage(page, 'evening', problems, [realtimeUnreachable]);
  await page.goto(await url);
  await page.waitForSelector('.shell', WAIT);
  const textOf = async (sel) => ((await page.textContent(sel)) ?? '').trim();
  const texts = (sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.trim().replace(/\s+/g, ' ')));
  const titles = (sel) => page.$$eval(sel, (els) => els.map((e) => e.getAttribute('title') ?? e.querySelector('title')?.textContent ?? ''));
  // The overview scrolls inside the page: a tall window shows all of it.
  async function shot(name) {
    const path = join(outDir, `ui-raid-night-${name}.png`);
    await page.setViewportSize({ width: 1400, height: 1600 });
    await page.screenshot({ path });
    await page.setViewportSize({ width: 1400, height: 900 });
    console.log(`screenshot - ${path}`);
  }

  for (const lang of ['en', 'de']) {
    await setPageLanguage(page, lang);
    await page.click('.rail [data-category="all"]');
    await page.waitForSelector('[data-action="open-evening"]', WAIT);
    await page.click('[data-action="open-evening"]');
    await page.waitForSelector('[data-part="evening"] [data-part="players"]', WAIT);

    check(Number(await textOf('[data-part="evening"] [data-part="pulls"]')) === pulls.length, `${lang}: the overview counts the ${pulls.length} pulls`);
    check((await page.$$('[data-part="night-bar"]')).length === pulls.length, `${lang}: one bar per pull on the time line`);
    const barTips = await titles('[data-part="night-bar"]');
    check(
      barTips.at(-1).startsWith(`${BOSS} · ${msg(lang, 'evening.kill')} · `) && barTips.slice(0, -1).every((t) => t.startsWith(`${BOSS} · ? · `)),
      `${lang}: a bar's tooltip names the boss, the result and the duration (${barTips.at(-1)})`,
    );
    const lineBox = await page.$eval('[data-part="night-line-chart"]', (svg) => ({ w: svg.getBoundingClientRect().width, view: svg.viewBox.baseVal.width, label: svg.querySelector('[data-part="boss-label"] text')?.textContent }));
    check(Math.abs(lineBox.w - lineBox.view) < 1 && lineBox.label === BOSS, `${lang}: the time line is drawn at the width of the view, its boss labelled (${Math.round(lineBox.w)} px)`);
    check(
      (await textOf('[data-part="boss-tries"]')).startsWith(msg(lang, 'evening.tries', { n: pulls.length }, 1)),
      `${lang}: the boss line counts its tries`,
    );

    // The phases reached: one bar per phase and one for the kill, as the rows give.
    const funnelRows = await texts('[data-part="funnel"] [data-part="fact-row"]');
    const wantFunnel = [...funnel.map((f) => `${f.name}${f.count}`), `${msg(lang, 'evening.kill')}1`];
    check(JSON.stringify(funnelRows.map((r) => r.replace(/\s/g, ''))) === JSON.stringify(wantFunnel.map((r) => r.replace(/\s/g, ''))), `${lang}: the phases reached match the library (${funnelRows.join(' | ')})`);
    const shares = await page.$$eval('[data-part="funnel"] .fbar i', (els) => els.map((e) => parseFloat(e.style.width)));
    const wantShares = [...funnel.map((f) => (f.count / pulls.length) * 100), 100 / pulls.length];
    check(shares.length === wantShares.length && shares.every((v, i) => Math.abs(v - wantShares[i]) < 0.01), `${lang}: each phase's bar is its share of the tries (${shares.map((v) => v.toFixed(1)).join(', ')} %)`);
    check((await textOf('[data-part="funnel"] small')) === msg(lang, 'evening.funnelHint', { n: pulls.length }), `${lang}: the funnel's note names the tries`);

    // What killed the raid first: the causes of the wipes' first deaths and their median time.
    const causes = firstCauses(lang);
    const firstRows = await texts('[data-part="first-death"] [data-part="fact-row"]');
    const wantFirst = causes.slice(0, 4).map(([c, n]) => `${c}${n}×`);
    check(JSON.stringify(firstRows.map((r) => r.replace(/\s/g, ''))) === JSON.stringify(wantFirst.map((r) => r.replace(/\s/g, ''))), `${lang}: the first deaths' causes match the library (${firstRows.join(' | ')})`);
    const hint = await textOf('[data-part="first-death-hint"]');
    const wantHint = msg(lang, 'evening.firstDeathHint', { t: clock(median), n: causes[0][1], m: wipeFirsts.length, cause: causes[0][0] });
    check(hint === wantHint, `${lang}: the first-death note gives the median time and the top cause ("${hint}")`);

    // The columns: tooltips with the place, rating and first death; the kill carries its label.
    const colTips = await titles('[data-part="boss-col"]');
    const second = pulls[1];
    const where = phaseName(second.furthest).split(':')[0];
    check(colTips[1].startsWith(msg(lang, 'evening.curveTip', { n: 2, where })) && colTips[1].includes(msg(lang, 'evening.rateTip', { r: '' }).trim().split(' ')[0]), `${lang}: a column's tooltip says how far the pull got and how it rates ("${colTips[1].split('\n')[0]}")`);
    if (second.first) {
      check(
        colTips[1].includes(msg(lang, 'evening.curveTipDeath', { t: msg(lang, 'clock.fightAt', { t: clock(second.first.time) }), who: second.first.name, cause: causeOf(lang, second.first) })),
        `${lang}: and names its first death, at its time into the fight`,
      );
    }
    check(!colTips[0].includes(msg(lang, 'evening.rateTip', { r: 0 }).split(' ')[0]), `${lang}: the first pull has no rating`);
    check((await texts('[data-part="col-label"]')).join() === msg(lang, 'evening.kill'), `${lang}: the kill column carries the label`);
    const dots = await page.$$('[data-part="perf-dot"]');
    check(dots.length === pulls.length - 1 && (await page.$('[data-part="perf-curve"]')) !== null, `${lang}: the performance panel draws a curve and a dot for every rated pull (${dots.length})`);
    const sum = await textOf('[data-part="rate-sum"]');
    check(new RegExp(`^${msg(lang, 'evening.rateSum', { avg: '\\d+', a: '\\d+', b: '\\d+', n: '1' }).replace(/[·()]/g, '.')}$`).test(sum), `${lang}: the legend sums the ratings ("${sum}")`);

    // Players: the mage of the log, in every pull.
    const player = await page.$eval('[data-part="players"] tbody tr', (tr) => ({ name: tr.dataset.player, pulls: tr.querySelector('[data-cell="pulls"]').textContent.trim(), first: tr.querySelector('[data-cell="first"]').textContent.trim() }));
    const firsts = pulls.filter((p) => p.first).length;
    check(player.name === 'Maelikit' && Number(player.pulls) === pulls.length && Number(player.first) === firsts, `${lang}: the player's row counts ${pulls.length} pulls and ${firsts} first deaths`);
    check((await page.$$('[data-part="players"] tbody tr')).length === 1, `${lang}: no nameless row`);
    await shot(lang);

    // A death limit of 1 counts one early death per wipe; the note says so.
    await page.fill('[data-field="death-limit"]', '1');
    await page.press('[data-field="death-limit"]', 'Enter');
    await page.waitForFunction(() => !!document.querySelector('[data-action="death-limit-reset"]'), null, WAIT);
    const early = Number(await textOf('[data-part="players"] [data-cell="early"]'));
    const wantEarly = wipeFirsts.length + parse(rows.at(-1).deaths_json).length;
    check(early === wantEarly && (await textOf('[data-part="early-note"]')) === msg(lang, 'evening.earlyNoteLimit', { n: 1 }), `${lang}: with a limit of 1 the early deaths are ${wantEarly}`);
    await page.click('[data-action="death-limit-reset"]');

    // A column opens its pull.
    await page.click('[data-part="boss-col"][data-pull="2"]');
    await page.waitForSelector(`[data-part="run-detail"][data-id="${second.id}"]`, WAIT);
    check(true, `${lang}: a column opens its pull`);
    await checkAnalysis(context, new URL(await url).origin, lang, second);
  }
  for (const v of await page.evaluate(() => window.__csp)) problems.push(`policy: ${v}`);
  check(problems.length === 0, `no console error or policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
} finally {
  await browser?.close();
  await stopProcess(child);
  rmSync(work, { recursive: true, force: true });
}
