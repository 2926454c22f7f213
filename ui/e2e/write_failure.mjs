// A recordings folder that fills up during a live pull: the first write the
// drive refuses stops the recording, the rail says so with the reason, one
// toast says it, the back end's log says it once, and while the drive stays
// full the rail says that nothing will be recorded; then the folder is
// replaced by a file, and a pull says at once that nothing is recorded and
// ends as a failed recording; last the library's file is overwritten by
// another program, and a pull says in a toast that the library cannot be
// written, its row landing once the file is whole again. The folder is a tmpfs
// in a mount namespace of the back end's own (so root is needed, as for
// mounting anything), filled by a file once the pull records: a start needs
// a gigabyte free. One pull in English, the next in German. Under a private
// Xvfb with the stand-in game window:
//   node e2e/write_failure.mjs <dusklanterns binary> <game window binary> [output folder]
import { execFileSync, spawn } from 'node:child_process';
import { appendFileSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, readSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { check, msg, realtimeUnreachable, setPageLanguage, showProcess, stopProcess, uiDir, WAIT, watchPage } from './backend.mjs';

const [binary, gameBinary, outDir = '.'] = process.argv.slice(2);
if (!binary || !gameBinary) {
  console.error('usage: node e2e/write_failure.mjs <dusklanterns binary> <game window binary> [output folder]');
  process.exit(2);
}
// A skip is reported as one (the test's SKIP_RETURN_CODE), never as a pass.
const skip = (why) => {
  console.log(`skip - ${why}`);
  process.exit(77);
};
if (process.getuid?.() !== 0) skip('mounting the small recordings drive needs root');
// A root without mount namespaces of its own (a chroot, some containers)
// cannot give the back end a drive of its own either.
try {
  execFileSync('unshare', ['--mount', '--propagation', 'private', 'true'], { stdio: 'pipe' });
} catch (e) {
  skip(`no mount namespace here: ${String(e.stderr || e.message).trim()}`);
}
const work = mkdtempSync(join(tmpdir(), 'dl-ui-write-failure-'));
const appData = join(work, 'appdata');
const home = join(work, 'home');
const logDir = join(work, 'World of Warcraft', '_retail_', 'Logs');
const videos = join(work, 'Videos');
for (const d of [join(appData, 'DuskLanterns'), home, logDir, videos]) mkdirSync(d, { recursive: true });
mkdirSync(outDir, { recursive: true });
writeFileSync(join(appData, 'DuskLanterns', 'config.toml'),
  `recordings_dir = ${JSON.stringify(videos)}\n[[games]]\nversion = "retail"\nlog_dir = ${JSON.stringify(logDir)}\nenabled = true\n` +
  '[recorder]\nfps = 30\noutput_width = 640\noutput_height = 360\nquality = "lossless"\nmin_free_gb = 0\nraid_overrun_secs = 2\n');
const logsDir = join(appData, 'DuskLanterns', 'logs');
// Every line of the back end's log files.
const appLog = () => readdirSync(logsDir).filter((f) => f.startsWith('app.log')).map((f) => readFileSync(join(logsDir, f), 'utf8')).join('\n');
const db = join(appData, 'DuskLanterns', 'library.db');
const sql = (query) => {
  try {
    return execFileSync('sqlite3', ['-readonly', '-cmd', '.timeout 20000', db, query], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, answer, seconds) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const got = await answer();
    if (got) return got;
    if (Date.now() > end) throw new Error(`waited ${seconds} s for ${what}`);
    await sleep(250);
  }
}
function logTime() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}
const log = join(logDir, 'WoWCombatLog-121726_220000.txt');
const line = (event) => appendFileSync(log, `${logTime()}  ${event}\n`);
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
  line('COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.1.0,PROJECT_ID,1');
  line('ZONE_CHANGE,2769,"Liberation of Undermine",16');

  // The back end in a mount namespace of its own, where the recordings folder
  // is a tmpfs just above the gigabyte a start needs.
  const child = spawn('unshare', ['--mount', '--propagation', 'private', 'sh', '-c',
    `mount -t tmpfs -o size=1010m tmpfs "$0" && exec "$1" --no-window`, videos, binary],
  { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  backEnd = { child };
  const url = await new Promise((res, rej) => {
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
    child.on('exit', (code) => rej(new Error(`the back end ended (${code}): ${out}`)));
  });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 820 } });
  await context.addInitScript(() => localStorage.setItem('ui.onboarded', '1'));
  const page = await context.newPage();
  watchPage(page, 'write-failure', problems, [realtimeUnreachable]);
  await page.goto(url);
  await page.waitForSelector('.shell', WAIT);

  // A command in the back end's mount namespace.
  const inside = (script) => execFileSync('nsenter', ['-t', String(child.pid), '-m', '--', 'sh', '-c', script, videos], { encoding: 'utf8' });
  // Fills the drive to its last byte (dd ends at the full drive), or empties it again.
  const fill = () => inside('dd if=/dev/zero of="$0/filler" bs=1M 2>/dev/null; true');
  const empty = () => inside('rm -f "$0/filler"');
  const toasts = () => page.$$eval('[data-toast="error"] .msg', (els) => els.map((e) => e.textContent ?? ''));
  // The videos in the folder with something written to them.
  const writtenVideos = () => inside('find "$0" -name "*.mp4" -size +0c 2>/dev/null; true').split('\n').filter(Boolean);
  let pulls = 0;
  for (const lang of ['en', 'de']) {
    await setPageLanguage(page, lang);
    const before = sql('SELECT count(*) FROM recordings');
    const earlier = writtenVideos();
    line('ENCOUNTER_START,3009,"Vexie and the Geargrinders",16,20,2769');
    const pullStart = Date.now();
    pulls += 1;
    const id = await until(`the ${lang} pull's row`, () =>
      Number(sql('SELECT count(*) FROM recordings')) > Number(before || 0) && sql('SELECT id FROM recordings ORDER BY started_at DESC LIMIT 1'), 120);
    const prefix = msg(lang, 'rail.errWriteStopped', { error: 'cannot write ' });
    // The drive fills once the recording has written to its file.
    await until(`the ${lang} pull's video written to`, () => writtenVideos().some((f) => !earlier.includes(f)), 60);
    fill();
    // The pull goes on in the log while the drive is full.
    let said = null;
    for (const end = Date.now() + 60_000; !said && Date.now() < end; ) {
      await sleep(1000);
      line('SPELL_AURA_APPLIED,Player-1-00000001,"Tester-Realm",0x511,0x0,Player-1-00000001,"Tester-Realm",0x511,0x0,1459,"Arcane Intellect",0x40,BUFF');
      said = (await toasts()).filter((t) => t.startsWith(prefix));
      if (!said.length) said = null;
    }
    check(said?.length === 1 && said[0].includes(videos), `${lang}: one toast says the recording stopped and names the file (${said?.[0]})`);
    const rail = await page.textContent('[data-part="recorder-error"]');
    check(rail === said[0], `${lang}: the rail says so with the same reason`);
    // More lines of the pull bring no further toast.
    for (let s = 0; s < 5; s += 1) {
      await sleep(1000);
      line('SPELL_AURA_APPLIED,Player-1-00000001,"Tester-Realm",0x511,0x0,Player-1-00000001,"Tester-Realm",0x511,0x0,1459,"Arcane Intellect",0x40,BUFF');
    }
    check((await toasts()).filter((t) => t.startsWith(prefix)).length === 1, `${lang}: still one toast`);
    // A pull shorter than ten seconds is dropped as a reset; this one must be
    // kept however soon the drive refused its write.
    while (Date.now() - pullStart < 14_000) {
      await sleep(1000);
      line('SPELL_AURA_APPLIED,Player-1-00000001,"Tester-Realm",0x511,0x0,Player-1-00000001,"Tester-Realm",0x511,0x0,1459,"Arcane Intellect",0x40,BUFF');
    }
    check((await toasts()).filter((t) => t.startsWith(prefix)).length === 1, `${lang}: still one toast at the pull's end`);
    line('ENCOUNTER_END,3009,"Vexie and the Geargrinders",16,20,0,12000');
    await until(`the ${lang} pull's row finished`, () => sql(`SELECT ended_at FROM recordings WHERE id = '${id}' AND ended_at IS NOT NULL`), 60);
    // With the drive still full the health check fails, and the rail never says "Ready".
    const nothing = msg(lang, 'diagnose.head.fail');
    await page.waitForFunction((t) => document.querySelector('[data-action="open-diagnosis"]')?.textContent?.trim() === t, nothing, WAIT);
    check(true, `${lang}: with the drive full the rail says "${nothing}", not "${msg(lang, 'status.ready')}"`);
    await page.screenshot({ path: join(outDir, `write-failure-${lang}.png`) });
    await page.click('[data-toast="error"]').catch(() => {});
    empty();
  }
  // The recordings folder replaced by a file after the settings took it:
  // the pull's start says at once, in one toast and in the rail, that
  // nothing is recorded and why; the pull is followed to its end, and its
  // row is a failed recording (not a reset) whose page says that no video
  // was recorded, without a false "log incomplete".
  inside('umount "$0"');
  for (const lang of ['en', 'de']) {
    await setPageLanguage(page, lang);
    inside('rm -rf "$0" && echo "not a folder" > "$0"');
    const before = sql('SELECT count(*) FROM recordings');
    line('ENCOUNTER_START,3009,"Vexie and the Geargrinders",16,20,2769');
    // The player's own line: the row's roster, from the slice of a pull with no video.
    line('COMBATANT_INFO,Player-1-00000001,0,100,3000,90000,900,0,0,0,5000,5000,5000,0,0,1200,1200,1200,0,0,2500,2500,2500,300,64,[(1,2,3),(4,5,6)],(0,1,2,3),[(212081,623,(),(1,2),())],[]');
    const pullStart = Date.now();
    pulls += 1;
    const id = await until(`the ${lang} refused pull's row`, () =>
      Number(sql('SELECT count(*) FROM recordings')) > Number(before || 0) && sql('SELECT id FROM recordings ORDER BY started_at DESC LIMIT 1'), 120);
    const prefix = msg(lang, 'rail.errWriteStopped', { error: `cannot write ${videos}` });
    const said = await until(`the ${lang} toast of the refused folder`, async () => {
      const shown = (await toasts()).filter((t) => t.startsWith(prefix) && t.includes('Not a directory'));
      return shown.length ? shown : null;
    }, 60);
    check(said.length === 1, `${lang}: one toast says that nothing is recorded and why (${said[0]})`);
    check((await page.textContent('[data-part="recorder-error"]')) === said[0], `${lang}: the rail says so with the same reason`);
    while (Date.now() - pullStart < 14_000) {
      await sleep(1000);
      line('SPELL_AURA_APPLIED,Player-1-00000001,"Tester-Realm",0x511,0x0,Player-1-00000001,"Tester-Realm",0x511,0x0,1459,"Arcane Intellect",0x40,BUFF');
    }
    check((await toasts()).filter((t) => t.startsWith(prefix)).length === 1, `${lang}: still one toast at the pull's end`);
    line('ENCOUNTER_END,3009,"Vexie and the Geargrinders",16,20,0,12000');
    await until(`the ${lang} refused pull's row finished`, () => sql(`SELECT ended_at FROM recordings WHERE id = '${id}' AND ended_at IS NOT NULL AND roster_json IS NOT NULL`), 60);
    check(sql(`SELECT aborted, file_path IS NULL FROM recordings WHERE id = '${id}'`) === '1|1', `${lang}: the row is aborted, has no video and keeps the roster of its slice`);
    // The night's pulls of one boss form a session: opened to show them.
    const row = `[data-row][data-id="${id}"]`;
    await page.waitForFunction((row) => document.querySelector(row) || document.querySelector('[data-row="session"]'), row, WAIT);
    // Opened only while it shows none of its pulls: a click on an open session
    // closes it, and the new row may still be on its way into the list.
    if (!(await page.$(row)) && !(await page.$('[data-row][data-id]'))) await page.click('[data-row="session"]');
    await page.waitForSelector(row, WAIT);
    await page.waitForFunction(({ row, want }) => document.querySelector(`${row} [data-part="result"]`)?.textContent?.trim() === want,
      { row, want: msg(lang, 'result.recordingFailed') }, WAIT);
    check(true, `${lang}: the row reads "${msg(lang, 'result.recordingFailed')}"`);
    await page.click(row);
    await page.waitForSelector(`[data-part="run-detail"][data-id="${id}"]`, WAIT);
    const badge = (await page.textContent('[data-part="run-detail"] [data-part="result-badge"]'))?.trim();
    check(badge === msg(lang, 'resultBadge.recordingFailed'), `${lang}: the run detail reads "${msg(lang, 'resultBadge.recordingFailed')}" (${badge})`);
    const status = (await page.textContent('[data-part="run-detail"] [data-part="analytics-status"]'))?.trim();
    check(status === msg(lang, 'result.recordingFailed'), `${lang}: its status line reads "${msg(lang, 'result.recordingFailed')}" too (${status})`);
    const stage = (await page.textContent('[data-part="run-detail"] [data-part="stage-text"]'))?.trim();
    check(stage?.endsWith(msg(lang, 'runDetail.noVideoLong')), `${lang}: its page says no video was recorded (${stage})`);
    check(!(await page.$('[data-part="run-detail"] [data-part="log-incomplete"]')), `${lang}: and no "log incomplete"`);
    await page.screenshot({ path: join(outDir, `write-failure-folder-${lang}.png`) });
    await page.click('[data-toast="error"]').catch(() => {});
    inside('rm -f "$0" && mkdir "$0"');
  }
  const said = appLog().split('\n').filter((l) => l.includes('recording stopped at its first failed write'));
  check(said.length === pulls, `the log says it once per pull (${said.length} lines for ${pulls} pulls)`);
  check(!appLog().includes('WriteSample (error #'), 'the log has no line per refused frame');
  check(problems.length === 0, `no console errors, failed requests or policy violations${problems.length ? `:\n${problems.join('\n')}` : ''}`);

  // Another program writes over the library's header: the next pull still
  // records, one toast says that the library cannot be written, and with the
  // file whole again the pull's row lands. (After the check of the page's
  // errors: the page's own reads of the library fail meanwhile.)
  await setPageLanguage(page, 'en');
  const header = Buffer.alloc(100);
  const fd = openSync(db, 'r+');
  readSync(fd, header, 0, 100, 0);
  const libraryPrefix = msg('en', 'app.libraryUnwritable', { error: '' }).split('()')[0];
  const before = Number(sql('SELECT count(*) FROM recordings'));
  writeSync(fd, Buffer.alloc(100, 'x'), 0, 100, 0);
  line('ENCOUNTER_START,3009,"Vexie and the Geargrinders",16,20,2769');
  const pullStart = Date.now();
  const told = await until('the toast of the library that cannot be written', async () => {
    const shown = (await toasts()).filter((t) => t.startsWith(libraryPrefix));
    return shown.length ? shown : null;
  }, 60);
  while (Date.now() - pullStart < 14_000) {
    await sleep(1000);
    line('SPELL_AURA_APPLIED,Player-1-00000001,"Tester-Realm",0x511,0x0,Player-1-00000001,"Tester-Realm",0x511,0x0,1459,"Arcane Intellect",0x40,BUFF');
  }
  check(told.length === 1 && (await toasts()).filter((t) => t.startsWith(libraryPrefix)).length === 1,
    `one toast says the library cannot be written (${told[0]})`);
  // The earlier pull's failed write is over: the rail no longer says it.
  const railError = await page.$('[data-part="recorder-error"]');
  check(!railError, `the rail says no earlier failure while this pull records (${railError ? await railError.textContent() : ''})`);
  await page.screenshot({ path: join(outDir, 'write-failure-library.png') });
  writeSync(fd, header, 0, 100, 0);
  closeSync(fd);
  line('ENCOUNTER_END,3009,"Vexie and the Geargrinders",16,20,0,12000');
  const landed = await until('the pull\'s row once the library is whole', () =>
    Number(sql('SELECT count(*) FROM recordings')) > before &&
    sql('SELECT CASE WHEN ended_at IS NOT NULL THEN file_path END FROM recordings ORDER BY started_at DESC LIMIT 1'), 120);
  check(landed.endsWith('.mp4'), `the pull's row landed with its video (${landed})`);
} catch (e) {
  // The back end's own account, for the failure's reader.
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
