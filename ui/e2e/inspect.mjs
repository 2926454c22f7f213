// End-to-end check of the player inspection, the drawing tool and the cast
// stream in the running application against the real back end:
//   node e2e/inspect.mjs <dusklanterns binary> <dlctl binary> <output folder>
// A real combat log, framed as one raid pull, is replayed by dlctl through the
// orchestrator into the library (roster, slice and all); its video is a test
// picture. The inspection window shows the item levels, enchants and talents
// of the log's combatant record as dlctl's post-processing reads them (the
// gear, missing from the stored roster, read again from the slice); a
// stroke drawn on a paused frame is saved as a PNG of the video's size whose
// pixels along the stroke differ from the frame's; without a file dialog the
// screenshot and the video export take a typed path, offered in the
// recordings folder, and write their files there; the cast stream follows
// the video through the player's casts as dlctl lists them. English, then
// German; screenshots; no console error, failed request or policy violation.
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { WAIT, check, msg, realtimeUnreachable, startBackEnd, stopProcess, uiDir, watchPage, requireRealLogs } from './backend.mjs';

const [binary, dlctl, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl) {
  console.error('usage: node e2e/inspect.mjs <dusklanterns binary> <dlctl binary> [output folder]');
  process.exit(2);
}
const source = join(requireRealLogs(['torghast-20201223-001_Partial.txt.gz']), 'torghast-20201223-001_Partial.txt.gz');
mkdirSync(outDir, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'dl-ui-inspect-'));
const appData = join(work, 'appdata');
const dataDir = join(appData, 'DuskLanterns');
const logDir = join(work, 'World of Warcraft', '_retail_', 'Logs');
const bin = join(work, 'bin');
const saved = join(work, 'saved');
const uiDist = join(work, 'ui');
// The recordings folder lies outside the data folder, as the settings demand.
const recordings = join(work, 'recordings');
for (const d of [dataDir, logDir, bin, saved, recordings]) mkdirSync(d, { recursive: true });
writeFileSync(join(dataDir, 'config.toml'), `recordings_dir = ${JSON.stringify(recordings)}\n`);
const env = { APPDATA: appData, NO_COLOR: '1' };
const run = (program, args, opts = {}) => execFileSync(program, args, { env: { ...process.env, ...env }, encoding: 'utf8', maxBuffer: 1 << 28, timeout: 300_000, ...opts });
const sql = (query) => run('sqlite3', ['-cmd', '.timeout 60000', '-json', join(dataDir, 'library.db'), query]);

// ---- the pull -------------------------------------------------------------------------
// The log's header, then 3000 lines from the first combatant record that lists
// the player's talents, framed by an encounter start and end as a raid pull.
const lines = gunzipSync(readFileSync(source)).toString('utf8').split('\n').filter(Boolean);
const stamp = (l) => l.split('  ')[0];
const from = lines.findIndex((l) => l.includes('  COMBATANT_INFO,') && /,\[\d+,\d+,\[\(/.test(l));
check(from > 0, `the log has a combatant record with talents (line ${from + 1})`);
const body = lines.slice(from, from + 3000);
const framed = [...lines.slice(0, 3), `${stamp(body[0])}  ENCOUNTER_START,9999,"Torghast",16,5,2453`, ...body, `${stamp(body.at(-1))}  ENCOUNTER_END,9999,"Torghast",16,5,1,60000`];
const log = join(logDir, 'WoWCombatLog-122220_225000.txt');
writeFileSync(log, `${framed.join('\n')}\n`);
run(dlctl, ['replay-log', log, '--data-dir', dataDir]);
const [row] = JSON.parse(sql('SELECT id, file_path, lead_in_ms, title FROM recordings'));
check(row?.file_path, `dlctl replays the pull into the library (${row?.title}, lead-in ${row?.lead_in_ms} ms)`);
const video = row.file_path.startsWith('/') ? row.file_path : join(dataDir, '..', row.file_path);
const leadIn = (row.lead_in_ms ?? 0) / 1000;
// The recording: a moving test picture of 40 s in place of the placeholder.
const VW = 960;
const VH = 540;
run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=s=${VW}x${VH}:r=10`, '-t', '40', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '10', '-movflags', '+faststart', `${video}.tmp.mp4`]);
run('mv', [`${video}.tmp.mp4`, video]);
run(dlctl, ['analysis', 'convert', video]);
// What dlctl reads from the same slice: the roster and the casts.
const records = JSON.parse(run(dlctl, ['postprocess', `${video}.clog.gz`]));
const member = records.roster[0];
check(member && member.gear.length > 5 && member.talents.length > 0, `dlctl reads ${member.name}'s ${member.gear.length} items and ${member.talents.length} talents`);
const casts = JSON.parse(run(dlctl, ['analysis', 'casts', video])).filter((c) => c.source === member.name && !c.pet).sort((a, b) => a.ms - b.ms);
const inVideo = casts.filter((c) => c.ms / 1000 + leadIn < 39);
check(inVideo.length >= 5, `dlctl lists ${inVideo.length} of ${member.name}'s casts inside the video`);

// The game data a former session left in the cache: item and enchant names
// and a talent tree of the player's specialisation holding the log's talents
// (and one talent not learned).
const itemName = (id) => `Item ${id}`;
const enchantName = (id) => `Enchant ${id}`;
const tree = {
  hash: '00112233445566778899aabbccddeeff',
  nodes: [
    ...member.talents.map(([node, entry], i) => ({ id: node, x: 1200 + (i % 4) * 900, y: 1500 + Math.floor(i / 4) * 900, type: 0, entries: [{ id: entry, spellId: 133, maxRanks: 1 }] })),
    { id: 1, x: 1200, y: 4200, type: 0, entries: [{ id: 2, spellId: 133, maxRanks: 2 }] },
  ],
};
const names = {
  items: Object.fromEntries(member.gear.map((g) => [g.item_id, [itemName(g.item_id)]])),
  enchants: Object.fromEntries(member.gear.filter((g) => g.enchant).map((g) => [g.enchant, enchantName(g.enchant)])),
};
const ENCHANTABLE = [1, 3, 5, 7, 8, 11, 12, 16];
// The game's average item level of the log's gear: no shirt, tabard or ranged, a lone main hand twice.
const counted = member.gear.filter((g) => ![4, 18, 19].includes(g.slot) && g.ilvl > 1);
if (counted.some((g) => g.slot === 16) && !counted.some((g) => g.slot === 17)) counted.push(counted.find((g) => g.slot === 16));
const averageIlvl = Math.round(counted.reduce((s, g) => s + g.ilvl, 0) / counted.length);

// A roster stored without the player's gear (as an older version wrote it):
// the inspection window has it read again from the slice.
sql(`UPDATE recordings SET roster_json = json_set(roster_json, '$[0].gear', json('[]')) WHERE id = '${row.id}'`);
const storedGear = () => JSON.parse(JSON.parse(sql(`SELECT roster_json FROM recordings WHERE id = '${row.id}'`))[0].roster_json)[0].gear;
check(storedGear().length === 0, 'the library holds the roster without gear');

// The save dialog: a stand-in for zenity that notes its arguments and answers
// with one path; while the marker file exists it fails, as on a system
// without a file dialog.
const shotPath = join(saved, 'shot.png');
const noDialog = join(work, 'no-dialog');
writeFileSync(join(bin, 'zenity'), `#!/bin/sh\n[ -e ${JSON.stringify(noDialog)} ] && exit 2\nprintf '%s\\n' "$@" > ${JSON.stringify(join(saved, 'dialog.txt'))}\nprintf '%s\\n' ${JSON.stringify(shotPath)}\n`);
chmodSync(join(bin, 'zenity'), 0o755);
// The character picture the service would render.
const renderPng = join(work, 'render.png');
run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=0x3f5a7a:s=200x400', '-frames:v', '1', renderPng]);

// ---- the page -----------------------------------------------------------------------------
await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });
// No session bus and no portal: the save dialog is the zenity stand-in, which wants a display.
const backEnd = startBackEnd(binary, { ...env, DL_UI_DIR: uiDist, PATH: `${bin}:${process.env.PATH}`, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', DISPLAY: ':e2e' });
const problems = [];
let browser;
const text = async (page, selector) => ((await page.textContent(selector)) ?? '').trim();
async function shot(page, name) {
  const path = join(outDir, `ui-inspect-${name}.png`);
  await page.screenshot({ path });
  console.log(`screenshot - ${path}`);
}
// The RGB bytes of a PNG file, read by ffmpeg, and its size by ffprobe.
function pngPixels(path) {
  const [w, h] = run('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=codec_name,width,height', '-of', 'csv=p=0', path]).trim().split(',').slice(1).map(Number);
  const rgb = execFileSync('ffmpeg', ['-v', 'error', '-i', path, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 26 });
  return { w, h, at: (x, y) => [...rgb.subarray((y * w + x) * 3, (y * w + x) * 3 + 3)] };
}
// Decodes the header of a talent import string: version and spec id.
function importHeader(s) {
  const A = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const bits = [...s].flatMap((c) => [0, 1, 2, 3, 4, 5].map((k) => (A.indexOf(c) >> k) & 1));
  const read = (at, n) => bits.slice(at, at + n).reduce((v, b, k) => v + b * 2 ** k, 0);
  return { version: read(0, 8), spec: read(8, 16) };
}

try {
  const url = await backEnd.url;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1600, height: 1000 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem('ui.onboarded', '1');
  });
  const renders = [];
  await context.route('**/renders/**', (route) => {
    renders.push(route.request().url());
    return route.fulfill({ status: 200, contentType: 'image/png', body: readFileSync(renderPng) });
  });
  const page = await context.newPage();
  watchPage(page, 'main', problems, [realtimeUnreachable]);
  await page.goto(url);
  await page.waitForSelector('.shell', WAIT);
  // Seed the game-data cache the way an earlier session leaves it, then load again.
  await page.evaluate(
    async ({ tree, names, spec }) => {
      const db = await new Promise((res, rej) => {
        const r = indexedDB.open('vr-gamedata', 1);
        r.onupgradeneeded = () => r.result.createObjectStore('kv');
        r.onsuccess = () => res(r.result);
        r.onerror = () => rej(r.error);
      });
      const tx = db.transaction('kv', 'readwrite');
      tx.objectStore('kv').put({ [spec]: tree }, 'talent_trees');
      for (const lang of ['en', 'de']) tx.objectStore('kv').put(names, `inspect_names:${lang}`);
      await new Promise((res, rej) => {
        tx.oncomplete = res;
        tx.onerror = () => rej(tx.error);
      });
      db.close();
    },
    { tree, names, spec: member.spec_id },
  );
  await page.reload();
  const detail = `[data-part="run-detail"][data-id="${row.id}"]`;
  await page.waitForSelector(`${detail} video`, WAIT);
  await page.waitForFunction((sel) => document.querySelector(sel)?.readyState >= 2, `${detail} video`, WAIT);

  const waitToast = (want) =>
    page
      .waitForFunction((w) => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes(w)), want, WAIT)
      .catch(async () => check(false, `the page says "${want}" (it says ${JSON.stringify(await page.$$eval('.toast', (l) => l.map((x) => x.textContent.trim())))})`));
  const seekVideo = async (secs) => {
    await page.evaluate(({ sel, secs }) => {
      const v = document.querySelector(sel);
      v.pause();
      v.currentTime = secs;
    }, { sel: `${detail} video`, secs });
    await page.waitForFunction(({ sel, secs }) => {
      const v = document.querySelector(sel);
      return !v.seeking && Math.abs(v.currentTime - secs) < 0.01 && v.readyState >= 2;
    }, { sel: `${detail} video`, secs }, WAIT);
  };

  for (const lang of ['en', 'de']) {
    if (lang === 'de') {
      await page.click('[data-nav="settings"]');
      await page.waitForSelector('[data-view="settings"]', WAIT);
      await page.click('[data-nav-section="general"]');
      await page.click('[data-field="language"] .select');
      await page.click('.select-list li:text-is("Deutsch")');
      await page.click('[data-action="save"]');
      await page.waitForFunction(() => document.documentElement.lang === 'de', null, WAIT);
      await page.click('[data-category="all"]');
      await page.waitForSelector(`${detail} video`, WAIT);
    }

    // ---- the roster and the inspection window ---------------------------------------------
    const row0 = `${detail} [data-part="roster"] [data-row="member"][data-name="${member.name}"]`;
    await page.click(`${detail} [data-tab="roster"]`);
    await page.waitForSelector(row0, WAIT);
    check((await text(page, `${row0} [data-part="ilvl"]`)) === String(averageIlvl), `${lang}: the roster shows ${member.name} at item level ${averageIlvl}`);
    await page.click(`${row0} [data-action="inspect"]`);
    const modal = '[data-part="inspect"]';
    await page.waitForSelector(`${modal} [data-part="inspect-gear"] [data-part="gear-row"]`, WAIT);
    check((await text(page, `${modal} [data-part="inspect-ilvl"]`)) === msg(lang, 'inspect.ilvl', { n: averageIlvl }), `${lang}: the window's head reads the average item level`);
    const rows = await page.$$eval(`${modal} [data-part="gear-row"]`, (list) =>
      list.map((r) => ({
        slot: Number(r.dataset.slot),
        item: Number(r.dataset.item),
        name: r.querySelector('[data-part="item-name"]').textContent.trim(),
        ilvl: Number(r.querySelector('[data-part="item-level"]').textContent),
        enchant: r.querySelector('[data-part="enchant"]')?.textContent.trim() ?? null,
        enchantId: Number(r.querySelector('[data-part="enchant"]')?.dataset.enchant ?? 0),
        missing: r.querySelector('[data-part="missing-enchant"]')?.textContent.trim() ?? null,
      })),
    );
    const bySlot = new Map(rows.map((r) => [r.slot, r]));
    const gearWrong = member.gear.filter((g) => {
      const r = bySlot.get(g.slot);
      if (!r || r.item !== g.item_id || r.ilvl !== g.ilvl || r.name !== itemName(g.item_id)) return true;
      if (g.enchant) return r.enchantId !== g.enchant || r.enchant !== enchantName(g.enchant);
      return ENCHANTABLE.includes(g.slot) ? r.missing !== msg(lang, 'inspect.missingEnchant') : r.missing !== null;
    });
    if (lang === 'en') check(storedGear().length === member.gear.length, `en: the missing gear was read again from the slice into the library (${storedGear().length} items)`);
    check(rows.length === member.gear.length && gearWrong.length === 0,
      `${lang}: every one of the ${member.gear.length} items shows its item level and enchant (or the missing-enchant note) as dlctl reads them${gearWrong.length ? ` — wrong: ${JSON.stringify(gearWrong)}` : ''}`);
    await page.waitForSelector(`${modal} [data-part="render"]`, WAIT);
    check(renders.length > 0 && renders[0].endsWith(`/renders/eu/${member.realm.toLowerCase()}/${member.name.toLowerCase()}.webp`), `${lang}: the character picture comes from the service's renders (${renders[0]})`);
    await shot(page, `gear-${lang}`);

    await page.click(`${modal} [data-inspect-tab="talents"]`);
    await page.waitForSelector(`${modal} [data-part="talent-node"]`, WAIT);
    const nodes = await page.$$eval(`${modal} [data-part="talent-node"]`, (list) => list.map((n) => [Number(n.dataset.node), Number(n.dataset.rank), n.dataset.learned]));
    const learned = nodes.filter((n) => n[2] === '1').map(([id, rank]) => [id, rank]).sort((a, b) => a[0] - b[0]);
    const want = member.talents.map(([node, , rank]) => [node, rank]).sort((a, b) => a[0] - b[0]);
    check(JSON.stringify(learned) === JSON.stringify(want) && nodes.some((n) => n[0] === 1 && n[2] === '0'),
      `${lang}: the talent tree marks exactly the log's ${want.length} talents as learned with their ranks`);
    await page.click(`${modal} [data-action="copy-talent-string"]`);
    await page.waitForSelector(`${modal} [data-action="copy-talent-string"] .ok`, WAIT);
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const head = importHeader(copied);
    check(head.version === 2 && head.spec === member.spec_id, `${lang}: the copied talent string is of version 2 for spec ${member.spec_id} (${copied.slice(0, 24)}…)`);
    await shot(page, `talents-${lang}`);
    await page.click(`${modal} [data-inspect-tab="stats"]`);
    await page.waitForSelector(`${modal} [data-part="stats-block"] .buffs, ${modal} [data-part="buffs-missing"]`, WAIT);
    check((await page.$(`${modal} [data-part="stats-block"] .buffs`)) !== null, `${lang}: with the package built the stats list the buffs at the pull`);
    await shot(page, `stats-${lang}`);
    await page.click(`${modal} [data-action="close-inspect"]`);
    await page.waitForSelector(modal, { state: 'detached', ...WAIT });

    // The member menu: the name with its realm, inspection, the talent string and three profile links.
    await page.click(row0, { button: 'right' });
    await page.waitForSelector('[data-part="member-menu"]', WAIT);
    const links = await page.$$eval('[data-part="member-menu"] [data-link]', (l) => l.map((b) => b.textContent.trim()));
    check((await text(page, '[data-part="member-menu"] b')) === `${member.name}-${member.realm}` && links.join() === 'Raider.io,Armory,WarcraftLogs',
      `${lang}: the member menu names ${member.name}-${member.realm} and links ${links}`);
    await shot(page, `menu-${lang}`);
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);

    // ---- drawing on a paused frame, saved as a screenshot --------------------------------------
    const at = 12.3;
    await seekVideo(at);
    await page.click(`${detail} [data-action="annotate"]`);
    await page.waitForSelector(`${detail} [data-part="annotator-bar"]`, WAIT);
    await page.click(`${detail} [data-part="annotator-bar"] [data-color="#00D47A"]`);
    await page.click(`${detail} [data-part="annotator-bar"] [data-width="0.015"]`);
    const box = await page.$eval(`${detail} [data-part="annotator-canvas"]`, (c) => c.getBoundingClientRect().toJSON());
    const stroke = Array.from({ length: 9 }, (_, i) => [box.x + box.width * (0.3 + i * 0.04), box.y + box.height * 0.45]);
    await page.mouse.move(...stroke[0]);
    await page.mouse.down();
    for (const p of stroke.slice(1)) await page.mouse.move(...p, { steps: 3 });
    await page.mouse.up();
    check(await page.$eval(`${detail} video`, (v) => v.paused), `${lang}: opening the drawing pauses the video`);
    // The frame as the page decodes it, at the points of the stroke and off it, in the video's pixels.
    const frame = await page.evaluate(
      ({ sel, points }) => {
        const v = document.querySelector(sel);
        const c = document.createElement('canvas');
        c.width = v.videoWidth;
        c.height = v.videoHeight;
        const g = c.getContext('2d');
        g.drawImage(v, 0, 0);
        const r = v.getBoundingClientRect();
        const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
        const ox = r.left + (r.width - v.videoWidth * scale) / 2;
        const oy = r.top + (r.height - v.videoHeight * scale) / 2;
        return points.map(([x, y]) => {
          const px = Math.round((x - ox) / scale);
          const py = Math.round((y - oy) / scale);
          return { px, py, rgb: [...g.getImageData(px, py, 1, 1).data].slice(0, 3) };
        });
      },
      { sel: `${detail} video`, points: [...stroke.slice(1, -1), [box.x + box.width * 0.5, box.y + box.height * 0.8]] },
    );
    await page.click(`${detail} [data-action="screenshot"]`);
    await waitToast(msg(lang, 'annotator.shotSaved', { path: shotPath }));
    const png = pngPixels(shotPath);
    check(png.w === VW && png.h === VH, `${lang}: the screenshot is a PNG of the video's own size (${png.w}×${png.h})`);
    const onStroke = frame.slice(0, -1);
    const differs = onStroke.filter(({ px, py, rgb }) => {
      const got = png.at(px, py);
      return got.some((v, i) => Math.abs(v - rgb[i]) > 40) && Math.abs(got[0] - 0) < 60 && Math.abs(got[1] - 212) < 60 && Math.abs(got[2] - 122) < 60;
    });
    check(differs.length === onStroke.length, `${lang}: along the stroke every pixel is the pen's colour and differs from the frame (${differs.length}/${onStroke.length})`);
    const off = frame.at(-1);
    const offGot = png.at(off.px, off.py);
    check(offGot.every((v, i) => Math.abs(v - off.rgb[i]) <= 24), `${lang}: off the stroke the picture is the paused frame (${offGot} vs ${off.rgb})`);
    const dialog = readFileSync(join(saved, 'dialog.txt'), 'utf8');
    check(dialog.includes(`--filename=${row.title} 0-12.png`) && dialog.includes(`--title=${msg(lang, 'dialogs.screenshot')}`),
      `${lang}: the save dialog suggests "${row.title} 0-12.png" under its title in the page's language`);
    rmSync(shotPath, { force: true });
    await shot(page, `drawing-${lang}`);

    // ---- no file dialog: the path is typed, starting in the recordings folder ------------------
    writeFileSync(noDialog, '');
    const typedForm = `${detail} [data-part="typed-save"]`;
    await page.click(`${detail} [data-action="screenshot"]`);
    await page.waitForSelector(typedForm, WAIT);
    const shotName = `${row.title.replace(/[\\/:*?"<>|]/g, '').trim()} 0-12.png`;
    const shotDefault = join(recordings, shotName);
    check((await page.inputValue(`${typedForm} input`)) === shotDefault, `${lang}: without a dialog the screenshot offers ${shotDefault}`);
    check((await text(page, `${typedForm} > .hint`)) === msg(lang, 'dialogs.noDialogFile') && (await text(page, `${typedForm} label .hint`)) === msg(lang, 'dialogs.typedFile'),
      `${lang}: the form says "${msg(lang, 'dialogs.noDialogFile')}" and asks for "${msg(lang, 'dialogs.typedFile')}"`);
    // Refused paths name their reason in the page's language: a relative one, an existing
    // picture, the video (where the library keeps it now), a place in the data folder.
    const [{ file_path: videoNow }] = JSON.parse(sql(`SELECT file_path FROM recordings WHERE id = '${row.id}'`));
    const videoBytes = statSync(videoNow).size;
    const takenPng = join(recordings, 'taken.png');
    writeFileSync(takenPng, 'mine');
    const refusedPaths = [
      [shotName, 'onboarding.folder.not_absolute', {}],
      [takenPng, 'dialogs.fileExists', {}],
      [videoNow, 'dialogs.wrongExtension', { ext: '.png' }],
      [join(dataDir, 'shot.png'), 'onboarding.folder.inside_data', {}],
    ];
    for (const [typedPath, key, args] of refusedPaths) {
      await page.fill(`${typedForm} input`, typedPath);
      await page.click(`${typedForm} [data-action="typed-save"]`);
      await page.waitForFunction(
        ({ sel, want }) => document.querySelector(sel)?.textContent.trim() === want,
        { sel: `${typedForm} [data-part="typed-save-error"]`, want: msg(lang, key, args) },
        WAIT,
      ).catch(async () => (await shot(page, `typed-refused-${lang}`), check(false, `${lang}: ${typedPath} is refused with "${msg(lang, key, args)}" (the page says ${JSON.stringify(await page.textContent(`${typedForm} [data-part="typed-save-error"]`, { timeout: 1000 }).catch(() => null))})`)));
      console.log(`ok - ${lang}: ${typedPath} is refused with "${msg(lang, key, args)}"`);
    }
    check(
      !existsSync(join(recordings, shotName)) && statSync(videoNow).size === videoBytes && readFileSync(takenPng, 'utf8') === 'mine' && !existsSync(join(dataDir, 'shot.png')),
      `${lang}: no refused path was written`,
    );
    rmSync(takenPng, { force: true });
    await page.fill(`${typedForm} input`, shotDefault);
    await page.click(`${typedForm} [data-action="typed-save"]`);
    await waitToast(msg(lang, 'annotator.shotSaved', { path: shotDefault }));
    await page.waitForSelector(typedForm, { state: 'detached', ...WAIT });
    const typedPng = pngPixels(shotDefault);
    check(typedPng.w === VW && typedPng.h === VH, `${lang}: the typed screenshot is a PNG of the video's size (${typedPng.w}×${typedPng.h})`);
    rmSync(shotDefault, { force: true });
    await page.click(`${detail} [data-part="annotator-bar"] [data-action="clear"]`);
    await page.click(`${detail} [data-part="annotator-bar"] [data-action="close-annotator"]`);

    // Export video, likewise: the default name in the recordings folder, a path typed elsewhere.
    await page.click(`${detail} [data-action="more"]`);
    await page.click('[data-part="more-menu"] [data-action="export"]');
    const exportDialog = '.clip-edit';
    await page.waitForSelector(exportDialog, WAIT);
    await page.click(`${exportDialog} [data-action="export"]`);
    const exportForm = `${exportDialog} [data-part="typed-save"]`;
    await page.waitForSelector(exportForm, WAIT);
    const exportDefault = join(recordings, `${row.title.replace(/[\\/:*?"<>|]/g, '_')}.mp4`);
    check((await page.inputValue(`${exportForm} input`)) === exportDefault, `${lang}: without a dialog the export offers ${exportDefault}`);
    const saveLook = await page.$eval(`${exportForm} [data-action="typed-save"]`, (b) => getComputedStyle(b).backgroundColor);
    check(saveLook === 'rgb(0, 184, 148)', `${lang}: "${msg(lang, 'dialogs.saveTyped')}" is drawn as the primary button (${saveLook})`);
    const exported = join(saved, `export-${lang}.mp4`);
    await page.fill(`${exportForm} input`, exported);
    await shot(page, `typed-export-${lang}`);
    await page.click(`${exportForm} [data-action="typed-save"]`);
    await waitToast(msg(lang, 'runDetail.exportDone', { path: exported }));
    await page.waitForSelector(exportDialog, { state: 'detached', ...WAIT });
    const exportedSecs = Number(run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', exported]).trim());
    check(exportedSecs > 1, `${lang}: ffprobe reads the exported video at the typed path (${exportedSecs.toFixed(1)} s)`);
    rmSync(noDialog, { force: true });

    // ---- the cast stream ------------------------------------------------------------------------
    if (!(await page.$(`${detail} [data-part="cast-strip"]`))) {
      await page.click(`${detail} [data-action="more"]`);
      await page.click('[data-part="more-menu"] [data-action="cast-stream"]');
    }
    await page.waitForSelector(`${detail} [data-part="cast-strip"][data-player="${member.name}"]`, WAIT);
    for (const c of inVideo) {
      const t = c.ms / 1000 + leadIn + 0.05;
      await seekVideo(t);
      const wantMs = casts.filter((x) => x.ms <= (t - leadIn) * 1000).slice(-18).reverse().map((x) => x.ms);
      await page.waitForFunction(
        ({ sel, first }) => Number(document.querySelector(sel)?.dataset.ms) === first,
        { sel: `${detail} [data-part="cast-strip"] .row li`, first: c.ms },
        WAIT,
      );
      const shown = await page.$$eval(`${detail} [data-part="cast-strip"] .row li`, (l) => l.map((x) => ({ ms: Number(x.dataset.ms), title: x.title, age: x.querySelector('small').textContent.trim() })));
      check(JSON.stringify(shown.map((s) => s.ms)) === JSON.stringify(wantMs) && shown[0].age === msg(lang, 'casts.now'),
        `${lang}: at ${t.toFixed(2)} s the stream lists the ${wantMs.length} casts so far, newest first, the newest "${msg(lang, 'casts.now')}"`);
      if (c.success === false) check(shown[0].title.endsWith(` · ${msg(lang, 'casts.failed')}`), `${lang}: a failed cast says so (${shown[0].title})`);
    }
    await shot(page, `casts-${lang}`);
  }

  for (const v of await page.evaluate(() => window.__csp)) problems.push(`main policy: ${v}`);
  check(problems.length === 0, `no console error, failed request or policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
} finally {
  await browser?.close();
  await stopProcess(backEnd.child);
  rmSync(work, { recursive: true, force: true });
}
