// End-to-end check of how fast a finished recording opens in the player:
//   node e2e/video.mjs <dusklanterns binary> <dlctl binary> <output folder>
// dlctl records a 40-minute synthetic recording (160×90, 10 fps, its clock
// sped up) through the recording session and its rewrite; the player page
// opens it through the shell's asset route and the time from the start of
// loading to the first frame is measured in the page. A recording cut off
// before its index shows the broken-video notice instead of loading forever.
import { execFileSync } from 'node:child_process';
import { closeSync, copyFileSync, mkdirSync, mkdtempSync, openSync, readSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { check, msg, realtimeUnreachable, startBackEnd, stopProcess, uiDir, WAIT, watchPage } from './backend.mjs';
import { recordVideo } from './library.mjs';

const [binary, dlctl, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl) {
  console.error('usage: node e2e/video.mjs <dusklanterns binary> <dlctl binary> [output folder]');
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'dl-ui-video-'));
const appData = join(work, 'appdata');
const dataDir = join(appData, 'DuskLanterns');
const recordings = join(work, 'recordings');
const uiDist = join(work, 'ui');
mkdirSync(dataDir, { recursive: true });
mkdirSync(join(recordings, 'raid'), { recursive: true });
writeFileSync(join(dataDir, 'config.toml'), `recordings_dir = ${JSON.stringify(recordings)}\n`);
const env = { APPDATA: appData, DL_UI_DIR: uiDist };

const LONG_SECS = 40 * 60;
// Within these the page must show the first frame and the notice.
const OPEN_GOAL_MS = 1000;
const NOTICE_GOAL_MS = 2000;

// The top-level box types of an MP4 file, read from its box headers.
function topLevelBoxes(path) {
  const fd = openSync(path, 'r');
  const size = statSync(path).size;
  const types = [];
  const head = Buffer.alloc(16);
  try {
    for (let pos = 0; pos + 8 <= size; ) {
      readSync(fd, head, 0, 16, pos);
      let len = head.readUInt32BE(0);
      if (len === 1) len = Number(head.readBigUInt64BE(8));
      else if (len === 0) len = size - pos;
      types.push(head.toString('latin1', 4, 8));
      if (len < 8) break;
      pos += len;
    }
  } finally {
    closeSync(fd);
  }
  return types;
}

function recordLong() {
  const began = Date.now();
  const out = execFileSync(
    dlctl,
    ['record', '--source', 'synthetic', '--seconds', String(LONG_SECS), '--encoder', 'cpu', '--out', join(recordings, 'raid'),
      '--size', '160x90', '--fps', '10', '--quality', 'low', '--speed', '80'],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 600_000 },
  );
  const path = out.split('\n')[0].trim();
  const duration = Number(
    execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path], { encoding: 'utf8' }).trim(),
  );
  console.log(`info - dlctl made a ${(duration / 60).toFixed(1)}-minute recording (${(statSync(path).size / 1e6).toFixed(0)} MB) in ${((Date.now() - began) / 1000).toFixed(1)} s`);
  return { path, duration };
}

const long = recordLong();
check(long.duration > LONG_SECS - 60, `the long recording lasts ${(long.duration / 60).toFixed(1)} minutes`);
const boxes = topLevelBoxes(long.path);
check(boxes.join(',') === 'ftyp,free,mdat,moov', `the long recording reads ftyp, free, one mdat, moov (${boxes.join(', ')})`);

// A recording cut off inside its movie header: no index the browser could use
// (one cut in its media still plays from the fragment header).
const short = recordVideo(dlctl, join(recordings, 'raid'), 4);
const cut = join(recordings, 'raid', 'cut_off.mp4');
copyFileSync(short.path, cut);
truncateSync(cut, 400);
// A recording that is there when the back end starts and is moved away by
// hand afterwards.
const movedAway = join(recordings, 'raid', 'moved_away.mp4');
copyFileSync(short.path, movedAway);

// In every page: the time of the first "loadstart" of a video, of its first
// frame ready to paint and of the broken-video notice, all on the page's clock.
function timings() {
  window.__video = {};
  document.addEventListener(
    'loadstart',
    (e) => {
      const v = e.target;
      if (!(v instanceof HTMLVideoElement) || !v.currentSrc || window.__video.start !== undefined) return;
      window.__video.start = performance.now();
      const frame = () => (window.__video.frame ??= performance.now());
      v.requestVideoFrameCallback?.(frame);
      v.addEventListener('loadeddata', frame, { once: true });
      v.addEventListener('loadedmetadata', () => (window.__video.metadata ??= performance.now()), { once: true });
    },
    true,
  );
  new MutationObserver(() => {
    if (window.__video.notice === undefined && document.querySelector('[data-part="video-broken"]')) {
      window.__video.notice = performance.now();
    }
  }).observe(document, { subtree: true, childList: true });
}

await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });
const { child, url: urlPromise } = startBackEnd(binary, env);
const problems = [];
let browser;
try {
  const base = new URL(await urlPromise).origin;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 900 } });
  await context.addInitScript(timings);
  // The main window's one-time address gives the context its session.
  const main = await context.newPage();
  watchPage(main, 'main', problems, [{ test: realtimeUnreachable }]);
  await main.goto(await urlPromise);
  await main.waitForSelector('.shell', WAIT);
  const open = async (name, video, expected = []) => {
    const page = await context.newPage();
    watchPage(page, name, problems, [{ test: realtimeUnreachable }, ...expected]);
    const q = new URLSearchParams({ page: 'player', lang: 'en', src: video.path, duration: String(video.duration ?? 0) });
    await page.goto(`${base}/e2e/harness.html?${q}`);
    await page.waitForSelector('[data-page="player"] .plyr', WAIT);
    return page;
  };

  // The long recording: a painted first frame, measured from the start of loading.
  const requests = [];
  context.on('request', (r) => {
    if (r.resourceType() === 'media') requests.push({ range: r.headers().range ?? '', r });
  });
  const page = await open('long', long);
  await page.waitForFunction(() => window.__video.frame !== undefined, null, WAIT);
  const openMs = await page.evaluate(() => window.__video.frame - window.__video.start);
  const metaMs = await page.evaluate(() => window.__video.metadata - window.__video.start);
  console.log(`info - metadata after ${metaMs.toFixed(0)} ms; media requests: ${requests.map((r) => `${r.range || 'whole'} (answer after ${r.r.timing().responseStart.toFixed(0)} ms)`).join(', ')}`);
  const painted = await page.evaluate(() => {
    const v = document.querySelector('video');
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    let lit = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i] + px[i + 1] + px[i + 2] > 60) lit++;
    return { lit, width: v.videoWidth, duration: v.duration };
  });
  console.log(`bench - first frame of a ${(long.duration / 60).toFixed(0)}-minute recording after ${openMs.toFixed(0)} ms (goal < ${OPEN_GOAL_MS} ms)`);
  check(painted.width === 160 && painted.lit > 0 && Math.abs(painted.duration - long.duration) < 1,
    `the long recording shows a painted 160-pixel frame and its whole length (${painted.duration.toFixed(1)} s)`);
  check(openMs < OPEN_GOAL_MS, `the long recording opens to its first frame in ${openMs.toFixed(0)} ms`);
  check(!(await page.$('[data-part="video-broken"]')), 'a playable recording shows no broken-video notice');
  await page.screenshot({ path: join(outDir, 'ui-video-long.png') });
  await page.close();

  // The cut-off recording: the notice replaces the loading veil.
  const broken = await open('cut-off', { path: cut }, [/Failed to load resource|MEDIA_ERR|PIPELINE_ERROR|DEMUXER/i]);
  await broken.waitForSelector('[data-part="video-broken"]', WAIT);
  const noticeMs = await broken.evaluate(() => window.__video.notice - window.__video.start);
  console.log(`bench - the broken-video notice after ${noticeMs.toFixed(0)} ms (goal < ${NOTICE_GOAL_MS} ms)`);
  check(noticeMs < NOTICE_GOAL_MS, `a cut-off recording shows the broken-video notice in ${noticeMs.toFixed(0)} ms`);
  const notice = (await broken.textContent('[data-part="video-broken"]')) ?? '';
  check(notice.includes(msg('en', 'brokenVideo.title')) && notice.includes(msg('en', 'brokenVideo.sub')),
    `the notice reads "${msg('en', 'brokenVideo.title')}"`);
  check(!(await broken.$('.vp-veil')), 'no loading veil stays over the notice');
  await broken.screenshot({ path: join(outDir, 'ui-video-broken.png') });
  await broken.close();

  // A recording moved away by hand: the server has no file (404), and the
  // notice says the file is no longer here instead of blaming the recording.
  rmSync(movedAway);
  const gone = await open('moved-away', { path: movedAway },
    [/Failed to load resource|MEDIA_ERR|DEMUXER|404/i]);
  const noFile = msg('en', 'runDetail.noFileLong');
  const said = await gone
    .waitForFunction((text) => document.querySelector('[data-part="video-broken"]')?.textContent?.includes(text), noFile, WAIT)
    .then(() => true, () => false);
  const goneText = (await gone.textContent('[data-part="video-broken"]').catch(() => '')) ?? '';
  check(said && !goneText.includes(msg('en', 'brokenVideo.sub')), `a video moved away reads "${noFile}"`);
  await gone.close();
  // Its 404s are the answer this page is about, not a fault.
  for (let i = problems.length - 1; i >= 0; i--) {
    if (problems[i].startsWith('moved-away: 404 ') && problems[i].includes('moved_away.mp4')) problems.splice(i, 1);
  }

  check(problems.length === 0, `no console error or policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
} finally {
  await browser?.close();
  await stopProcess(child);
  rmSync(work, { recursive: true, force: true });
}
