// The library part of the end-to-end check: a real video recorded by dlctl is
// played through the shell's asset route, the library's flows run against the
// back end's library commands (skipped, with the reason, while the back end
// answers them with "not implemented"), and the pull list's paint and scroll
// over 10,000 recordings is measured.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const WAIT = { timeout: 60_000 };

// Records `seconds` of the synthetic source into `folder`; returns the MP4's path, size and duration.
// Files the walk deletes while a page may still be loading them: a player
// being torn down may ask for its file once more, and that answer is a 404.
export const deletedFiles = new Set();
export const deletedFileAsset = (text) =>
  /\b404\b/.test(text) && [...deletedFiles].some((f) => text.includes(`/asset/${encodeURIComponent(f)}`));

export function recordVideo(dlctl, folder, seconds = 8) {
  const out = execFileSync(dlctl, ['record', '--source', 'synthetic', '--seconds', String(seconds), '--encoder', 'cpu', '--out', folder], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'ignore'],
    timeout: 180_000,
  });
  const path = out.split('\n')[0].trim();
  const duration = Number(
    execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path], { encoding: 'utf8' }).trim(),
  );
  return { path, bytes: statSync(path).size, duration };
}

export function folderBytes(folder) {
  let n = 0;
  for (const e of readdirSync(folder, { withFileTypes: true })) {
    const p = join(folder, e.name);
    n += e.isDirectory() ? folderBytes(p) : statSync(p).size;
  }
  return n;
}

// The video element's time advances, a frame is painted, and a death marker of
// the timeline seeks the video 5 s before the death.
export async function checkPlayer(ctx, lang, video) {
  const { context, base, check, shot, watch, problems } = ctx;
  const page = await context.newPage();
  watch(page, `player-${lang}`);
  const q = new URLSearchParams({ page: 'player', lang, src: video.path, duration: String(video.duration) });
  await page.goto(`${base}/e2e/harness.html?${q}`);
  await page.waitForSelector('[data-page="player"] .plyr', WAIT);
  await page.waitForFunction(() => (document.querySelector('video')?.readyState ?? 0) >= 2, null, WAIT);
  check(true, `${lang}: the recording loads through the asset route`);
  check(
    (await page.$$('.plyr__progress .vp-mark[data-type="death"]')).length === 2 &&
      (await page.$$('.plyr__progress .vp-phase-label')).length === 2,
    `${lang}: the progress bar carries the death marks and the phase labels`,
  );
  await page.evaluate(() => {
    const v = document.querySelector('video');
    v.muted = true;
    return v.play();
  });
  await page.waitForFunction(() => (document.querySelector('video')?.currentTime ?? 0) > 0.5, null, WAIT);
  check(true, `${lang}: playing advances the video's time`);
  const painted = await page.evaluate(() => {
    const v = document.querySelector('video');
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 36;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0, 64, 36);
    const px = g.getImageData(0, 0, 64, 36).data;
    let lit = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i] + px[i + 1] + px[i + 2] > 30) lit++;
    return lit;
  });
  check(painted > 100, `${lang}: a frame is painted (${painted} of 2304 pixels lit)`);
  await page.evaluate(() => document.querySelector('video').pause());
  // The second death lies at 75 % of the video; its marker seeks 5 s earlier.
  const markers = await page.$$('[data-part="timeline"] [data-marker="death"]');
  await markers[1].click();
  const want = Math.max(0, video.duration * 0.75 - 5);
  await page.waitForFunction(
    (want) => {
      const v = document.querySelector('video');
      return v && !v.seeking && Math.abs(v.currentTime - want) < 0.6;
    },
    want,
    WAIT,
  );
  check(true, `${lang}: a death marker seeks the video to ${want.toFixed(1)} s`);
  // With a health curve, bloodlust is the curve drawn again in its colour inside the span, not a band.
  const lust = await page.evaluate(() => {
    const g = document.querySelector('[data-part="timeline"] [data-part="lust-curve"]');
    const clip = g && document.querySelector(g.getAttribute('clip-path').slice(4, -1));
    const rect = clip?.querySelector('rect');
    const bloodlust = getComputedStyle(document.documentElement).getPropertyValue('--bloodlust').trim();
    const probe = document.createElement('i');
    probe.style.color = bloodlust;
    document.body.append(probe);
    const want = getComputedStyle(probe).color;
    probe.remove();
    return {
      bands: document.querySelectorAll('[data-part="timeline"] [data-part="lust-band"]').length,
      x: Number(rect?.getAttribute('x')),
      w: Number(rect?.getAttribute('width')),
      stroke: g ? getComputedStyle(g.querySelector('polyline')).stroke : '',
      want,
    };
  });
  check(
    lust.bands === 0 && Math.abs(lust.x - 30) < 0.01 && Math.abs(lust.w - 15) < 0.01 && lust.stroke === lust.want,
    `${lang}: bloodlust shows on the health curve in its colour from 30 % to 45 % (${JSON.stringify(lust)})`,
  );
  // A drag on the timeline makes a selection that the progress bar shows.
  const box = await (await page.$('[data-part="timeline"] .tl-chart')).boundingBox();
  await page.mouse.move(box.x + box.width * 0.2, box.y + 10);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, box.y + 10, { steps: 5 });
  await page.mouse.up();
  await page.waitForSelector('.plyr__progress [data-part="selection"]', WAIT);
  const [a, b] = (await page.textContent('[data-part="sel-text"]')).split('-').map(Number);
  check(Math.abs(a - video.duration * 0.2) < 0.3 && Math.abs(b - video.duration * 0.5) < 0.3, `${lang}: a drag selects ${a}–${b} s`);
  await shot(page, `player-${lang}`);
  for (const v of await page.evaluate(() => window.__csp)) problems.push(`player-${lang} policy: ${v}`);
  await page.close();
}

// The 10,000-recording pull list: first paint and a scroll to the end.
export async function benchPullList(ctx, n = 10_000) {
  const { context, base, watch, check } = ctx;
  const page = await context.newPage();
  watch(page, 'bench');
  await page.goto(`${base}/e2e/harness.html?page=bench&n=${n}`);
  const bench = await (await page.waitForFunction(() => window.__bench, null, { timeout: 120_000 })).jsonValue();
  check(bench.rows > 0, `the pull list over ${n} recordings renders its first rows (${bench.rows})`);
  const scroll = await page.evaluate(async () => {
    const list = document.querySelector('[data-part="rows"]');
    const frames = [];
    let last = performance.now();
    const started = last;
    await new Promise((done) => {
      const step = () => {
        const now = performance.now();
        frames.push(now - last);
        last = now;
        const end = list.scrollTop + list.clientHeight >= list.scrollHeight - 2 && !document.querySelector('[data-part="more"]');
        if (end || now - started > 90_000) return done();
        list.scrollTop += 600;
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    return {
      frames: frames.length,
      over16: frames.filter((f) => f > 16.7).length,
      over50: frames.filter((f) => f > 50).length,
      worst: Math.max(...frames),
      ms: performance.now() - started,
      rows: list.querySelectorAll('.run').length,
    };
  });
  console.log(`bench - pull list over ${n} recordings: first paint ${Math.round(bench.paintMs)} ms (goal < 500 ms)`);
  console.log(
    `bench - scroll to the end: ${scroll.frames} frames in ${Math.round(scroll.ms)} ms, ${scroll.over16} over 16 ms, ` +
      `${scroll.over50} over 50 ms (goal 0), worst ${Math.round(scroll.worst)} ms, ${scroll.rows} rows rendered`,
  );
  await page.close();
}

// The library's read command; its failure text when it is not implemented.
export async function libraryAnswers(invoke, page) {
  const list = await invoke(page, 'list_recording_index');
  return list.ok ? null : String(list.error ?? JSON.stringify(list));
}

// Without the library commands the pull list shows its load failure with a retry.
export async function checkUnavailableLibrary(ctx, page, lang, reason) {
  const { check, msg, shot, text } = ctx;
  await page.click('.rail [data-category="all"]');
  await page.waitForSelector('[data-part="pull-list"] [data-state="error"]', WAIT);
  check(
    (await text(page, '[data-state="error"] b')) === msg(lang, 'tries.loadFailedTitle'),
    `${lang}: the pull list names its load failure (${reason})`,
  );
  await shot(page, `library-unavailable-${lang}`);
  console.log(`skip - ${lang}: pull list order, opening a pull, the clip, locking and deleting: the back end answers list_recording_index with "${reason}"`);
}

const videoTime = (page) => page.evaluate(() => document.querySelector('[data-part="run-detail"] video')?.currentTime ?? -1);
async function waitVideoAt(page, want) {
  await page.waitForFunction(
    (want) => {
      const v = document.querySelector('[data-part="run-detail"] video');
      return v && !v.seeking && v.readyState >= 2 && Math.abs(v.currentTime - want) < 0.6;
    },
    want,
    WAIT,
  );
}

// The library view over one raid night whose pulls play the real recording:
// list order and results, a pull's video and timeline, the side panel, the
// context menu, the delete dialog, the raid-night overview and the help.
export async function checkLibraryView(ctx, lang, video) {
  const { context, base, check, shot, watch, problems, msg, text } = ctx;
  const page = await context.newPage();
  watch(page, `library-${lang}`);
  const q = new URLSearchParams({ page: 'library', lang, src: video.path, duration: String(video.duration) });
  await page.goto(`${base}/e2e/harness.html?${q}`);
  await page.waitForSelector('[data-part="pull-list"] [data-row="session"]', WAIT);
  const names = await page.$$eval('[data-part="rows"] .run .name', (els) => els.map((e) => e.textContent.trim()));
  // The pulls are named from the built-in encounter tables of the language.
  const builtin = JSON.parse(readFileSync(new URL(`../src/gamedata/builtin/${lang}.json`, import.meta.url), 'utf8')).encounters;
  check(JSON.stringify(names) === JSON.stringify([builtin['3010'], builtin['3009']]), `${lang}: the night lists its latest boss first, the four pulls of the other as one session (${names})`);
  const sessionRes = await text(page, '[data-row="session"] .res');
  const singleRes = await text(page, '[data-row="single"] [data-part="result"]');
  check(
    sessionRes === msg(lang, 'result.kill') && singleRes === msg(lang, 'result.wipePct', { pct: '48' }),
    `${lang}: the session shows its kill, the single pull its wipe percentage (${sessionRes}, ${singleRes})`,
  );
  await page.click('[data-row="session"]');
  await page.waitForSelector('[data-row="pull"]', WAIT);
  const pulls = await page.$$eval('[data-row="pull"]', (els) =>
    els.map((e) => `${e.querySelector('.num').textContent.trim()} ${e.querySelector('[data-part="result"]').textContent.trim()}`),
  );
  const want = [`#4 ${msg(lang, 'result.kill')}`, '#3 12%', '#2 31%', '#1 62%'];
  check(JSON.stringify(pulls) === JSON.stringify(want), `${lang}: an opened session lists its pulls newest first with their results (${pulls})`);
  await shot(page, `pull-list-${lang}`);

  // Pull 3: its video plays with the lead-in of 2 s before the records' times.
  const wipeAt = await text(page, '[data-row="pull"][data-id="e2e-2"] [data-part="result"]');
  await page.click('[data-row="pull"][data-id="e2e-2"]');
  await page.waitForSelector('[data-part="run-detail"][data-id="e2e-2"] .plyr', WAIT);
  const badge = await text(page, '[data-part="result-badge"]');
  check(/^\d+(\.\d)?%$/.test(wipeAt) && badge === msg(lang, 'resultBadge.wipe', { pct: wipeAt }), `${lang}: the run detail shows the wipe with its percent (${badge})`);
  await page.evaluate(() => {
    const v = document.querySelector('[data-part="run-detail"] video');
    v.muted = true;
    return v.play();
  });
  await page.waitForFunction(() => (document.querySelector('[data-part="run-detail"] video')?.currentTime ?? 0) > 0.3, null, WAIT);
  check(true, `${lang}: opening a pull plays its video`);
  const deathAt = video.duration * 0.7 + 2;
  await (await page.$$('[data-part="run-detail"] [data-marker="death"]'))[1].click();
  await waitVideoAt(page, deathAt - 5);
  check(true, `${lang}: the second death marker seeks to ${(deathAt - 5).toFixed(1)} s (death at ${deathAt.toFixed(1)} s in the video)`);
  // Below 1361 px the side panel waits for its button.
  if (!(await page.isVisible('[data-part="side-panel"]'))) await page.click('[data-part="run-detail"] [data-action="side-panel"]');
  await page.click('[data-part="side-panel"] [data-tab="deaths"]');
  const rows = await page.$$('[data-part="side-panel"] [data-row="death"]');
  check(rows.length === 2, `${lang}: the side panel lists the two deaths`);
  await (await rows[0].$('[data-action="jump-death"]')).click();
  await waitVideoAt(page, video.duration * 0.5 + 2 - 5);
  check(true, `${lang}: a death's jump button in the side panel seeks the video`);
  const legend = await page.$$eval('[data-part="run-detail"] [data-legend]', (els) => els.map((e) => e.dataset.legend));
  check(JSON.stringify(legend) === JSON.stringify(['death', 'phase', 'int', 'lust']), `${lang}: the legend offers the marker types present, no boss kill (${legend})`);
  check((await page.$$('[data-part="timeline"] .tl-seg.phase')).length === 2, `${lang}: the timeline shows both phases`);
  await page.evaluate(() => document.querySelector('[data-part="run-detail"] video').pause());
  await shot(page, `run-detail-${lang}`);

  // The context menu and the delete dialog of an unlocked and a locked pull.
  await page.click('[data-row="pull"][data-id="e2e-1"]', { button: 'right' });
  await page.waitForSelector('[data-part="context-menu"]', WAIT);
  const actions = await page.$$eval('[data-part="context-menu"] li', (els) => els.map((e) => e.dataset.action));
  check(
    JSON.stringify(actions) === JSON.stringify(['upload', 'lock', 'export', 'audio', 'reveal', 'analysis', 'delete']),
    `${lang}: the context menu offers ${actions}`,
  );
  await shot(page, `context-menu-${lang}`);
  await page.click('[data-part="context-menu"] [data-action="delete"]');
  await page.waitForSelector('.bulk-delete', WAIT);
  check(
    (await text(page, '.bulk-delete h2')) === msg(lang, 'bulkDelete.titleOne') && !(await page.isDisabled('.bulk-delete [data-action="delete"]')),
    `${lang}: the delete dialog offers to delete the pull`,
  );
  await shot(page, `delete-dialog-${lang}`);
  await page.click('.bulk-delete [data-action="cancel"]');
  await page.waitForSelector('.bulk-delete', { state: 'detached', ...WAIT });
  await page.click('[data-row="pull"][data-id="e2e-3"]', { button: 'right' });
  check(
    (await text(page, '[data-part="context-menu"] [data-action="lock"]')) === msg(lang, 'runDetail.menuUnlock'),
    `${lang}: a locked pull offers to unlock`,
  );
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-part="context-menu"]', { state: 'detached', ...WAIT });
  check(true, `${lang}: Escape closes the row menu`);

  await page.mouse.click(5, 5);

  // The raid-night overview of the section.
  await page.click('[data-action="open-evening"]');
  await page.waitForSelector('[data-part="evening"] [data-part="boss"]', WAIT);
  check(
    (await text(page, '[data-part="evening"] [data-part="pulls"]')) === '5' && (await text(page, '[data-part="evening"] [data-part="kills"]')) === '1',
    `${lang}: the raid night counts 5 pulls and 1 kill`,
  );
  check((await page.$$('[data-part="night-bar"]')).length === 5 && (await page.$$('[data-part="boss-chart"]')).length === 1, `${lang}: one bar per pull, a chart for the boss pulled four times`);
  await page.waitForSelector('[data-part="evening"] [data-part="players"]', WAIT);
  await shot(page, `evening-${lang}`);
  await page.click('[data-part="night-bar"]');
  await page.waitForSelector('[data-part="run-detail"]', WAIT);
  check(true, `${lang}: a bar of the night opens its pull`);

  // A session's own menu checks its pulls.
  await page.click('[data-row="session"]', { button: 'right' });
  await page.waitForSelector('[data-part="group-menu"]', WAIT);
  check(
    (await text(page, '[data-part="bulk"]')).includes(msg(lang, 'tries.selected', { n: 4 })) &&
      (await text(page, '[data-action="group-delete"]')) === msg(lang, 'tries.grpDelete', { n: 3 }),
    `${lang}: the session menu checks its four pulls and offers to delete the three unlocked ones`,
  );
  await shot(page, `session-menu-${lang}`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-part="group-menu"]', { state: 'detached', ...WAIT });
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-part="bulk"]', { state: 'detached', ...WAIT });

  // Collapsed, the list is a strip of every pull.
  await page.click('[data-part="pull-list"] [data-action="collapse"]');
  await page.waitForSelector('[data-part="mini-strip"]', WAIT);
  check((await page.$$('[data-part="mini-strip"] .mrow')).length === 5, `${lang}: the collapsed strip shows all five pulls`);
  await page.click('[data-part="mini-strip"] .mrow[data-id="e2e-0"]');
  await page.waitForSelector('[data-part="run-detail"][data-id="e2e-0"]', WAIT);
  check(true, `${lang}: a pull of the strip opens`);
  await shot(page, `mini-strip-${lang}`);
  await page.click('[data-part="mini-strip"] [data-action="expand-tries"]');
  await page.waitForSelector('[data-part="pull-list"]', WAIT);

  await page.keyboard.press('?');
  await page.waitForSelector('[data-part="player-help"]', WAIT);
  check((await text(page, '[data-part="player-help"] h2')) === msg(lang, 'playerHelp.title'), `${lang}: ? opens the player help`);
  await shot(page, `player-help-${lang}`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-part="player-help"]', { state: 'detached', ...WAIT });
  for (const v of await page.evaluate(() => window.__csp)) problems.push(`library-${lang} policy: ${v}`);
  await page.close();
}

// A raid night replayed by dlctl into a library of its own, its rows pointed
// at copies of the real video in `folder`; the library and a settings file
// naming `folder` go to the data folder under `appData`.
export function prepareNight(dlctl, log, video, folder, work, appData) {
  const dataDir = join(appData, 'DuskLanterns');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'config.toml'), `recordings_dir = ${JSON.stringify(folder)}\n`);
  const night = join(work, 'night');
  execFileSync(dlctl, ['replay-log', log, '--data-dir', night], { stdio: ['ignore', 'ignore', 'ignore'], timeout: 180_000 });
  const db = join(night, 'library.db');
  const rows = execFileSync('sqlite3', ['-cmd', '.timeout 60000', db, 'select id from recordings where file_path is not null order by started_at'], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean);
  mkdirSync(folder, { recursive: true });
  let bytes = 0;
  const sql = rows.map((id, i) => {
    const copy = join(folder, `night_${i + 1}.mp4`);
    copyFileSync(video.path, copy);
    bytes += video.bytes;
    return `update recordings set file_path = '${copy.replaceAll("'", "''")}', file_size = ${video.bytes} where id = '${id}';`;
  });
  execFileSync('sqlite3', ['-cmd', '.timeout 60000', db, sql.join('\n')]);
  copyFileSync(db, join(dataDir, 'library.db'));
  return { bytes, pulls: rows.length };
}

// The library's flows on the back end's own commands: the night's pulls in
// order, a pull's video, a death marker, a clip that ffprobe reads, locking
// and deleting with the file gone.
export async function checkRealLibrary(ctx, page, lang, invoke) {
  const { check, msg, shot, text } = ctx;
  const index = (await invoke(page, 'list_recording_index')).value;
  const raids = index.filter((r) => r.content_type === 'raid' && r.file_path);
  await page.click('.rail [data-category="all"]');
  await page.click('[data-part="pull-list"] [data-action="refresh"]');
  await page.waitForSelector('[data-part="rows"] .run', WAIT);
  check(Number(await text(page, '[data-part="pull-list"] [data-part="count"]')) === index.length, `${lang}: the pull list counts the ${index.length} recordings of the library`);
  // The session of the selected pull opens by itself.
  if ((await page.$$('[data-row="session"]')).length && !(await page.$$('[data-row="pull"]')).length) await page.click('[data-row="session"]');
  const shown = await page.$$eval('[data-part="rows"] [data-id]', (els) => els.map((e) => e.dataset.id));
  const newestFirst = [...raids].sort((a, b) => b.started_at - a.started_at).map((r) => String(r.id));
  check(JSON.stringify(shown.filter((id) => newestFirst.includes(id))) === JSON.stringify(newestFirst), `${lang}: the night's pulls are listed newest first (${shown})`);
  for (const r of raids) {
    const res = await text(page, `[data-id="${r.id}"] [data-part="result"]`);
    const ok = r.success ? res === msg(lang, 'result.kill') : res.endsWith('%') || res === msg(lang, 'result.wipe') || res === msg(lang, 'tries.resetPull');
    check(ok, `${lang}: pull ${r.id.slice(0, 8)} shows its result (${res})`);
  }
  await shot(page, `library-night-${lang}`);

  // The wipe plays; its first death marker seeks 5 s before the death.
  const wipe = raids.find((r) => r.success === false) ?? raids[0];
  await page.click(`[data-id="${wipe.id}"]`);
  await page.waitForSelector(`[data-part="run-detail"][data-id="${wipe.id}"] video`, WAIT);
  await page.evaluate(() => {
    const v = document.querySelector('[data-part="run-detail"] video');
    v.muted = true;
    return v.play();
  });
  await page.waitForFunction(() => (document.querySelector('[data-part="run-detail"] video')?.currentTime ?? 0) > 0.3, null, WAIT);
  check(true, `${lang}: opening the wipe plays its video from the library`);
  const full = (await invoke(page, 'get_recording', { id: wipe.id })).value;
  const death = (full.deaths ?? [])[0];
  if (death) {
    // The pull outlasts the 8 s test video: a seek past its end stops at the end.
    const videoDur = await page.evaluate(() => document.querySelector('[data-part="run-detail"] video').duration);
    const target = Math.min(videoDur, Math.max(0, death.time + (full.lead_in_ms ?? 0) / 1000 - 5));
    await page.click('[data-part="run-detail"] [data-marker="death"]');
    await waitVideoAt(page, target);
    check(true, `${lang}: the first death marker (at ${death.time} s) seeks the library video to ${target.toFixed(1)} s`);
  } else {
    console.log(`skip - ${lang}: death marker: the replayed wipe has no deaths`);
  }
  await page.evaluate(() => document.querySelector('[data-part="run-detail"] video').pause());

  // A clip of 1–6 s (a few pixels of a long pull's timeline).
  const chart = await (await page.$('[data-part="run-detail"] .tl-chart')).boundingBox();
  // The timeline spans the pull and its lead-in.
  const dur = (full.duration_secs ?? 0) + (full.lead_in_ms ?? 0) / 1000;
  await page.mouse.move(chart.x + (chart.width * 1) / dur, chart.y + 10);
  await page.mouse.down();
  await page.mouse.move(chart.x + (chart.width * 6) / dur, chart.y + 10, { steps: 6 });
  await page.mouse.up();
  await page.click('[data-action="edit-clip"]');
  await page.waitForSelector('.clip-edit', WAIT);
  await shot(page, `clip-dialog-${lang}`);
  await page.fill('.clip-edit [data-field="clip-name"]', `e2e clip ${lang}`);
  await page.click('.clip-edit [data-action="create-clip"]');
  await page.waitForSelector('.clip-edit', { state: 'detached', timeout: 120_000 });
  const clips = (await invoke(page, 'list_recording_index')).value.filter((r) => r.content_type === 'clip' && r.title === `e2e clip ${lang}`);
  check(clips.length === 1 && existsSync(clips[0].file_path), `${lang}: the clip is in the library with its file`);
  const probed = Number(
    execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', clips[0].file_path], { encoding: 'utf8' }).trim(),
  );
  check(probed > 3 && probed < 7, `${lang}: ffprobe reads the clip (${probed.toFixed(2)} s)`);
  await page.waitForSelector(`[data-part="run-detail"][data-id="${clips[0].id}"]`, WAIT);
  check(true, `${lang}: the new clip is selected in the clip category`);

  // Locking keeps the clip from deletion; unlocked it is deleted with its file.
  await page.click('[data-part="run-detail"] [data-action="more"]');
  await page.click('[data-part="more-menu"] [data-action="lock"]');
  await page.waitForSelector('[data-part="run-detail"] [data-part="locked"]', WAIT);
  check((await invoke(page, 'get_recording', { id: clips[0].id })).value.permanent === true, `${lang}: locking marks the clip permanent`);
  const row = `[data-row="single"][data-id="${clips[0].id}"]`;
  await page.waitForSelector(`${row} [data-part="lock"]`, WAIT);
  check(true, `${lang}: the clip locked from its page shows the lock in its row`);
  await page.click(row, { button: 'right' });
  await page.waitForSelector('[data-part="context-menu"]', WAIT);
  const lockedActions = await page.$$eval('[data-part="context-menu"] li', (els) => els.map((e) => e.dataset.action));
  check(
    (await text(page, '[data-part="context-menu"] [data-action="lock"]')) === msg(lang, 'runDetail.menuUnlock') && !lockedActions.includes('delete'),
    `${lang}: the locked clip's row menu offers to unlock and not to delete (${lockedActions})`,
  );
  await page.click('[data-part="context-menu"] [data-action="lock"]');
  await page.waitForSelector('[data-part="run-detail"] [data-part="locked"]', { state: 'detached', ...WAIT });
  await page.waitForSelector(`${row} [data-part="lock"]`, { state: 'detached', ...WAIT });
  check(true, `${lang}: unlocked from its row, the clip loses the lock in row and page`);
  // Locked from its row's menu, it shows the lock in the row and the page and
  // counts among the saved ones in the rail.
  const savedCount = () => page.textContent('.rail [data-category="saved"] .count').then((t) => Number(t?.trim()));
  const savedBefore = await savedCount();
  await page.click(row, { button: 'right' });
  await page.click('[data-part="context-menu"] [data-action="lock"]');
  await page.waitForSelector(`${row} [data-part="lock"]`, WAIT);
  await page.waitForSelector('[data-part="run-detail"] [data-part="locked"]', WAIT);
  await page.waitForFunction((n) => Number(document.querySelector('.rail [data-category="saved"] .count')?.textContent?.trim()) === n, savedBefore + 1, WAIT);
  check(
    (await invoke(page, 'get_recording', { id: clips[0].id })).value.permanent === true,
    `${lang}: locked from its row, the clip shows the lock in row and page and the rail counts ${savedBefore + 1} saved`,
  );
  await page.click(row, { button: 'right' });
  await page.click('[data-part="context-menu"] [data-action="lock"]');
  await page.waitForSelector(`${row} [data-part="lock"]`, { state: 'detached', ...WAIT });
  check((await savedCount()) === savedBefore, `${lang}: unlocked again, the rail counts ${savedBefore} saved`);
  await page.click('[data-part="run-detail"] [data-action="more"]');
  await page.click('[data-part="more-menu"] [data-action="delete"]');
  await page.waitForSelector('.bulk-delete', WAIT);
  deletedFiles.add(clips[0].file_path);
  await page.click('.bulk-delete [data-action="delete"]');
  await page.waitForSelector('.bulk-delete', { state: 'detached', ...WAIT });
  await page.waitForSelector(`[data-id="${clips[0].id}"]`, { state: 'detached', ...WAIT });
  check(!existsSync(clips[0].file_path), `${lang}: the deleted clip's file is gone`);
  await page.click('.rail [data-category="all"]');
}
