// End-to-end check of the replay window against the real back end:
//   node e2e/replay.mjs <dusklanterns binary> <dlctl binary> <output folder>
// A section of a real combat log (framed as one pull) is converted by dlctl for
// a synthetic video; the replay page then shows it: the canvas paints units
// where the back end's positions put them at the synced time, a new sync moves
// them, the log lists the deaths up to that time. Prints the canvas's frame
// time while playing at 1920×1080. No console error, no policy violation.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { check, realtimeUnreachable, startBackEnd, stopProcess, uiDir, until, WAIT, watchPage, requireRealLogs } from './backend.mjs';
import { recordVideo } from './library.mjs';

const [binary, dlctl, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl) {
  console.error('usage: node e2e/replay.mjs <dusklanterns binary> <dlctl binary> [output folder]');
  process.exit(2);
}
const source = join(requireRealLogs(['torghast-20201223-001_Partial.txt.gz']), 'torghast-20201223-001_Partial.txt.gz');
mkdirSync(outDir, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'dl-ui-replay-'));
const appData = join(work, 'appdata');
const dataDir = join(appData, 'DuskLanterns');
const recordings = join(work, 'recordings');
const uiDist = join(work, 'ui');
mkdirSync(dataDir, { recursive: true });
mkdirSync(recordings, { recursive: true });
writeFileSync(join(dataDir, 'config.toml'), `recordings_dir = ${JSON.stringify(recordings)}\n`);
const env = { APPDATA: appData, DL_UI_DIR: uiDist };
const ID = 'replay-pull';

// The log's header lines, then its events between an encounter start and end.
const lines = gunzipSync(readFileSync(source)).toString('utf8').split('\n').filter(Boolean);
const head = lines.slice(0, 3);
const stamp = (l) => l.split('  ')[0];
const msOf = (l) => {
  const [h, m, sec] = stamp(l).split(' ')[1].split(':');
  return ((Number(h) * 60 + Number(m)) * 60 + Number(sec)) * 1000;
};
const pullLog = join(work, 'pull.txt');
const video = recordVideo(dlctl, join(recordings, 'raid'), 8);
const dl = (args) => execFileSync(dlctl, args, { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 180_000 });
// Lines from `from` framed by an encounter start and end, converted for the video.
function convertFrom(from) {
  const body = lines.slice(from, from + 3000);
  const framed = [...head, `${stamp(body[0])}  ENCOUNTER_START,9999,"Torghast",1,1,2453`, ...body, `${stamp(body.at(-1))}  ENCOUNTER_END,9999,"Torghast",1,1,0,60000`];
  writeFileSync(pullLog, `${framed.join('\n')}\n`);
  const start = Buffer.byteLength(`${head.join('\n')}\n`);
  const out = JSON.parse(dl(['analysis', 'convert', video.path, '--log', pullLog, '--start', String(start), '--end', String(Buffer.byteLength(readFileSync(pullLog)))]));
  check(!out.error, `dlctl converts the real pull from line ${from} (${out.message ?? 'ok'})`);
  return JSON.parse(dl(['analysis', 'positions', video.path]));
}
// The pull starts a second before the player's first position, so that the short video spans positions.
let tracks = convertFrom(3);
const firstSample = tracks.filter((tr) => tr.kind === 'player').sort((a, b) => b.t.length - a.t.length)[0].t[0];
const from = lines.findIndex((l, i) => i >= 3 && msOf(l) >= msOf(lines[3]) + firstSample - 1000);
tracks = convertFrom(from);
dl(['analysis', 'register', video.path, '--id', ID]);
// A raid pull, as the recorder would have filed it.
// The replay stage is offered for raid pulls with an encounter id.
execFileSync('sqlite3', ['-cmd', '.timeout 60000', join(dataDir, 'library.db'), `update recordings set content_type = 'raid', encounter_id = coalesce(encounter_id, 9999) where id = '${ID}'`]);

// The map list the service would send, for the pull's most used map, with an image in the recordings folder.
const count = new Map();
for (const tr of tracks) for (const m of tr.map ?? []) if (m) count.set(m, (count.get(m) ?? 0) + 1);
const mapId = [...count].sort((a, b) => b[1] - a[1])[0][0];
const xs = tracks.flatMap((tr) => tr.x);
const ys = tracks.flatMap((tr) => tr.y);
const mapPng = join(recordings, 'map.png');
execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0x26303a:s=512x512', '-frames:v', '1', mapPng]);
const map = {
  ui_map_id: mapId,
  url: `/asset/${encodeURIComponent(mapPng)}`,
  version: 1,
  name: 'Torghast',
  minX: Math.min(...xs) - 20,
  maxX: Math.max(...xs) + 20,
  minY: Math.min(...ys) - 20,
  maxY: Math.max(...ys) + 20,
  uiMin: [0, 0],
  uiMax: [1, 1],
  w: 512,
  h: 512,
};
writeFileSync(join(dataDir, 'replay_maps.json'), JSON.stringify([map]));

await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });
const { child, url: urlPromise } = startBackEnd(binary, env);
const problems = [];
let browser;
try {
  const base = new URL(await urlPromise).origin;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1920, height: 1080 } });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const main = await context.newPage();
  watchPage(main, 'main', problems, [{ test: realtimeUnreachable }]);
  await main.goto(await urlPromise);
  await main.waitForSelector(`[data-part="run-detail"][data-id="${ID}"] video`, WAIT);
  if (await main.isVisible('.wizard')) await main.click('[data-action="finish-onboarding"]');
  await main.waitForSelector('.wizard', { state: 'detached', ...WAIT });
  const page = await context.newPage();
  watchPage(page, 'replay', problems, [{ test: realtimeUnreachable }]);
  page.on('console', (m) => m.type() === 'error' && console.log(`console: ${m.text()}`));
  const invoke = (cmd, args = {}) =>
    page.evaluate(
      ({ cmd, args }) =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(`ws://${location.host}/ipc?label=main`);
          ws.onerror = () => reject(new Error('socket failed'));
          ws.onopen = () => ws.send(JSON.stringify({ kind: 'invoke', id: 1, cmd, args }));
          ws.onmessage = (m) => {
            const msg = JSON.parse(m.data);
            if (msg.kind !== 'answer') return;
            ws.close();
            resolve(msg);
          };
        }),
      { cmd, args },
    );
  const sync = (time, playing = false) => invoke('plugin:event|emit', { event: 'replay-window:sync', payload: { recordingId: ID, time, playing } });

  await page.goto(`${base}/replay.html?id=${ID}&enc=&lang=en&title=Torghast`);
  await page.waitForSelector('[data-part="replay-canvas"] canvas', WAIT);
  // The main window shows the pull and, told that the replay window is ready, targets it.
  await main.waitForSelector(`[data-part="run-detail"][data-id="${ID}"] video`, WAIT);
  await page.waitForFunction((want) => document.title === want, `Replay · ${video.path.split('/').at(-1)}`, WAIT);
  check(true, `the main window's run detail targets the replay window at its pull (${await page.title()})`);
  const leadIn = ((await invoke('get_recording', { id: ID })).value?.lead_in_ms ?? 0) / 1000;
  const answer = (await invoke('analysis_positions', { id: ID })).value;
  check(Array.isArray(answer) && answer.length === tracks.length, `the back end answers the positions of ${answer.length} units`);

  // The units with a state at t, where the canvas should have painted them.
  const expected = (t) =>
    page.evaluate(
      ({ answer, t, map }) => {
        const view = JSON.parse(document.querySelector('[data-part="replay-canvas"] canvas').dataset.view);
        const out = [];
        for (const tr of answer) {
          let i = -1;
          for (let k = 0; k < tr.t.length && tr.t[k] <= t; k++) i = k;
          if (i < 0 || tr.hp[i] === 0 || t - tr.t[i] > 5000) continue;
          if ((tr.map?.[i] ?? 0) !== map.ui_map_id) continue;
          let x = tr.x[i];
          let y = tr.y[i];
          const j = i + 1;
          if (j < tr.t.length && tr.map?.[j] === tr.map?.[i] && tr.t[j] - tr.t[i] <= 3000) {
            const f = (t - tr.t[i]) / (tr.t[j] - tr.t[i]);
            x += (tr.x[j] - x) * f;
            y += (tr.y[j] - y) * f;
          }
          const px = (map.uiMin[0] + ((map.maxY - y) / (map.maxY - map.minY)) * (map.uiMax[0] - map.uiMin[0])) * map.w;
          const py = (map.uiMin[1] + ((map.maxX - x) / (map.maxX - map.minX)) * (map.uiMax[1] - map.uiMin[1])) * map.h;
          out.push({ name: tr.name, kind: tr.kind, sx: px * view.s + view.ox, sy: py * view.s + view.oy });
        }
        return out;
      },
      { answer, t, map },
    );
  // The canvas's pixel (in layout pixels) as [r, g, b].
  const pixel = (sx, sy) =>
    page.evaluate(
      ({ sx, sy }) => {
        const c = document.querySelector('[data-part="replay-canvas"] canvas');
        const dpr = c.width / c.clientWidth;
        return [...c.getContext('2d').getImageData(Math.round(sx * dpr), Math.round(sy * dpr), 1, 1).data].slice(0, 3);
      },
      { sx, sy },
    );
  const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
  const background = await pixel(3, 3);

  // The unit with the most samples on the shown map moves while the video plays.
  const onMap = (tr) => tr.t.filter((t, i) => tr.map?.[i] === mapId && tr.hp[i] > 0 && t / 1000 + leadIn < video.duration - 0.5);
  const mover = [...answer].sort((x, y) => onMap(y).length - onMap(x).length)[0];
  const samples = onMap(mover);
  const times = [samples[0] + 100, samples.at(-1)];
  check(times[1] - times[0] > 1000, `the video spans ${mover.name}'s samples at ${times} ms (lead-in ${leadIn} s)`);
  // Seeking the main window's video sends the replay window its new time.
  const seekVideo = async (t) => {
    await main.evaluate((secs) => {
      document.querySelector('[data-part="run-detail"] video').currentTime = secs;
    }, t / 1000 + leadIn);
    await main.waitForFunction(() => !document.querySelector('[data-part="run-detail"] video').seeking, null, WAIT);
  };
  const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  // NPC grey, boss red, the mage blue, and white for a player whose class the
  // pull's lines do not tell (its combatant line may lie before them).
  const unitColours = ['#8b948f', '#E24B4A', '#3FC7EB', '#ffffff'].map(hex);
  // Whether a unit's disc or outline in one of the colours lies at (sx, sy):
  // pixels around the rim (the middle may hold a portrait).
  const unitPainted = (sx, sy) =>
    page.evaluate(
      ({ sx, sy, colours }) => {
        const c = document.querySelector('[data-part="replay-canvas"] canvas');
        const dpr = c.width / c.clientWidth;
        const r = JSON.parse(c.dataset.view).r;
        const g = c.getContext('2d');
        for (const rr of [r * 0.75, r - 1, r]) {
          for (let k = 0; k < 16; k++) {
            const a = (k / 16) * Math.PI * 2;
            const px = g.getImageData(Math.round((sx + Math.cos(a) * rr) * dpr), Math.round((sy + Math.sin(a) * rr) * dpr), 1, 1).data;
            if (colours.some((col) => col.every((v, i) => Math.abs(v - px[i]) <= 24))) return true;
          }
        }
        return false;
      },
      { sx, sy, colours: unitColours },
    );
  const shots = [];
  for (const t of times) {
    await seekVideo(t);
    await page.waitForSelector('[data-part="replay-log"]', WAIT);
    const deaths = answer.filter((tr) => tr.kind === 'player').reduce((n, tr) => n + tr.hp.filter((h, i) => h === 0 && tr.t[i] <= t && (i === 0 || tr.hp[i - 1] !== 0)).length, 0);
    const deathRows = async () => (await page.$$('[data-part="replay-log"] li[data-kind="death"]')).length;
    // Until the replay window has taken up the new time: every unit painted
    // at its spot and the log up to it (the checks below say what is not).
    await until(
      `the replay window at ${t} ms`,
      async () => {
        await settle();
        for (const u of await expected(t)) if (!(await unitPainted(u.sx, u.sy))) return false;
        return (await deathRows()) === deaths;
      },
      60,
    ).catch(() => {});
    await settle();
    const want = await expected(t);
    const me = want.find((u) => u.name === mover.name);
    check(me, `${mover.name} has a position at ${t} ms`);
    const painted = [];
    for (const u of want) painted.push((await unitPainted(u.sx, u.sy)) ? null : `${u.name} ${await pixel(u.sx, u.sy)}`);
    check(painted.every((x) => x === null), `at ${t} ms the canvas paints every unit of the answer on the map (${want.length}) in its colour at its spot ${painted.filter(Boolean)}`);
    shots.push(me);
    const rows = await deathRows();
    check(rows === deaths, `at ${t} ms the log lists the ${deaths} deaths so far`);
    await page.screenshot({ path: join(outDir, `ui-replay-${t}.png`) });
  }
  const [a, b] = shots;
  check(Math.hypot(a.sx - b.sx, a.sy - b.sy) > 2, `seeking the video moves ${mover.name} on the map`);

  // A raid frame selects its player; the selection card names them.
  const cell = await page.$('[data-part="raid-frames"] .cell');
  const cellName = await cell.getAttribute('aria-label');
  await cell.click();
  await page.waitForSelector('[data-part="selection-card"]', WAIT);
  const cardName = (await page.textContent('[data-part="selection-card"] b')).trim();
  check(cellName.startsWith(cardName), `a raid frame (${cellName}) selects its player: the card names ${cardName}`);
  await page.screenshot({ path: join(outDir, 'ui-replay-selected.png') });
  await page.click('[data-part="map-controls"] [data-action="settings"]');
  await page.waitForSelector('[data-part="replay-settings"]', WAIT);
  await page.screenshot({ path: join(outDir, 'ui-replay-settings.png') });

  // The run detail's own replay stage over its video.
  await main.click('[data-part="run-detail"] [data-stage="replay"]');
  await main.waitForSelector('[data-part="run-detail"] [data-part="replay-canvas"] canvas', WAIT);
  await main.waitForSelector('[data-part="run-detail"] [data-part="raid-frames"]', WAIT);
  check(true, 'the run detail shows the replay as its stage');
  await main.screenshot({ path: join(outDir, 'ui-replay-stage.png') });
  // The stage choice is kept: a restart of the window opens the pull on the replay again.
  check((await main.evaluate(() => localStorage.getItem('ui.stage'))) === 'replay', 'the stage choice is stored');
  await main.reload();
  await main.waitForSelector(`[data-part="run-detail"][data-id="${ID}"] [data-stage="replay"][aria-pressed="true"]`, WAIT);
  await main.waitForSelector('[data-part="run-detail"] [data-part="replay-canvas"] canvas', WAIT);
  check(true, 'after a restart the pull opens on the replay stage again');
  check(await main.isVisible('[data-part="stage-switch"] [data-stage="replay"] [data-wip]'),
    'the replay stage carries its work-in-progress mark');

  // Back on the video, the more menu puts the small replay map over it; it is not drawn interactively.
  await main.click('[data-part="run-detail"] [data-stage="video"]');
  await main.click('[data-part="run-detail"] [data-action="more"]');
  await main.click('[data-part="more-menu"] [data-action="replay-overlay"]');
  await main.waitForSelector('[data-part="run-detail"] [data-part="replay-overlay"] [data-part="replay-canvas"].compact canvas', WAIT);
  const stored = await main.evaluate(() => localStorage.getItem('ui.replayOverlay'));
  check(stored === '1', `the run detail shows the replay overlay over its video and keeps it on (${stored})`);
  const boxOf = (sel) => main.$eval(sel, (e) => e.getBoundingClientRect().toJSON());
  const ov = await boxOf('[data-part="replay-overlay"]');
  const st = await boxOf('[data-part="run-detail"] .stage');
  check(
    ov.right <= st.right + 1 && ov.top >= st.top && ov.left > st.left + st.width / 2,
    `the overlay sits inside the picture at its default place, top right (${Math.round(ov.left - st.left)}, ${Math.round(ov.top - st.top)})`,
  );
  await main.screenshot({ path: join(outDir, 'ui-replay-overlay.png') });
  await main.click('[data-part="replay-overlay"] [data-action="overlay-close"]');
  await main.waitForSelector('[data-part="replay-overlay"]', { state: 'detached', ...WAIT });

  // The replay window keeps its bounds when it is moved: a page learns of that only by its position changing.
  await page.evaluate(() => Object.defineProperty(window, 'screenX', { value: 321, configurable: true }));
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('replay.window.bounds') ?? '{}').x === 321, null, WAIT);
  const bounds = await page.evaluate(() => JSON.parse(localStorage.getItem('replay.window.bounds')));
  check(bounds.width === 1920 && bounds.height === 1080, `a moved replay window stores its bounds (${JSON.stringify(bounds)})`);

  // A generated moment with one mechanic of each kind at known spots: the
  // shapes are painted where they lie, in their pass or fail colour, with their
  // texts, and labels that ask for the same spot do not cover each other.
  const shapes = await context.newPage();
  watchPage(shapes, 'replay-shapes', problems, [{ test: realtimeUnreachable }]);
  await shapes.goto(`${base}/e2e/harness.html?page=replay-shapes`);
  await shapes.waitForFunction(() => document.querySelector('[data-part="replay-canvas"] canvas')?.dataset.labels, null, WAIT);
  await shapes.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const world = await shapes.evaluate(() => {
    const c = document.querySelector('[data-part="replay-canvas"] canvas');
    return { view: JSON.parse(c.dataset.view), labels: JSON.parse(c.dataset.labels) };
  });
  // World yards of the generated map (±50 yards on a 1000-pixel image) to the canvas.
  const screenOf = (x, y) => [((50 - y) / 100) * 1000 * world.view.s + world.view.ox, ((50 - x) / 100) * 1000 * world.view.s + world.view.oy];
  const shapePixel = (x, y) =>
    shapes.evaluate(
      ([sx, sy]) => {
        const c = document.querySelector('[data-part="replay-canvas"] canvas');
        const dpr = c.width / c.clientWidth;
        return [...c.getContext('2d').getImageData(Math.round(sx * dpr), Math.round(sy * dpr), 1, 1).data].slice(0, 3);
      },
      screenOf(x, y),
    );
  const bg = hex('#0B0E10');
  const plain = (p) => p.every((v, i) => Math.abs(v - bg[i]) <= 6);
  const tints = [
    ['inside the cone ahead of the boss: magenta', [12, 0], ([r, g, b]) => r - g >= 12 && b - g >= 12],
    ['behind the boss, outside the cone: background', [-12, 0], plain],
    ['inside the rectangle ahead of the add: blue', [0, -15], ([r, g, b]) => b - r >= 15 && b - g >= 10],
    ['beside the rectangle: background', [5, -15], plain],
    ['a rectangle of unknown side, faintly on one side', [5, 41], ([r, g, b]) => b - r >= 8 && b - r < 30],
    ['and faintly on the other', [5, 29], ([r, g, b]) => b - r >= 8 && b - r < 30],
    ['and not between them', [5, 35], plain],
    ['inside the circle whose rule holds: the good tone', [-20, 18.5], ([r, g]) => g - r >= 10],
    ['inside the circle whose rule fails: red', [20, 18.5], ([r, g, b]) => r - g >= 8 && r - b >= 6],
    ['inside the soak: its own colour', [20, -11.5], ([r, g, b]) => r - b >= 8 && g - b >= 5],
    // the wave left its spot a second ago at 5 yards a second: its picture is 5 yards out on every ray
    ["a star's wave front: its magenta picture", [-25, 30], ([r, g, b]) => r - g >= 60 && b - g >= 60],
    ['and on the opposite ray', [-35, 30], ([r, g, b]) => r - g >= 60 && b - g >= 60],
    ['the spot it left: background', [-30, 30], plain],
  ];
  for (const [what, [x, y], test] of tints) {
    const got = await shapePixel(x, y);
    check(test(got), `${what} (${got})`);
  }
  // The mark: a dashed ring just outside the marked player's disc.
  const [mx, my] = screenOf(-20, -15);
  const ringHits = await shapes.evaluate(
    ({ mx, my, r }) => {
      const c = document.querySelector('[data-part="replay-canvas"] canvas');
      const dpr = c.width / c.clientWidth;
      const g = c.getContext('2d');
      let n = 0;
      for (let k = 0; k < 48; k++) {
        const a = (k / 48) * Math.PI * 2;
        const [pr, pg, pb] = g.getImageData(Math.round((mx + Math.cos(a) * (r + 6)) * dpr), Math.round((my + Math.sin(a) * (r + 6)) * dpr), 1, 1).data;
        if (pr > 150 && pg > 150 && pb < 110) n++;
      }
      return n;
    },
    { mx, my, r: world.view.r },
  );
  check(ringHits >= 8 && ringHits < 48, `the marked player wears a dashed yellow ring (${ringHits} of 48 points)`);
  const texts = world.labels.map((l) => l.text);
  check(texts.includes('players 1/3'), `the failing circle says who is missing: ${texts.filter((x) => x.includes('/'))}`);
  check(texts.includes('2 in soak'), `the soak counts the two players in it: ${texts.filter((x) => x.includes('soak'))}`);
  const values = world.labels.filter((l) => /^\d+ %$/.test(l.text)).map((l) => l.text);
  check(values.includes('100 %') && values.includes('50 %'), `the enemies' health and the boss's half shield are labels of the layout (${values.join(', ')})`);
  const crowd = world.labels.filter((l) => ['Alpha', 'Beta', 'Gamma', 'Delta'].includes(l.text));
  const overlap = (a, b) => a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
  const clashes = world.labels.flatMap((a, i) => world.labels.slice(i + 1).filter((b) => overlap(a, b)).map((b) => `${a.text}/${b.text}`));
  check(crowd.length === 4 && clashes.length === 0, `four labels asking for one spot are all placed apart (${crowd.length}; overlaps: ${clashes.join(', ') || 'none'})`);
  const kickStates = await shapes.$$eval('[data-part="kick-table"] tbody tr', (rows) => rows.map((r) => r.dataset.state));
  const kickedBy = await shapes.textContent('[data-part="kick-table"] tr[data-state="interrupted"] td:last-child');
  check(
    kickStates.join() === 'casting,completed,interrupted' && kickedBy.trim() === 'Ayla',
    `the boss's card lists its casts newest first, the first interrupted by Ayla (${kickStates}; ${kickedBy.trim()})`,
  );
  const rows = await shapes.$$eval('[data-part="unit-mechanics"] li', (li) => li.map((l) => l.dataset.mech));
  check(rows.includes('Breath') && rows.includes('Meteor'), `the boss's card lists the mechanics it casts (${rows})`);
  await shapes.screenshot({ path: join(outDir, 'ui-replay-shapes.png') });
  for (const v of await shapes.evaluate(() => window.__csp)) problems.push(`replay-shapes policy: ${v}`);

  // Playing a generated 20-player pull with mechanics at 1920×1080: the canvas's draw time per frame.
  const bench = await context.newPage();
  watchPage(bench, 'replay-bench', problems, [{ test: realtimeUnreachable }]);
  await bench.addInitScript(() => {
    window.__frames = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) if (e.name === 'replay-frame') window.__frames.push(e.duration);
    }).observe({ entryTypes: ['measure'] });
  });
  await bench.goto(`${base}/e2e/harness.html?page=replay-bench`);
  await bench.waitForFunction(() => window.__frames.length >= 600, null, { timeout: 120_000 });
  const frames = await bench.evaluate(() => window.__frames.slice().sort((x, y) => x - y));
  const p = (q) => frames[Math.min(frames.length - 1, Math.floor(frames.length * q))];
  console.log(
    `bench - replay canvas frame time, 20 players, boss, 4 adds, mechanics, 1920×1080, ${frames.length} frames: ` +
      `p50 ${p(0.5).toFixed(2)} ms, p95 ${p(0.95).toFixed(2)} ms (goal < 8 ms), worst ${frames.at(-1).toFixed(2)} ms`,
  );
  await bench.screenshot({ path: join(outDir, 'ui-replay-bench.png') });
  for (const v of await bench.evaluate(() => window.__csp)) problems.push(`replay-bench policy: ${v}`);
  for (const v of await page.evaluate(() => window.__csp)) problems.push(`replay policy: ${v}`);
  check(problems.length === 0, `no console error or policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
} finally {
  await browser?.close();
  await stopProcess(child);
  rmSync(work, { recursive: true, force: true });
}
