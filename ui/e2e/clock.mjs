// End-to-end check that a pull's moments keep one clock, against the real back
// end on a raid night of real pulls (truth_data.mjs) whose videos keep 5.6 s
// before the start line:
//   node e2e/clock.mjs <dusklanterns binary> <dlctl binary> <output folder>
// The death of the night reads the video's time in the hover card, the side
// panel, the timeline, the deaths table and the death detail, and its fight
// time, said to be fight time, in the analysis and cast timelines, a view's
// moments, the several-pulls table and grid and the raid-night overview; a
// click on a time moves the video to that moment; the several pulls run
// oldest first. A clip cut around the death holds that death and only it, at
// the second its own video shows it (the video flashes white at every death)
// and its row and timeline give; the export of a whole recording is as long
// as its video (ffprobe). English, then German; screenshots; no console error
// and no policy violation may occur. Skipped without the shared logs.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { WAIT, check, libraryReader, msg, realtimeUnreachable, setLanguage, startBackEnd, stopProcess, uiDir, until, watchPage } from './backend.mjs';
import { prepareTruthLibrary, requireLogs } from './truth_data.mjs';

const [binary, dlctl, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl) {
  console.error('usage: node e2e/clock.mjs <dusklanterns binary> <dlctl binary> [output folder]');
  process.exit(2);
}
requireLogs();
const LEAD_IN_MS = 5600;
const LEAD = LEAD_IN_MS / 1000;
const work = mkdtempSync(join(tmpdir(), 'dl-ui-clock-'));
const appData = join(work, 'appdata');
const recordings = join(work, 'recordings');
const uiDist = join(work, 'ui');
const bin = join(work, 'bin');
const saved = join(work, 'saved');
for (const d of [bin, saved]) mkdirSync(d, { recursive: true });
mkdirSync(outDir, { recursive: true });
const { rows } = prepareTruthLibrary(dlctl, appData, recordings, { leadInMs: LEAD_IN_MS });
const db = join(appData, 'DuskLanterns', 'library.db');
const sql = libraryReader(db);
const run = (program, args) => execFileSync(program, args, { encoding: 'utf8', maxBuffer: 1 << 28, timeout: 300_000 });

const clock = (secs) => {
  const s = Math.round(Math.max(0, secs));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
};
const fightAt = (lang, text) => msg(lang, 'clock.fightAt', { t: text });

// The night's death: a pull's death with no other death near it, so that a
// clip 8 s before to 5 s after it holds it alone.
const pull = rows.find((r) => r.deaths.some((d) => r.deaths.every((o) => o === d || Math.abs(o.time - d.time) > 20)));
check(!!pull, 'the night holds a pull with a death that stands alone');
const death = pull.deaths.find((d) => pull.deaths.every((o) => o === d || Math.abs(o.time - d.time) > 20));
const deathVideo = death.time + LEAD;
console.log(`ok - ${pull.id}: ${death.name} dies ${death.time} s into the fight, at ${deathVideo.toFixed(1)} s of its video`);

// The pull's video flashes white for 0.4 s at every death (its fight second
// plus the lead-in), a keyframe every 3 s and none at the flashes: a clip's
// copied video then starts up to 3 s before its start line.
{
  const flashes = pull.deaths.map((d) => `drawbox=c=white:t=fill:enable='between(t,${d.time + LEAD},${d.time + LEAD + 0.35})'`).join(',');
  const tmp = `${pull.video}.flash.mp4`;
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=black:s=160x90:r=10:d=${pull.videoSecs}`, '-vf', flashes, '-c:v', 'libx264', '-preset', 'ultrafast',
    '-pix_fmt', 'yuv420p', '-bf', '0', '-g', '30', '-keyint_min', '30', '-sc_threshold', '0', '-movflags', '+faststart', tmp]);
  run('mv', [tmp, pull.video]);
}
// Each video's thumbnail, as the recorder leaves one beside it (the hover card shows it).
for (const file of readdirSync(join(recordings, 'raid')).filter((f) => f.endsWith('.mp4'))) {
  run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=gray:s=160x90', '-frames:v', '1', join(recordings, 'raid', `${file}.thumb.jpg`)]);
}
// When a video flashes: the times of its first frames in white, one per flash.
function flashesOf(file) {
  const out = run('ffprobe', ['-v', 'error', '-f', 'lavfi', '-i', `movie=${file},signalstats`, '-show_entries', 'frame=pts_time:frame_tags=lavfi.signalstats.YAVG', '-of', 'csv=p=0']);
  const frames = out.trim().split('\n').map((l) => l.split(',').map(Number));
  return frames.filter(([, y], i) => y > 128 && !(frames[i - 1]?.[1] > 128)).map(([t]) => t);
}
// The interrupts each pull's analysis package lists (the several-pulls table reads those).
const packageInterrupts = rows.map((r) => JSON.parse(run(dlctl, ['analysis', 'interrupts', r.video])));
const durationOf = (file) => Number(run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file]).trim());

// The save dialog: a stand-in for zenity that answers with one path.
const exported = join(saved, 'whole.mp4');
writeFileSync(join(bin, 'zenity'), `#!/bin/sh\nprintf '%s\\n' ${JSON.stringify(exported)}\n`);
chmodSync(join(bin, 'zenity'), 0o755);

await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });
const backEnd = startBackEnd(binary, {
  APPDATA: appData, DL_UI_DIR: uiDist, NO_COLOR: '1', PATH: `${bin}:${process.env.PATH}`, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', DISPLAY: ':e2e',
});
const problems = [];
let browser;
let page;

const text = async (selector) => ((await page.textContent(selector)) ?? '').replace(/\s+/g, ' ').trim();
const texts = (selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
const titleOf = (selector) => page.$eval(selector, (e) => e.getAttribute('title') ?? '');
async function shot(name) {
  const path = join(outDir, `ui-clock-${name}.png`);
  await page.screenshot({ path });
  console.log(`screenshot - ${path}`);
}
// The run detail's video position once it is near `want` (a seek lands on a frame).
async function videoNear(want) {
  return page
    .waitForFunction(
      (w) => {
        const v = document.querySelector('[data-part="run-detail"] video');
        return v && v.readyState >= 1 && Math.abs(v.currentTime - w) < 0.5 ? v.currentTime : null;
      },
      want,
      WAIT,
    )
    .then((h) => h.jsonValue())
    .catch(async () => page.evaluate(() => document.querySelector('[data-part="run-detail"] video')?.currentTime ?? -1));
}
async function openTab(tab) {
  await page.click(`[data-part="full-analytics"] [data-tab="${tab}"]`);
  await page.waitForSelector(`[data-part="full-analytics"] [data-tab="${tab}"].on`, WAIT);
}
// The night's pulls in the list (the session row folds them in and out).
async function showPulls() {
  await page.click('.rail [data-category="all"]');
  await page.waitForSelector('[data-row="session"]', WAIT);
  if (!(await page.$(`[data-row="pull"][data-id="${rows[0].id}"]`))) await page.click('[data-row="session"]');
  await page.waitForSelector(`[data-row="pull"][data-id="${rows[0].id}"]`, WAIT);
}
async function openPull(id, view) {
  await showPulls();
  await page.click(`[data-row="pull"][data-id="${id}"]`);
  await page.waitForSelector(`[data-part="run-detail"][data-id="${id}"]`, WAIT);
  await page.click(`[data-part="run-detail"] [data-view="${view}"]`);
  if (view === 'full') await page.waitForSelector(`[data-part="run-detail"][data-id="${id}"] [data-part="full-analytics"][data-loading="0"]`, { timeout: 120_000 });
  else await page.waitForSelector(`[data-part="run-detail"][data-id="${id}"] video`, WAIT);
}

try {
  const url = await backEnd.url;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1400, height: 900 } });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem('ui.onboarded', '1');
  });
  page = await context.newPage();
  watchPage(page, 'main', problems, [realtimeUnreachable, /dusklanterns\.app/]);
  await page.goto(url);
  await page.waitForSelector('.shell', WAIT);
  const onVideo = clock(deathVideo);
  const onFight = clock(death.time);

  for (const lang of ['en', 'de']) {
    await setLanguage(page, lang);
    await page.reload();
    await showPulls();

    // The hover card of the pull: on the clock of its own video.
    await page.hover(`[data-row="pull"][data-id="${pull.id}"]`);
    await page.waitForSelector('[data-part="hover-card"] [data-part="hover-death"] [data-cell="time"]', WAIT);
    const hover = await texts('[data-part="hover-card"] [data-part="hover-death"] [data-cell="time"]');
    check(JSON.stringify(hover) === JSON.stringify(pull.deaths.map((d) => clock(d.time + LEAD))), `${lang}: the hover card writes the deaths on the video's clock ${JSON.stringify(hover)}`);
    await page.mouse.move(1390, 890);

    // Beside the video: the side panel and the timeline.
    await openPull(pull.id, 'analytics');
    await page.click('[data-part="side-panel"] [data-tab="deaths"]');
    await page.waitForSelector('[data-part="side-panel"] [data-row="death"] .time', WAIT);
    const side = await texts('[data-part="side-panel"] [data-row="death"] .time');
    check(side[pull.deaths.indexOf(death)] === onVideo, `${lang}: the side panel writes the death at ${onVideo} (${JSON.stringify(side)})`);
    await page.hover(`[data-part="run-detail"] [data-marker="death"] >> nth=${pull.deaths.indexOf(death)}`);
    await page.waitForSelector('.tl-tip', WAIT);
    check((await text('.tl-tip')).endsWith(` · ${onVideo}`), `${lang}: so does its mark on the timeline (${await text('.tl-tip')})`);
    await shot(`side-${lang}`);

    // The full analysis: the deaths table and the detail on the video's clock.
    await page.click('[data-part="run-detail"] [data-view="full"]');
    await page.waitForSelector('[data-part="full-analytics"][data-loading="0"] [data-part="player-table"]', { timeout: 120_000 });
    await openTab('deaths');
    await page.waitForSelector('[data-part="death-table"] [data-part="row"]', WAIT);
    const table = await texts('[data-part="death-table"] [data-part="row"]:not(:has(.tag)) [data-cell="time"]');
    check(table.includes(onVideo), `${lang}: the deaths table writes it at ${onVideo} (${JSON.stringify(table)})`);
    await page.click(`[data-part="death-table"] [data-part="row"]:not(:has(.tag)) [data-cell="time"] >> nth=${table.indexOf(onVideo)}`);
    await page.waitForSelector('[data-part="death-detail"][data-loading="0"] .head', WAIT);
    check((await text('[data-part="death-detail"] .head')).includes(msg(lang, 'deathView.diedAt', { time: onVideo })), `${lang}: and its detail says "${msg(lang, 'deathView.diedAt', { time: onVideo })}"`);
    await page.click('[data-action="death-back"]');

    // Fight time, said so: the damage chart, the analysis and cast timelines.
    await openTab('dmg');
    await page.waitForSelector('[data-part="dps-chart"] [data-part="fight-time"]', WAIT);
    check((await text('[data-part="dps-chart"] [data-part="fight-time"]')) === msg(lang, 'clock.fight'), `${lang}: the damage chart's axis says "${msg(lang, 'clock.fight')}"`);
    await openTab('analysis');
    const lane = `[data-part="analysis-lane"][data-player^="${death.name}"] .death`;
    await page.waitForSelector(lane, WAIT);
    const diedAt = msg(lang, 'analysis.diedAt', { t: fightAt(lang, onFight) });
    check((await titleOf(lane)) === diedAt && (await text('[data-part="analysis-timeline"] [data-part="fight-time"]')) === msg(lang, 'clock.fight'),
      `${lang}: the analysis timeline marks "${diedAt}" under "${msg(lang, 'clock.fight')}"`);
    await openTab('casts');
    await page.click('[data-action="cast-timeline"]');
    await page.waitForSelector('[data-part="cast-timeline"] [data-part="death-mark"]', WAIT);
    const castMarks = await page.$$eval('[data-part="cast-timeline"] [data-part="death-mark"]', (els) => [...new Set(els.map((e) => e.getAttribute('title')))]);
    check(castMarks.includes(diedAt) && (await text('[data-part="cast-timeline"] header [data-part="fight-time"]')) === msg(lang, 'clock.fight'), `${lang}: so does the cast timeline (${JSON.stringify(castMarks)})`);
    await page.click('[data-action="cast-table"]');
    await shot(`analysis-${lang}`);

    // A view's moments: fight time, said so, and a click moves the video there.
    await openTab('views');
    await page.click('[data-part="views-tab"] [data-action="view-new"]');
    await page.click('[data-action="view-test"]');
    await page.waitForSelector('[data-part="test-output"] [data-block="events"] .event .mono', { timeout: 60_000 });
    const moments = await texts('[data-part="test-output"] [data-block="events"] .event .mono');
    check(moments.includes(onFight) && (await text('[data-part="test-output"] [data-block="events"] h4 [data-part="fight-time"]')) === msg(lang, 'clock.fight'),
      `${lang}: a new view lists the death at ${onFight}, under "${msg(lang, 'clock.fight')}" (${JSON.stringify(moments)})`);
    if (lang === 'en') {
      await page.click(`[data-part="test-output"] [data-block="events"] .event >> nth=${moments.indexOf(onFight)}`);
      await page.waitForSelector('[data-part="run-detail"] [data-view="analytics"].on', WAIT);
      const at = await videoNear(deathVideo);
      check(clock(at) === onVideo, `${lang}: a click on it starts the video at the death, ${onVideo} on the video's clock (${at.toFixed(2)} s)`);
      await page.click('[data-part="run-detail"] [data-view="full"]');
    } else {
      await page.click('[data-action="view-close"]');
    }
    if (await page.$('[data-action="discard-yes"]')) await page.click('[data-action="discard-yes"]');

    // Several pulls: the night oldest first, each time in its own pull on the fight's clock.
    await page.waitForSelector('[data-part="full-analytics"][data-loading="0"]', { timeout: 120_000 });
    await page.click('[data-part="fight-picker"] [data-action="fights"]');
    const tiles = await page.$$eval('[data-part="fight-picker"] [data-run]', (els) => els.map((e) => e.dataset.run));
    check(JSON.stringify(tiles) === JSON.stringify(rows.map((r) => r.id)), `${lang}: the fight picker lists the night oldest first ${JSON.stringify(tiles)}`);
    await page.click('[data-part="fight-picker"] [data-choice="all"]');
    await page.waitForSelector('[data-part="fights-summary"]', { timeout: 120_000 });
    await openTab('deaths');
    await page.waitForSelector('[data-part="multi-deaths"] [data-part="death-table"] [data-part="row"]', { timeout: 120_000 });
    const n = rows.indexOf(pull) + 1;
    const combinedTimes = await texts('[data-part="multi-deaths"] [data-part="death-table"] [data-part="row"] [data-cell="time"]');
    const head = await texts('[data-part="multi-deaths"] [data-part="death-table"] .head button');
    check(combinedTimes.includes(`#${n} ${onFight}`) && head[0].startsWith(msg(lang, 'clock.fight')), `${lang}: the several pulls' deaths list it as #${n} ${onFight} under "${msg(lang, 'clock.fight')}" (${JSON.stringify(combinedTimes)})`);
    const gridHead = await page.$$eval('[data-part="survival-grid"] thead th', (els) => els.slice(3).map((e) => e.childNodes[0].textContent.trim()));
    check(JSON.stringify(gridHead) === JSON.stringify(rows.map((_, i) => `#${i + 1}`)), `${lang}: the survival grid runs oldest first ${JSON.stringify(gridHead)}`);
    const cellTip = await titleOf(`[data-part="survival-row"][data-player^="${death.name}"] [data-cell="pull-${rows.indexOf(pull)}"]`);
    const floored = `${Math.floor(death.time / 60)}:${String(death.time % 60).padStart(2, '0')}`;
    check(cellTip.includes(msg(lang, 'survival.tipDied', { pull: n, time: fightAt(lang, floored), pct: '' }).split(' (')[0]), `${lang}: its cell says it died ${fightAt(lang, floored)} (${cellTip.split('\n')[0]})`);
    const combinedFrom = packageInterrupts.findIndex((list) => list.length);
    if (combinedFrom >= 0) {
      await openTab('interrupts');
      await page.waitForSelector('[data-part="interrupt-table"] [data-part="row"]', WAIT);
      const first = packageInterrupts[combinedFrom].map((r) => r.t).sort((a, b) => a - b)[0];
      const times = await texts('[data-part="interrupt-table"] [data-part="row"] [data-cell="time"]');
      check(times[0] === `#${combinedFrom + 1} ${clock(first)}`, `${lang}: the several pulls' interrupts read by pull and fight clock (${times[0]})`);
    } else {
      console.log(`note - ${lang}: no analysis package of the night lists an interrupt; the several pulls' interrupts table stays empty`);
    }
    await shot(`several-${lang}`);
    await page.click('[data-part="fight-picker"] [data-action="fights"]');
    await page.click('[data-part="fight-picker"] [data-choice="one"]');

    // One pull's interrupts on the video's clock; a click moves the video to it.
    const withInterrupts = rows.find((r) => r.interrupts.length);
    if (withInterrupts && lang === 'en') {
      await openPull(withInterrupts.id, 'full');
      await openTab('interrupts');
      await page.waitForSelector('[data-part="interrupt-table"] [data-part="row"]', WAIT);
      const at = withInterrupts.interrupts[0].time + LEAD;
      check((await text('[data-part="interrupt-table"] [data-part="row"] [data-cell="time"]')) === clock(at), `${lang}: ${withInterrupts.id}'s first interrupt reads ${clock(at)} on the video's clock`);
      await page.click('[data-part="interrupt-table"] [data-part="row"] [data-cell="time"]');
      await page.waitForSelector('[data-part="run-detail"] [data-view="analytics"].on', WAIT);
      const got = await videoNear(at);
      check(Math.abs(got - at) < 0.5, `${lang}: a click on it starts the video there (${got.toFixed(2)} s)`);
    }

    // The raid-night overview: the first death of the pull, fight time, said so.
    await showPulls();
    await page.click('[data-action="open-evening"]');
    await page.waitForSelector('[data-part="evening"] [data-part="boss-col"]', WAIT);
    const cols = await page.$$eval('[data-part="evening"] [data-part="boss-col"]', (els) => els.map((e) => e.getAttribute('title') ?? ''));
    const firstDeath = msg(lang, 'evening.curveTipDeath', { t: fightAt(lang, clock(pull.deaths[0].time)), who: pull.deaths[0].name, cause: '' }).split(' (')[0];
    check(cols[rows.indexOf(pull)]?.includes(firstDeath), `${lang}: the overview's column of the pull says "${firstDeath} …"`);
    await page.click('[data-action="close-evening"]');
  }

  // ---- a clip around the death --------------------------------------------------------
  await setLanguage(page, 'en');
  await page.reload();
  await openPull(pull.id, 'full');
  await openTab('deaths');
  await page.waitForSelector('[data-part="death-table"] [data-part="row"]', WAIT);
  const table = await texts('[data-part="death-table"] [data-part="row"]:not(:has(.tag)) [data-cell="time"]');
  await page.click(`[data-part="death-table"] [data-part="row"]:not(:has(.tag)) [data-cell="time"] >> nth=${table.indexOf(onVideo)}`);
  await page.waitForSelector('[data-part="death-detail"][data-loading="0"] [data-action="death-clip"]', WAIT);
  await page.click('[data-action="death-clip"]');
  const clipId = await until('the clip in the library', () => sql("select id from recordings where content_type = 'clip'"), 120);
  const [clipPath, clipDeaths] = sql(`select file_path || char(10) || coalesce(deaths_json, '[]') from recordings where id = '${clipId}'`).split('\n');
  const kept = JSON.parse(clipDeaths);
  check(kept.length === 1 && kept[0].name === death.name, `the clip from 8 s before the death to 5 s after it keeps that death and only it (${JSON.stringify(kept.map((d) => [d.name, d.time]))})`);
  const flashes = flashesOf(clipPath);
  check(flashes.length === 1, `its video flashes once, for that death (at ${flashes.map((t) => t.toFixed(2)).join(', ')} s)`);
  check(clock(flashes[0]) === clock(kept[0].time), `the clip's video shows the death at ${clock(flashes[0])} (${flashes[0].toFixed(2)} s) and its row says ${kept[0].time} s`);
  await page.waitForSelector(`[data-part="run-detail"][data-id="${clipId}"]`, WAIT);
  await page.click('[data-part="run-detail"] [data-view="analytics"]');
  await page.waitForSelector(`[data-part="run-detail"][data-id="${clipId}"] video`, WAIT);
  await page.click('[data-part="side-panel"] [data-tab="deaths"]');
  await page.waitForSelector('[data-part="side-panel"] [data-row="death"] .time', WAIT);
  const clipSide = await texts('[data-part="side-panel"] [data-row="death"] .time');
  check(JSON.stringify(clipSide) === JSON.stringify([clock(kept[0].time)]), `the clip's side panel lists the death alone at ${clock(kept[0].time)} (${JSON.stringify(clipSide)})`);
  const clipMarks = await page.$$('[data-part="run-detail"] [data-marker="death"]');
  await page.hover('[data-part="run-detail"] [data-marker="death"]');
  await page.waitForSelector('.tl-tip', WAIT);
  check(clipMarks.length === 1 && (await text('.tl-tip')).endsWith(` · ${clock(kept[0].time)}`), `and its timeline marks it there alone (${await text('.tl-tip')})`);
  await shot('clip');

  // ---- the export of a whole recording ------------------------------------------------
  const whole = rows[0];
  const [sourcePath] = sql(`select file_path from recordings where id = '${whole.id}'`).split('\n');
  const sourceSecs = durationOf(sourcePath);
  await showPulls();
  await page.click(`[data-row="pull"][data-id="${whole.id}"]`, { button: 'right' });
  await page.click('[data-part="context-menu"] [data-action="export"]');
  await page.waitForSelector('.clip-edit [data-part="range"]', WAIT);
  const range = await text('.clip-edit [data-part="range"]');
  check(range.includes(`${clock(0)} – ${clock(sourceSecs)}`), `"${msg('en', 'runDetail.menuExport')}" offers the whole video, 00:00 – ${clock(sourceSecs)} (${range})`);
  await page.click('.clip-edit [data-action="export"]');
  await page.waitForSelector('.clip-edit', { state: 'detached', timeout: 120_000 });
  const exportedSecs = await until('the exported file', () => {
    try {
      return durationOf(exported);
    } catch {
      return 0;
    }
  }, 60);
  check(Math.abs(exportedSecs - sourceSecs) < 0.25, `the export is as long as the video: ${exportedSecs.toFixed(2)} s of ${sourceSecs.toFixed(2)} s (ffprobe)`);

  for (const v of await page.evaluate(() => window.__csp)) problems.push(`main policy: ${v}`);
  check(problems.length === 0, `no console error and no policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
} catch (e) {
  if (page) await shot('failure').catch(() => {});
  throw e;
} finally {
  await browser?.close();
  await stopProcess(backEnd.child);
  rmSync(work, { recursive: true, force: true });
}
