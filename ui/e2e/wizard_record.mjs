// From a fresh start to a recorded pull: the set-up wizard finished with typed
// folders only, then the next boss pull of the combat log is recorded, with
// nothing else set. Under a private Xvfb with the stand-in game window:
//   node e2e/wizard_record.mjs <dusklanterns binary> <game window binary> [output folder]
import { execFileSync, spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { check, libraryReader, msg, realtimeUnreachable, showProcess, sleep, startBackEnd, stopProcess, uiDir, until, WAIT, watchPage } from './backend.mjs';
import { text, toStep, typeFolder } from './wizard_steps.mjs';

const [binary, gameBinary, outDir = '.'] = process.argv.slice(2);
if (!binary || !gameBinary) {
  console.error('usage: node e2e/wizard_record.mjs <dusklanterns binary> <game window binary> [output folder]');
  process.exit(2);
}
const work = mkdtempSync(join(tmpdir(), 'dl-ui-wizard-record-'));
const appData = join(work, 'appdata');
const home = join(work, 'home');
const logDir = join(work, 'World of Warcraft', '_retail_', 'Logs');
const videos = join(work, 'Videos');
for (const d of [join(appData, 'DuskLanterns'), home, logDir, videos]) mkdirSync(d, { recursive: true });
mkdirSync(outDir, { recursive: true });
// Only the video's size and the overrun, so that a small machine keeps up;
// the folders and the game come from the wizard.
writeFileSync(join(appData, 'DuskLanterns', 'config.toml'),
  '[recorder]\nfps = 30\noutput_width = 640\noutput_height = 360\nquality = "medium"\nmin_free_gb = 0\nraid_overrun_secs = 2\n');
const db = join(appData, 'DuskLanterns', 'library.db');
const sql = libraryReader(db);
// The local time of now as the game writes it: "M/D HH:MM:SS.mmm".
function logTime() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}
const problems = [];
let xvfb;
let game;
let backEnd;
let browser;
try {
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

  backEnd = startBackEnd(binary, env);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 820 } });
  const page = await context.newPage();
  watchPage(page, 'wizard', problems, [realtimeUnreachable]);
  await page.goto(await backEnd.url);
  await page.waitForSelector('[data-part="wizard"]', WAIT);
  await page.click('[data-lang="en"]');
  await page.waitForFunction(() => document.documentElement.lang === 'en', null, WAIT);
  await toStep(page, 2);
  check((await typeFolder(page, 'log', logDir)) === null, 'the typed log folder is taken');
  await toStep(page, 4);
  check((await typeFolder(page, 'dir', videos)) === null, 'the typed recordings folder is taken');
  await toStep(page, 8);
  check((await page.getAttribute('[data-step="done"]', 'data-ready')) === '1' &&
    (await text(page, '[data-step="done"] h2')) === msg('en', 'onboarding.s5.title'),
  'the end page says "All set"');
  await page.click('[data-action="wizard-open"]');
  await page.waitForSelector('[data-part="wizard"]', { state: 'detached', ...WAIT });
  check(!existsSync(db) || sql('SELECT count(*) FROM recordings') === '0', 'nothing is recorded before the pull');

  // The next pull, written line by line as the game writes it.
  const log = join(logDir, 'WoWCombatLog-121626_220000.txt');
  const line = (event) => appendFileSync(log, `${logTime()}  ${event}\n`);
  line('COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0,PROJECT_ID,1');
  line('ZONE_CHANGE,2769,"Liberation of Undermine",16');
  await sleep(1000);
  line('ENCOUNTER_START,3009,"Vexie and the Geargrinders",16,20,2769');
  const id = await until('the pull\'s row', () => sql('SELECT id FROM recordings'), 120);
  for (let s = 0; s < 12; s += 1) {
    await sleep(1000);
    line('SPELL_AURA_APPLIED,Player-1-00000001,"Tester-Realm",0x511,0x0,Player-1-00000001,"Tester-Realm",0x511,0x0,1459,"Arcane Intellect",0x40,BUFF');
  }
  line('ENCOUNTER_END,3009,"Vexie and the Geargrinders",16,20,0,12000');
  const video = await until('the finished pull with its video', () =>
    sql(`SELECT file_path FROM recordings WHERE id = '${id}' AND ended_at IS NOT NULL AND recorder_tech_json IS NOT NULL AND file_path IS NOT NULL`), 180);
  check(video.startsWith(join(videos, 'Raid')) && existsSync(video), `the pull's video lies in the typed recordings folder (${video})`);
  const seconds = Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', video], { encoding: 'utf8' }).trim());
  check(seconds > 8 && seconds < 20, `ffprobe reads the pull's video (${seconds.toFixed(1)} s for a 12 s pull and 2 s overrun)`);
  check(sql(`SELECT content_type, title FROM recordings WHERE id = '${id}'`) === 'raid|Vexie and the Geargrinders', 'the row is the boss pull');
  check(problems.length === 0, `no console errors, failed requests or policy violations${problems.length ? `:\n${problems.join('\n')}` : ''}`);
  await page.close();
} finally {
  if (browser) await browser.close();
  if (backEnd) await stopProcess(backEnd.child);
  if (game) await stopProcess(game);
  if (xvfb) await stopProcess(xvfb);
  rmSync(work, { recursive: true, force: true });
}
