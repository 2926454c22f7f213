// One boss pull written live twice, line by line as the game writes it: once
// with the older stamps ("12/17 19:30:16.399") and once in today's shape
// with the year and the client's UTC offset ("12/17/2026 19:30:16.399-4").
// The real back end records both (private Xvfb, stand-in game window) and
// builds their analysis; the analysis view of each shows the player's death
// at its second with a recap whose chart has damage bars, and a damage chart
// over the whole fight; both pulls show the same. Screenshots; no console
// error and no policy violation may occur.
//   node e2e/live_stamps.mjs <dusklanterns binary> <game window binary> [output folder]
import { execFileSync, spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { check, libraryReader, realtimeUnreachable, showProcess, sleep, startBackEnd, stopProcess, uiDir, until, WAIT, watchPage } from './backend.mjs';

const [binary, gameBinary, outDir = '.'] = process.argv.slice(2);
if (!binary || !gameBinary) {
  console.error('usage: node e2e/live_stamps.mjs <dusklanterns binary> <game window binary> [output folder]');
  process.exit(2);
}
const work = mkdtempSync(join(tmpdir(), 'dl-ui-live-stamps-'));
const appData = join(work, 'appdata');
const home = join(work, 'home');
const logDir = join(work, 'World of Warcraft', '_retail_', 'Logs');
const videos = join(work, 'Videos');
const uiDist = join(work, 'ui');
for (const d of [join(appData, 'DuskLanterns'), home, logDir, videos]) mkdirSync(d, { recursive: true });
mkdirSync(outDir, { recursive: true });
writeFileSync(join(appData, 'DuskLanterns', 'config.toml'),
  `recordings_dir = ${JSON.stringify(videos)}\n[[games]]\nversion = "retail"\nlog_dir = ${JSON.stringify(logDir)}\nenabled = true\n` +
  '[recorder]\nfps = 30\noutput_width = 640\noutput_height = 360\nquality = "medium"\nmin_free_gb = 0\nraid_overrun_secs = 2\n');
const db = join(appData, 'DuskLanterns', 'library.db');
const sql = libraryReader(db);
// The local time `d` as the game writes it, in the older shape or today's.
function logTime(d, today) {
  const two = (n) => String(n).padStart(2, '0');
  const date = today ? `${d.getMonth() + 1}/${d.getDate()}/${d.getFullYear()}` : `${d.getMonth() + 1}/${d.getDate()}`;
  return `${date} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}${today ? '-4' : ''}`;
}

const ME = 'Player-1403-0A100001';
const BOSS = 'Creature-0-3767-2769-1234-225821-00001A2B3C';
const meUnit = `${ME},"Tester-Realm",0x511,0x0`;
const bossUnit = `${BOSS},"Vexie Fullthrottle",0x10a48,0x0`;
// The advanced block of a unit with `hp` of 100,000 health.
const adv = (guid, hp) => `${guid},0000000000000000,${hp},100000,0,0,20000,0,0,0,0,100,100,0,-2130.52,6611.33,2292,1.4532,623`;

// A 12 s pull: the boss hits the player every half second until the player
// dies at 10 s; the player hits the boss until then.
const log = join(logDir, 'WoWCombatLog-121726_210000.txt');
const clock = (secs) => {
  const s = Math.round(secs);
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
};
async function livePull(today) {
  // Each line at the time it is written; the time in ms is returned.
  const line = (event) => {
    const d = new Date();
    appendFileSync(log, `${logTime(d, today)}  ${event}\n`);
    return d.getTime();
  };
  line(`COMBAT_LOG_VERSION,${today ? 22 : 21},ADVANCED_LOG_ENABLED,1,BUILD_VERSION,${today ? '11.1.5' : '11.0.2'},PROJECT_ID,1`);
  line('ZONE_CHANGE,2769,"Liberation of Undermine",16');
  await sleep(1000);
  const before = Number(sql('SELECT count(*) FROM recordings') || 0);
  const start = line('ENCOUNTER_START,3009,"Vexie and the Geargrinders",16,20,2769');
  line(`COMBATANT_INFO,${ME},0,100,3000,90000,900,0,0,0,5000,5000,5000,0,0,1200,1200,1200,0,0,2500,2500,2500,300,64,[(1,2,3),(4,5,6)],(0,1,2,3),[(212081,623,(),(1,2),())],[]`);
  const id = await until("the pull's row", () =>
    Number(sql('SELECT count(*) FROM recordings') || 0) > before && sql('SELECT id FROM recordings ORDER BY started_at DESC LIMIT 1'), 120);
  let died = 0;
  for (let i = 1; i <= 24; i += 1) {
    await sleep(500);
    if (i <= 20) {
      line(`SPELL_DAMAGE,${bossUnit},${meUnit},1213796,"Exhaust Fumes",0x4,${adv(ME, Math.max(1, 100000 - i * 5000))},5000,5000,-1,4,0,0,0,nil,nil,nil,ST`);
      line(`SPELL_DAMAGE,${meUnit},${bossUnit},116,"Frostbolt",0x10,${adv(BOSS, 90000 - i * 100)},20000,21000,-1,16,0,0,0,nil,nil,nil,ST`);
    }
    if (i === 20) died = line(`UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,${meUnit},0`);
  }
  const end = line('ENCOUNTER_END,3009,"Vexie and the Geargrinders",16,20,0,12000');
  const video = await until('the finished pull with its video', () =>
    sql(`SELECT file_path FROM recordings WHERE id = '${id}' AND ended_at IS NOT NULL AND recorder_tech_json IS NOT NULL AND file_path IS NOT NULL`), 180);
  await until("the pull's analysis package", () => existsSync(`${video}.events.parquet`) && existsSync(`${video}.meta.json`), 180);
  return { id, video, death: clock((died - start) / 1000), seconds: (end - start) / 1000 };
}

const problems = [];
let xvfb;
let game;
let backEnd;
let browser;
try {
  await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });
  // A private X server; it writes its display number on fd 3.
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '800x600x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((res, rej) => {
    let out = '';
    const timer = setTimeout(() => rej(new Error('Xvfb gave no display within 60 s')), 60_000);
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        res(`:${out.trim()}`);
      }
    });
    xvfb.on('exit', (code) => rej(new Error(`Xvfb ended (${code})`)));
  });
  const env = { APPDATA: appData, HOME: home, DISPLAY: display, DL_UI_DIR: uiDist, NO_COLOR: '1', DBUS_SESSION_BUS_ADDRESS: '' };
  game = spawn(gameBinary, ['640', '360'], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  showProcess(game.pid);
  await new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error('the game window did not open within 60 s')), 60_000);
    game.stdout.on('data', (d) => {
      if (String(d).includes('window')) {
        clearTimeout(timer);
        res();
      }
    });
    game.on('exit', (code) => rej(new Error(`the game window ended (${code})`)));
  });
  // The log is there before the back end starts, so that it follows this
  // file from the start rather than finding it after the pull began.
  appendFileSync(log, `${logTime(new Date(), false)}  COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.2,PROJECT_ID,1\n`);
  backEnd = startBackEnd(binary, env);
  const url = await backEnd.url;
  const base = new URL(url).origin;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1400, height: 900 } });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem('ui.onboarded', '1');
  });

  // The main window first: it opens the session the harness pages use.
  const main = await context.newPage();
  watchPage(main, 'main', problems, [realtimeUnreachable]);
  await main.goto(url);
  await main.waitForSelector('.shell', WAIT);

  const seen = {};
  for (const today of [false, true]) {
    const shape = today ? 'today' : 'old';
    const pull = await livePull(today);
    check(true, `${shape} stamps: the live pull is recorded and its analysis built (${pull.video})`);
    const page = await context.newPage();
    watchPage(page, `analysis-${shape}`, problems, [realtimeUnreachable]);
    await page.goto(`${base}/e2e/harness.html?page=analysis&id=${pull.id}&lang=en`);
    await page.waitForSelector('[data-part="full-analytics"][data-loading="0"] [data-part="player-table"]', { timeout: 120_000 })
      .catch(async (e) => {
        await page.screenshot({ path: join(outDir, `live-stamps-${shape}-failed.png`) });
        throw e;
      });
    // The damage chart: one point per second of the 12 s fight, not one spike.
    await page.waitForSelector('[data-meter="dmg"] [data-part="dps-chart"] [data-part="line"]', WAIT);
    const path = await page.getAttribute('[data-meter="dmg"] [data-part="dps-chart"] [data-part="line"]', 'd');
    const points = (path.match(/[ML]/g) ?? []).length;
    check(points >= Math.ceil(pull.seconds) - 1 && points <= Math.ceil(pull.seconds) + 1,
      `${shape} stamps: the damage chart spans the ${pull.seconds.toFixed(1)} s fight (${points} points)`);
    // The deaths tab: the player's death at its second; its recap's chart has damage bars.
    await page.click('[data-tab="deaths"]');
    await page.waitForSelector('[data-part="death-table"] [data-part="row"]', WAIT);
    const deaths = await page.$$eval('[data-part="death-table"] [data-part="row"]', (rows) =>
      rows.map((r) => [r.querySelector('[data-cell="time"]').textContent.trim(), r.querySelector('[data-player]')?.getAttribute('data-player')]),
    );
    check(deaths.length === 1 && deaths[0][0] === pull.death, `${shape} stamps: the deaths tab lists the death at ${pull.death} (${JSON.stringify(deaths)})`);
    await page.locator('[data-part="death-table"] [data-cell="time"]', { hasText: pull.death }).click();
    await page.waitForSelector('[data-part="death-detail"][data-loading="0"] [data-part="death-figures"]', WAIT);
    const bars = await page.$$eval('[data-part="death-chart"] rect.dmg', (r) => r.length);
    const figures = await page.$$eval('[data-part="death-figures"] [data-fig]', (c) => Object.fromEntries(c.map((x) => [x.getAttribute('data-fig'), x.textContent.trim()])));
    check(bars > 1, `${shape} stamps: the death recap's chart draws ${bars} damage bars (${JSON.stringify(figures)})`);
    await page.screenshot({ path: join(outDir, `live-stamps-${shape}.png`) });
    for (const v of await page.evaluate(() => window.__csp)) problems.push(`${shape} policy: ${v}`);
    // What does not hang on the live timing: who died and the recap's figures.
    seen[shape] = { player: deaths[0][1], figures };
    await page.close();
  }
  check(JSON.stringify(seen.today) === JSON.stringify(seen.old), 'the pull with the offset shows the same analysis as without it');
  check(problems.length === 0, `no console errors, failed requests or policy violations${problems.length ? `:\n${problems.join('\n')}` : ''}`);
} finally {
  if (browser) await browser.close();
  if (backEnd) await stopProcess(backEnd.child);
  if (game) await stopProcess(game);
  if (xvfb) await stopProcess(xvfb);
  rmSync(work, { recursive: true, force: true });
}
