// A restart in the middle of a pull, once in English and once in German:
// the back end gets Ctrl-C (SIGINT) while a boss pull records, the pull goes
// on in the log, the back end starts again and the pull ends. The recovered
// row keeps the part of the pull it covers (a real end, its roster, its log
// slice, the death written before the stop, its analysis) and is marked
// aborted, not 0:00; the second start records nothing of a pull whose start
// line it read before; the page shows the one row with its aborted state.
// Under a private Xvfb with the stand-in game window:
//   node e2e/restart_pull.mjs <dusklanterns binary> <game window binary> [output folder]
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { check, libraryReader, msg, realtimeUnreachable, setPageLanguage, showProcess, sleep, startBackEnd, stopProcess, uiDir, until, WAIT, watchPage } from './backend.mjs';

const [binary, gameBinary, outDir = '.'] = process.argv.slice(2);
if (!binary || !gameBinary) {
  console.error('usage: node e2e/restart_pull.mjs <dusklanterns binary> <game window binary> [output folder]');
  process.exit(2);
}
const work = mkdtempSync(join(tmpdir(), 'dl-ui-restart-pull-'));
const appData = join(work, 'appdata');
const home = join(work, 'home');
const logDir = join(work, 'World of Warcraft', '_retail_', 'Logs');
const videos = join(work, 'Videos');
for (const d of [join(appData, 'DuskLanterns'), home, logDir, videos]) mkdirSync(d, { recursive: true });
mkdirSync(outDir, { recursive: true });
writeFileSync(join(appData, 'DuskLanterns', 'config.toml'),
  `recordings_dir = ${JSON.stringify(videos)}\n[[games]]\nversion = "retail"\nlog_dir = ${JSON.stringify(logDir)}\nenabled = true\n` +
  '[recorder]\nfps = 30\noutput_width = 640\noutput_height = 360\nquality = "medium"\nmin_free_gb = 0\nraid_overrun_secs = 2\n');
const logsDir = join(appData, 'DuskLanterns', 'logs');
const appLog = () => readdirSync(logsDir).filter((f) => f.startsWith('app.log')).map((f) => readFileSync(join(logsDir, f), 'utf8')).join('\n');
const sql = libraryReader(join(appData, 'DuskLanterns', 'library.db'));
function logTime() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}
const ME = 'Player-1403-0A100001';
const MATE = 'Player-1403-0A100002';
const BOSS = 'Creature-0-3767-2769-1234-225821-00001A2B3C';
const meUnit = `${ME},"Tester-Realm",0x511,0x0`;
const mateUnit = `${MATE},"Mate-Realm",0x512,0x0`;
const bossUnit = `${BOSS},"Vexie Fullthrottle",0x10a48,0x0`;
const adv = (guid, hp) => `${guid},0000000000000000,${hp},100000,0,0,20000,0,0,0,0,100,100,0,-2130.52,6611.33,2292,1.4532,623`;
const combatant = (guid) => `COMBATANT_INFO,${guid},0,100,3000,90000,900,0,0,0,5000,5000,5000,0,0,1200,1200,1200,0,0,2500,2500,2500,300,64,[(1,2,3),(4,5,6)],(0,1,2,3),[(212081,623,(),(1,2),())],[]`;

// Ctrl-C: the back end finishes what it recorded and exits.
async function interrupt(child) {
  child.removeAllListeners('exit');
  const ended = new Promise((r) => {
    if (child.exitCode !== null || child.signalCode !== null) r(child.exitCode);
    else child.on('exit', (code) => r(code));
  });
  child.kill('SIGINT');
  const code = await Promise.race([ended, sleep(60_000).then(() => 'still running')]);
  check(code !== 'still running', `the back end exits on Ctrl-C (${code})`);
}
const rowClock = (secs) => `${Math.floor(Math.round(secs) / 60)}:${String(Math.round(secs) % 60).padStart(2, '0')}`;

const problems = [];
let xvfb;
let game;
let backEnd;
let browser;
try {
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
  const env = { APPDATA: appData, HOME: home, DISPLAY: display, DL_UI_DIR: join(uiDir, 'dist'), NO_COLOR: '1', DBUS_SESSION_BUS_ADDRESS: '' };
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
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1400, height: 900 } });
  await context.addInitScript(() => localStorage.setItem('ui.onboarded', '1'));
  let page;
  // A start of the back end and its page in `lang`.
  const start = async (lang, name) => {
    backEnd = startBackEnd(binary, env);
    const url = await backEnd.url;
    page = await context.newPage();
    watchPage(page, name, problems, [realtimeUnreachable]);
    await page.goto(url);
    await page.waitForSelector('.shell', WAIT);
    await setPageLanguage(page, lang);
  };

  let rows = 0;
  for (const [n, lang] of ['en', 'de'].entries()) {
    // A log file of its own for each pull, there before the back end starts.
    const log = join(logDir, `WoWCombatLog-121726_2${n}0000.txt`);
    const line = (event) => {
      appendFileSync(log, `${logTime()}  ${event}\n`);
      return Date.now();
    };
    line('COMBAT_LOG_VERSION,21,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.2,PROJECT_ID,1');
    line('ZONE_CHANGE,2769,"Liberation of Undermine",16');
    await start(lang, `${lang} first start`);
    await sleep(1000);
    const began = line('ENCOUNTER_START,3009,"Vexie and the Geargrinders",16,20,2769');
    line(combatant(ME));
    line(combatant(MATE));
    const id = await until(`the ${lang} pull's row`, () =>
      Number(sql('SELECT count(*) FROM recordings') || 0) > rows && sql('SELECT id FROM recordings ORDER BY started_at DESC LIMIT 1'), 120);
    // The row records: the page shows it in progress.
    await page.waitForSelector(`[data-row][data-id="${id}"]`, WAIT);
    await page.waitForFunction((t) => document.querySelector('.shell')?.textContent?.includes(t), msg(lang, 'result.inProgress'), WAIT);
    // Six seconds of the pull; the mate dies at 3 s.
    for (let i = 1; i <= 12; i += 1) {
      await sleep(500);
      line(`SPELL_DAMAGE,${bossUnit},${mateUnit},1213796,"Exhaust Fumes",0x4,${adv(MATE, Math.max(1, 100000 - i * 16000))},16000,16000,-1,4,0,0,0,nil,nil,nil,ST`);
      line(`SPELL_DAMAGE,${meUnit},${bossUnit},116,"Frostbolt",0x10,${adv(BOSS, 90000 - i * 100)},20000,21000,-1,16,0,0,0,nil,nil,nil,ST`);
      if (i === 6) line(`UNIT_DIED,0000000000000000,nil,0x80000000,0x80000000,${mateUnit},0`);
    }
    const stopped = Date.now();
    // The page goes first: its reconnect attempts would only be noise.
    await page.close();
    const signalled = Date.now();
    await interrupt(backEnd.child);
    const gone = Date.now();
    backEnd = null;
    // The pull goes on while the back end is away.
    for (let i = 0; i < 4; i += 1) {
      await sleep(500);
      line(`SPELL_DAMAGE,${meUnit},${bossUnit},116,"Frostbolt",0x10,${adv(BOSS, 88000 - i * 100)},20000,21000,-1,16,0,0,0,nil,nil,nil,ST`);
    }
    await start(lang, `${lang} second start`);
    for (let i = 0; i < 6; i += 1) {
      await sleep(500);
      line(`SPELL_DAMAGE,${meUnit},${bossUnit},116,"Frostbolt",0x10,${adv(BOSS, 87000 - i * 100)},20000,21000,-1,16,0,0,0,nil,nil,nil,ST`);
    }
    line('ENCOUNTER_END,3009,"Vexie and the Geargrinders",16,20,0,12000');
    // The second start reads the pull's start line again and says it records nothing.
    await until(`the ${lang} second start passing the pull by`, () => appLog().split('\n').filter((l) => l.includes('not recording again: the pull that began at byte')).length >= n + 1, 60);

    rows += 1;
    check(sql('SELECT count(*) FROM recordings') === String(rows), `${lang}: one row for the pull, no second recording (${sql('SELECT count(*) FROM recordings')} rows in all)`);
    const [aborted, startedAt, endedAt, file] = (await until(`the ${lang} recovered row`, () =>
      sql(`SELECT aborted, started_at, ended_at, file_path FROM recordings WHERE id = '${id}' AND ended_at IS NOT NULL AND log_end IS NOT NULL`), 120)).split('|');
    const secs = (Number(endedAt) - Number(startedAt)) / 1000;
    check(aborted === '1', `${lang}: the recovered row is marked aborted`);
    // The video holds up to 5 s of lead-in before the start line: the row
    // ends where the recording stopped, between Ctrl-C and the exit.
    const after = (stopped - began) / 1000;
    const ended = Number(endedAt);
    check(ended >= signalled - 1000 && ended <= gone + 1000,
      `${lang}: the row ends where the recording stopped (${((ended - signalled) / 1000).toFixed(1)} s after Ctrl-C, the exit ${((gone - signalled) / 1000).toFixed(1)} s after it; ${secs.toFixed(1)} s long, the last line ${after.toFixed(1)} s into the pull)`);
    check(existsSync(file), `${lang}: its video is there (${file})`);
    const roster = sql(`SELECT roster_json FROM recordings WHERE id = '${id}'`);
    check(roster.includes(ME) && roster.includes(MATE), `${lang}: the row keeps its roster`);
    const deaths = sql(`SELECT deaths_json FROM recordings WHERE id = '${id}'`);
    const kept = JSON.parse(deaths || '[]');
    check(kept.length === 1 && kept[0].name === 'Mate' && Math.abs(kept[0].time - 3) <= 1,
      `${lang}: the death written 3 s into the pull is kept at its time (${JSON.stringify(kept.map((d) => [d.name, d.time]))})`);
    const span = sql(`SELECT log_start, log_end FROM recordings WHERE id = '${id}'`).split('|').map(Number);
    check(span[1] > span[0], `${lang}: the row has the slice of the log it covers (${span.join('..')})`);
    await until(`the ${lang} row's analysis`, () => existsSync(`${file}.meta.json`), 120);
    check(true, `${lang}: the row's analysis is built`);

    // The page: the one row, aborted, with its length.
    await page.reload();
    await page.waitForSelector(`[data-row][data-id="${id}"]`, WAIT);
    check((await page.$$('[data-row="pull"], [data-row="single"]')).length === rows, `${lang}: the list has one row per pull`);
    const rowText = (await page.textContent(`[data-row][data-id="${id}"]`)) ?? '';
    const result = (await page.textContent(`[data-row][data-id="${id}"] [data-part="result"]`))?.trim();
    check(result === msg(lang, 'result.aborted'), `${lang}: the row reads "${msg(lang, 'result.aborted')}" (${result})`);
    const shown = (await page.textContent(`[data-row][data-id="${id}"] .mono`))?.trim();
    const [fightFrom, fightTo] = sql(`SELECT fight_started_at, fight_ended_at FROM recordings WHERE id = '${id}'`).split('|').map(Number);
    const fight = fightTo > fightFrom ? (fightTo - fightFrom) / 1000 : secs;
    check(shown !== '0:00' && Math.abs(fight - Number(shown.split(':')[0]) * 60 - Number(shown.split(':')[1])) <= 1,
      `${lang}: the row shows its length ${shown} (fight ${fight.toFixed(1)} s), not 0:00 (${rowText.trim()})`);
    await page.click(`[data-row][data-id="${id}"]`);
    await page.waitForSelector(`[data-part="run-detail"][data-id="${id}"]`, WAIT);
    const badge = (await page.textContent('[data-part="run-detail"] [data-part="result-badge"]'))?.trim();
    check(badge === msg(lang, 'resultBadge.aborted'), `${lang}: the run detail reads "${msg(lang, 'resultBadge.aborted')}" (${badge})`);
    await page.screenshot({ path: join(outDir, `restart-pull-${lang}.png`) });
    check(sql('SELECT count(*) FROM recordings') === String(rows), `${lang}: still one row for the pull after its end line`);
    await page.close();
    await stopProcess(backEnd.child);
    backEnd = null;
  }
  check(problems.length === 0, `no console errors, failed requests or policy violations${problems.length ? `:\n${problems.join('\n')}` : ''}`);
} catch (e) {
  try {
    console.error(appLog().split('\n').slice(-60).join('\n'));
  } catch {
    // no log was written
  }
  throw e;
} finally {
  if (browser) await browser.close();
  if (backEnd) await stopProcess(backEnd.child);
  if (game) await stopProcess(game);
  if (xvfb) await stopProcess(xvfb);
  if (existsSync(work)) rmSync(work, { recursive: true, force: true });
}
