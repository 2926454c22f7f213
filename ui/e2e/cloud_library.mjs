// End-to-end check of the one library of local and cloud recordings in
// Chromium against the real back end and the fake service program:
//   node e2e/cloud_library.mjs <dusklanterns binary> <fake_service_server binary> <output folder>
// Two members of a guild recorded the same boss pull: the signed-in user's
// pull list shows one row with both perspectives, and the switcher plays the
// other member's video from the address the service hands out, in step with
// the timeline, with that character on the plate in its class colour. A
// recording that is only in the cloud shows under "Cloud only" and its guild,
// not under "Not uploaded"; a hidden guild leaves "Everything". Checked rows
// are uploaded and downloaded; another member's perspective is saved where the
// save dialog says, and ffprobe reads both downloads. Deleting a cloud copy
// reaches the service and keeps the file; "both" removes both. A pasted shared
// link, a link handed over by a second start and the uploads page's "Open"
// select what they name. The log-report search opens the link the service
// gives; the hover card and the boss picker show the pulls. English, then
// German, each on a fresh library; screenshots of every state; no console
// error, failed request or policy violation.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { WAIT, check, invoke, msg, realtimeUnreachable, settled, startBackEnd, startFakeService, stopProcess, uiDir, watchPage } from './backend.mjs';

const [binary, fakeServiceProgram, outDir = '.'] = process.argv.slice(2);
if (!binary || !fakeServiceProgram) {
  console.error('usage: node e2e/cloud_library.mjs <dusklanterns binary> <fake_service_server binary> [output folder]');
  process.exit(2);
}
const work = mkdtempSync(join(tmpdir(), 'dl-ui-cloud-library-'));
const uiDist = join(work, 'ui');
const videos = join(work, 'videos');
mkdirSync(videos, { recursive: true });
mkdirSync(outDir, { recursive: true });

const json = (v) => JSON.stringify(v);
// The built-in encounter names of a language, which the interface shows without the service's tables.
const builtinName = (lang, id) => JSON.parse(readFileSync(join(uiDir, `src/gamedata/builtin/${lang}.json`), 'utf8')).encounters[String(id)];
const sql = (s) => `'${String(s).replaceAll("'", "''")}'`;
const probeSecs = (path) =>
  Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path], { encoding: 'utf8' }).trim());
// A real video of `secs` seconds in one colour (the fake storage serves it).
const plainVideo = (name, secs, color) => {
  const path = join(videos, name);
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', `color=c=${color}:s=320x180:r=30`, '-t', String(secs), '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-y', path]);
  return path;
};
const boVideo = plainVideo('bo.mp4', 20, '0x7a3d2a');
const ownVideo = plainVideo('own.mp4', 12, '0x2b3a55');
const T0 = Date.UTC(2026, 11, 14, 19, 30);
const iso = (ms) => new Date(ms).toISOString();

// ---- the fake service ----
const service = await startFakeService(fakeServiceProgram);
const route = (path, data, more = {}) => service.send({ op: 'route', path, body: json({ data }), ...more });
const requests = (method, path) => service.send({ op: 'requests', method, path });
const perms = (v) => ({ rename: v, delete: v, manage_members: v, change_roles: v, transfer: v, edit_upload_rules: v, edit_member_downloads: v, edit_logo: v, manage_invites: v, create_leader_invites: v, manage_billing: v, edit_cleanup_rules: v, manage_views: v });
const guild = (id, name, color) => ({
  id, name, slug: name.toLowerCase().replace(/ /g, '-'), logo_url: null, color, role: 'member', is_owner: false, can_delete_recordings: false, members_can_download: true,
  plan: { name: 'Guild', slug: 'guild', storage_gb: 50, retention_days: 90 }, storage: { used_bytes: 4_000_000_000, reserved_bytes: 0, limit_bytes: 50_000_000_000 }, permissions: perms(false), billing_url: null,
});
const lanterns = guild(12, 'Lanterns', '#d9a441');
const nightWatch = guild(13, 'Night Watch', '#5b8def');
const account = {
  id: 7, name: 'Ana', email: 'ana@example.test', role: 'user', plan: { name: 'Free', slug: 'free', storage_gb: 20, retention_days: 30 },
  storage: { used_bytes: 1_200_000_000, reserved_bytes: 0, limit_bytes: 20_000_000_000 }, guilds: [lanterns, nightWatch], guild_limit: { owned: 0, max: 3 },
  notices: [], entitlement: null, release_channel: 'stable',
};
const mine = { delete: true, lock: true, share: true, edit: true, clip: true, view_analysis: true };
const theirs = { delete: false, lock: false, share: false, edit: false, clip: false, view_analysis: true };
const cloudRec = (id, over) => ({
  id, user_id: 9, uploader_name: 'Bo', recorder_class: 'warrior', guild_id: 12, status: 'ready', content_type: 'raid', title: 'Plexus Sentinel',
  encounter_id: 3129, difficulty: 'heroic', result: 'wipe', lowest_hp_pct: 41, is_public: false, locked: false, size_bytes: statSync(boVideo).size,
  duration_ms: 10_000, started_at: iso(T0), created_at: iso(T0 + 600_000), updated_at: iso(T0 + 600_000), permissions: theirs, ...over,
});
// Bo's perspective of the user's pull p1: lead-in 3 s (in its detail), a death at pull second 8.
const boRec = cloudRec('c-bo', { pull_id: 'p1', uploader_name: 'Bo', recorder_class: 'rogue' });
const member = (name, cls, realm) => ({ name, class: cls, spec: 'dps', role: 'dps', realm, guid: `Player-1-${name}` });
const roster = [member('Ana', 'mage', 'Blackhand'), member('Bo', 'rogue', 'Blackhand')];
const boDetail = { ...boRec, meta: { lead_in_ms: 3000, roster, deaths: [{ name: 'Ana', time: 8 }] } };
const own = (id, over) => cloudRec(id, { user_id: 7, uploader_name: 'Ana', recorder_class: 'mage', permissions: mine, size_bytes: statSync(ownVideo).size, ...over });
const cloudOnly = own('c-only', { pull_id: 'p9', title: "Loom'ithar", encounter_id: 3131, started_at: iso(T0 - 7_200_000), client_recording_id: 'gone-1' });
const linkOnly = own('c-link', { pull_id: 'p8', title: 'Soulbinder Naazindhri', encounter_id: 3130, started_at: iso(T0 - 5_400_000), guild_id: null });
const ownCopies = ['l3', 'l4', 'l5'].map((l, i) => own(`c-own${i + 3}`, { pull_id: `p${i + 3}`, client_recording_id: l, started_at: iso(T0 - (i + 3) * 900_000), title: 'Plexus Sentinel' }));
// Another pull of Bo's in the same guild, which the user did not record.
const boOther = cloudRec('c-g12', { pull_id: 'p12', started_at: iso(T0 - 10_800_000), title: 'Forgeweaver Araz', encounter_id: 3132 });
const watchRec = cloudRec('c-w13', { guild_id: 13, pull_id: 'p13', uploader_name: 'Cy', recorder_class: 'priest', started_at: iso(T0 - 86_400_000), title: 'Forgeweaver Araz', encounter_id: 3132, result: 'kill' });
const listing = [boRec, boOther, cloudOnly, linkOnly, ...ownCopies, watchRec];

const noRelease = { status: 204, body: '' };
await service.send({ op: 'route', path: '/api/v1/releases/latest', ...noRelease });
await service.send({ op: 'route', path: '/api/v1/releases/latest', query: { channel: 'stable' }, ...noRelease });
await service.send({ op: 'route', path: '/recorder/version.json', ...noRelease });
await route('/api/v1/announcements', []);
await route('/api/v1/app-config', {});
await service.send({ op: 'route', method: 'POST', path: '/api/v1/auth/token', body: json({ data: { token: 'tok-library-31c7', token_id: 5, expires_at: '2027-06-01T00:00:00Z', user: account } }) });
await route('/api/v1/me', account);
for (const path of ['/broadcasting/auth', '/api/v1/broadcasting/auth']) await service.send({ op: 'route', method: 'POST', path, body: json({ auth: 'fake:signature' }) });
await service.send({ op: 'route', path: '/api/v1/recordings', body: json({ data: listing, meta: { next_cursor: null } }) });
await service.send({ op: 'route', path: '/api/v1/recordings', query: { uploader: 'me' }, body: json({ data: [cloudOnly, linkOnly, ...ownCopies], meta: { next_cursor: null } }) });
await service.send({ op: 'cloud_recording', id: 'c-bo', record: boDetail, file: boVideo });
// With its roster, so that it has log data: the side panel shows its tabs.
await service.send({ op: 'cloud_recording', id: 'c-only', record: { ...cloudOnly, meta: { lead_in_ms: 2000, roster: [member('Ana', 'mage', 'Blackhand')] } }, file: ownVideo });
await service.send({ op: 'cloud_recording', id: 'c-link', record: { ...linkOnly, meta: { lead_in_ms: 2000 } }, file: ownVideo });
for (const r of [...ownCopies, boOther, watchRec]) await service.send({ op: 'cloud_recording', id: r.id, record: r, file: ownVideo });
// The service knows the user's local pull l1 as pull p1.
await service.send({ op: 'route', method: 'POST', path: '/api/v1/pulls/match', body: json({ data: { matches: [{ local_id: 'l1', pull_id: 'p1', recording_ids: ['c-bo'] }] } }) });
const wclUrl = 'https://www.warcraftlogs.com/reports/Ab12Cd34#fight=7';
await route('/api/v1/wcl/fight-link', { url: wclUrl }, { method: 'POST' });
for (const g of [12, 13]) await route(`/api/v1/guilds/${g}/upload-rules`, { guild: null, member: null });
await service.send({ op: 'uploads', part_size: 1 << 20 });
await service.send({ op: 'slow_storage', pause_ms: 400 });
const deleted = (ids) => service.send({ op: 'route', method: 'DELETE', path: '/api/v1/recordings', body: json({ data: { deleted: ids, failed: [] } }) });
// Deleting one recording unlinks the rows; the encounter database answers nothing new.
await service.send({ op: 'route', path: '/api/v1/encounters', status: 304, body: '' });

process.env.VITE_DL_SERVICE_BASE = service.origin;
await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });

// The encounter database the boss picker groups by.
const encounterDb = {
  schema_version: 14,
  generated_at: '2026-12-10T08:00:00Z',
  current_encounter_ids: [3129, 3131, 3130, 3132],
  current_raids: [{ id: 1302, name: 'Manaforge Omega', encounter_ids: [3129, 3131, 3130, 3132] }],
  raids: [
    { id: 1302, name: 'Manaforge Omega', expansion: 'The War Within', current: true, encounter_ids: [3129, 3131, 3130, 3132] },
    { id: 1207, name: 'Amirdrassil', expansion: 'Dragonflight', current: false, encounter_ids: [2820] },
  ],
  boss_portraits: {},
  encounters: {},
};

const problems = [];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'] });
const cleanups = [];
try {
  for (const lang of ['en', 'de']) await pass(lang);
  check(problems.length === 0, `no console error, failed request or policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
} finally {
  for (const c of cleanups.reverse()) await c().catch(() => {});
  await browser.close();
  await service.stop();
  rmSync(work, { recursive: true, force: true });
}

async function pass(lang) {
  const root = join(work, lang);
  const appData = join(root, 'appdata');
  const dataDir = join(appData, 'DuskLanterns');
  const recordings = join(root, 'recordings');
  const bin = join(root, 'bin');
  const saved = join(root, 'saved', `Bo - Plexus Sentinel ${lang}.mp4`);
  const opened = join(root, 'opened.txt');
  for (const dir of [dataDir, recordings, bin, join(root, 'saved')]) mkdirSync(dir, { recursive: true });
  writeFileSync(join(dataDir, 'config.toml'), `recordings_dir = ${json(recordings)}\nlanguage = ${json(lang)}\nregion = "eu"\n`);
  writeFileSync(join(dataDir, 'encounter_db.json'), json(encounterDb));
  // The save dialog answers with one path; the browser opener writes down what it was given.
  writeFileSync(join(bin, 'zenity'), `#!/bin/sh\nprintf '%s\\n' ${json(saved)}\n`);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> ${json(opened)}\n`);
  chmodSync(join(bin, 'zenity'), 0o755);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const env = {
    APPDATA: appData,
    XDG_RUNTIME_DIR: root,
    DL_UI_DIR: uiDist,
    DL_SERVICE_ORIGIN: service.origin,
    DL_SERVICE_CA: service.ca,
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
    PATH: `${bin}:${process.env.PATH}`,
    DISPLAY: ':e2e',
    NO_COLOR: '1',
  };

  // ---- the local library: l1 (the user's view of pull p1), l2 and l6 only here, l3–l5 uploaded ----
  const db = join(dataDir, 'library.db');
  const shots = [];
  const shot = async (page, name) => {
    const path = join(outDir, `ui-cloud-library-${name}-${lang}.png`);
    // The picture once dialogs and cards have faded in.
    await page
      .waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity), null, { timeout: 5000 })
      .catch(() => {});
    await page.screenshot({ path });
    shots.push(path);
    console.log(`screenshot - ${path}`);
  };
  const local = (id, video, over) => {
    const copy = join(recordings, `${id}.mp4`);
    writeFileSync(copy, readFileSync(video));
    // The thumbnail the recorder leaves beside every video.
    execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=0x2b3a55:s=160x90', '-frames:v', '1', '-y', `${copy}.thumb.jpg`]);
    const fields = {
      content_type: 'raid', title: 'Plexus Sentinel', encounter_id: 3129, difficulty: 15, started_at: T0, ended_at: T0 + 12_000, success: 0,
      lowest_hp_pct: 38, recorder: 'Ana', lead_in_ms: 2000, fight_started_at: T0 + 2000, fight_ended_at: T0 + 12_000, file_size: statSync(copy).size,
      roster_json: json(roster),
      deaths_json: json([{ name: 'Ana', time: 8, cause: 'Overload' }]), deaths: 1, spans_json: json([{ kind: 'boss', id: 3129, name: 'Plexus Sentinel', start: 0, end: 10, ok: false }]),
      ...over,
    };
    return { id, copy, fields };
  };
  const rows = [
    local('l1', ownVideo, {}),
    local('l2', ownVideo, { title: "Loom'ithar", encounter_id: 3131, started_at: T0 - 3_600_000, ended_at: T0 - 3_588_000 }),
    local('l6', ownVideo, { title: "Loom'ithar", encounter_id: 3131, started_at: T0 - 3_000_000, ended_at: T0 - 2_988_000 }),
    ...ownCopies.map((c, i) => local(`l${i + 3}`, ownVideo, { started_at: T0 - (i + 3) * 900_000, ended_at: T0 - (i + 3) * 900_000 + 12_000, cloud_record_id: c.id })),
  ];
  // The library file the program makes, then the rows as the recorder leaves them.
  {
    const boot = startBackEnd(binary, env);
    await boot.url;
    await stopProcess(boot.child);
  }
  const inserts = rows.map(({ id, copy, fields }) => {
    const cols = ['id', 'file_path', ...Object.keys(fields)];
    const vals = [sql(id), sql(copy), ...Object.values(fields).map((v) => (typeof v === 'number' ? String(v) : sql(v)))];
    return `insert into recordings (${cols.join(',')}) values (${vals.join(',')});`;
  });
  execFileSync('sqlite3', ['-cmd', '.timeout 60000', db, inserts.join('\n')]);

  const backEnd = startBackEnd(binary, env);
  cleanups.push(() => stopProcess(backEnd.child));
  const url = await backEnd.url;
  const context = await browser.newContext({ locale: lang === 'de' ? 'de-DE' : 'en-US', viewport: { width: 1400, height: 880 }, ignoreHTTPSErrors: true });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem('ui.onboarded', '1');
    // One row per pull (sorted by name, no sessions), so every pull is a row of its own.
    const byName = { sort: 'name', facets: {} };
    localStorage.setItem('ui.facetsByCategory', JSON.stringify({ all: byName, raid: byName }));
  });
  const page = await context.newPage();
  watchPage(page, `main-${lang}`, problems, [realtimeUnreachable]);
  const text = async (sel) => ((await page.textContent(sel)) ?? '').trim();
  const rowIds = () => page.$$eval('[data-part="rows"] [data-row][data-id]', (els) => els.map((e) => e.getAttribute('data-id')));
  const waitRows = (want) =>
    page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('[data-part="rows"] [data-row][data-id]')].map((e) => e.getAttribute('data-id')).sort()) === JSON.stringify([...want].sort()), want, WAIT).catch(() => {});
  const scope = async (item, want) => {
    await page.click(`[data-scope-item="${item}"]`);
    await waitRows(want);
    const got = await rowIds();
    check(json([...got].sort()) === json([...want].sort()), `${lang}: the scope "${item}" shows ${want.join(', ') || 'nothing'} (${got.join(', ')})`);
  };
  const video = () => page.evaluate(() => {
    const v = document.querySelector('[data-part="run-detail"] video');
    return v ? { src: v.currentSrc, time: v.currentTime, ready: v.readyState } : null;
  });
  const waitVideo = (src) =>
    page.waitForFunction((src) => {
      const v = document.querySelector('[data-part="run-detail"] video');
      return !!v && v.currentSrc === src && v.readyState >= 2;
    }, src, WAIT);
  try {
    await page.goto(url);
    await page.waitForSelector('.shell', WAIT);
    await page.waitForFunction((lang) => document.documentElement.lang === lang, lang, WAIT);

    // ---- sign-in ----
    await page.click('[data-nav="settings"]');
    await page.click('[data-nav-section="cloud"]');
    await page.fill('[data-field="email"]', 'ana@example.test');
    await page.fill('[data-field="password"]', 'correct horse');
    await page.click('[data-action="login"]');
    await page.waitForSelector('[data-part="signed-in"]', WAIT);
    await page.click('[data-category="all"]');
    await page.waitForSelector('[data-part="scope-nav"] [data-scope-item="cloudonly"]', WAIT);

    // ---- one row, two perspectives ----
    await page.waitForSelector('[data-row][data-id="l1"] [data-part="pov-count"]', WAIT);
    check(!(await rowIds()).includes('c-bo'), `${lang}: the member's recording of the user's pull is no row of its own`);
    check((await text('[data-row][data-id="l1"] [data-part="pov-count"]')).endsWith('2'), `${lang}: the pull's row counts two perspectives`);
    const [matchBody] = (await requests('POST', '/api/v1/pulls/match')).slice(-1);
    const asked = JSON.parse(matchBody).items.map((i) => i.local_id).sort();
    check(json(asked) === json(['l1', 'l2', 'l6']), `${lang}: the service is asked about the local pulls without a cloud link (${asked})`);
    await shot(page, 'merged');

    // ---- the other member's perspective ----
    await page.click('[data-row][data-id="l1"]');
    await page.waitForSelector('[data-part="run-detail"][data-id="l1"] video', WAIT);
    const localSrc = (await video()).src;
    await page.waitForFunction(() => (document.querySelector('[data-part="run-detail"] video')?.readyState ?? 0) >= 2, null, WAIT);
    check(!localSrc.startsWith(service.origin), `${lang}: the user's own pull plays its local file first`);
    await page.click('[data-part="pov-switcher"] [data-action="pov-open"]');
    await shot(page, 'perspectives');
    await page.click('[data-part="pov-list"] [data-pov="c-bo"]');
    const boSrc = `${service.origin}/storage/c-bo.mp4`;
    await waitVideo(boSrc);
    check((await requests('GET', '/api/v1/recordings/c-bo/playback')).length >= 1, `${lang}: Bo's video plays from the address cloud_playback_url got from the service`);
    const plate = await page.$eval('[data-part="run-detail"] .plate b', (b) => ({ name: b.textContent.trim(), color: getComputedStyle(b).color }));
    check(plate.name === 'Bo' && plate.color === 'rgb(255, 244, 104)', `${lang}: the plate shows Bo in the rogue's colour (${json(plate)})`);
    check((await text('[data-part="facts"] [data-part="uploaded-by"]')) === msg(lang, 'runDetail.uploadedBy', { name: 'Bo' }), `${lang}: the facts name who uploaded the perspective`);
    // The death at pull second 8 lies at 11 s of Bo's video (lead-in 3 s); its marker seeks 5 s before.
    // In step: the marker moved with Bo's lead-in to 11 s of the 15 s the timeline spans.
    const markerLeft = () => page.evaluate(() => parseFloat(document.querySelector('[data-part="timeline"] [data-marker="death"]')?.style.left ?? 'NaN'));
    await page
      .waitForFunction(() => {
        const m = document.querySelector('[data-part="timeline"] [data-marker="death"]');
        return !!m && Math.abs(parseFloat(m.style.left) - (11 / 15) * 100) < 0.5;
      }, null, WAIT)
      .catch(() => {});
    const left = await markerLeft();
    check(Math.abs(left - (11 / 15) * 100) < 0.5, `${lang}: the death marker moves with Bo's lead-in to 11 s of the 15 s timeline (12 s and the lead-in) (${left.toFixed(1)} %)`);
    // Where the marker's seek lands (the seek plays on at once).
    await page.evaluate(() => {
      const v = document.querySelector('[data-part="run-detail"] video');
      window.__seeked = null;
      v.addEventListener('seeked', () => (window.__seeked = v.currentTime), { once: true });
    });
    await page.click('[data-part="timeline"] [data-marker="death"]');
    await page.waitForFunction(() => window.__seeked !== null, null, WAIT);
    const at = await page.evaluate(() => window.__seeked);
    check(Math.abs(at - 6) < 0.6, `${lang}: the timeline's death marker seeks Bo's video to 6 s, 8 s into the pull plus his 3 s lead-in less 5 (${at.toFixed(2)})`);
    const lit = await page.evaluate(() => {
      const v = document.querySelector('[data-part="run-detail"] video');
      const c = document.createElement('canvas');
      c.width = 32;
      c.height = 18;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0, 32, 18);
      const px = g.getImageData(0, 0, 32, 18).data;
      return [px[0], px[1], px[2]];
    });
    check(lit[0] > lit[2], `${lang}: the picture is Bo's (reddish, ${lit})`);
    await shot(page, 'other-perspective');

    // ---- the log-report search ----
    await page.click('[data-part="run-detail"] [data-action="more"]');
    await page.click('[data-part="more-menu"] [data-action="wcl"]');
    await settled(() => existsSync(opened) && readFileSync(opened, 'utf8').includes(wclUrl));
    check(existsSync(opened) && readFileSync(opened, 'utf8').includes(wclUrl), `${lang}: the report link the service found is opened`);
    const [wclBody] = (await requests('POST', '/api/v1/wcl/fight-link')).slice(-1);
    const wcl = JSON.parse(wclBody);
    check(wcl.character === 'Ana' && wcl.realm === 'Blackhand' && wcl.region === 'EU' && wcl.encounter_id === 3129, `${lang}: the search names the user's character, realm and region (${wclBody})`);
    await page.click('[data-part="run-detail"] [data-action="more"]');
    check((await text('[data-part="more-menu"] [data-action="wcl"]')) === msg(lang, 'runDetail.wclToLog'), `${lang}: the menu now leads to the log`);
    await shot(page, 'log-report');
    await page.keyboard.press('Escape');
    await page.click('[data-part="run-detail"] h1');

    // ---- hover card ----
    await page.hover('[data-row][data-id="l1"]');
    await page.waitForSelector('[data-part="hover-card"][data-id="l1"] [data-part="hover-death"]', WAIT);
    const povs = await page.$$eval('[data-part="hover-card"] [data-part="hover-povs"] .pov', (els) => els.map((e) => [...e.children].map((c) => c.textContent.trim()).join(' ')));
    check(
      json(povs) === json([`${msg(lang, 'perspective.me')} ${msg(lang, 'rail.local')}`, 'Bo Cloud']),
      `${lang}: the hover card lists the user's local copy and Bo's from the cloud (${json(povs)})`,
    );
    check((await text('[data-part="hover-card"] [data-part="hover-result"]')) === 'Wipe @ 38%', `${lang}: and the fixed result of the wipe`);
    await shot(page, 'hover-card');
    await page.mouse.move(700, 10);

    // ---- scopes ----
    await page.waitForSelector('[data-row][data-id="c-w13"]', WAIT);
    await scope('cloudonly', ['c-only', 'c-link']);
    await shot(page, 'scope-cloud-only');
    await scope('pconly', ['l1', 'l2', 'l6']);
    await scope('12', ['l1', 'l3', 'l4', 'l5', 'c-only', 'c-g12']);
    await page.click('[data-part="guild-sub"] [data-action="guild-mine"]');
    await waitRows(['l1', 'l3', 'l4', 'l5', 'c-only']);
    check(json((await rowIds()).sort()) === json(['c-only', 'l1', 'l3', 'l4', 'l5']), `${lang}: "Mine only" of a guild leaves out the pull only another member recorded`);
    await shot(page, 'scope-guild-mine');
    await page.click('[data-part="guild-sub"] [data-action="guild-all"]');
    await scope('me', ['l1', 'l2', 'l6', 'l3', 'l4', 'l5', 'c-only', 'c-link']);
    // A right-click hides the guild from "Everything"; its own scope still shows it.
    await page.click('[data-scope-item="13"]', { button: 'right' });
    await page.waitForSelector('[data-scope-item="13"] [data-part="guild-hidden"]', WAIT);
    await scope('all', ['l1', 'l2', 'l6', 'l3', 'l4', 'l5', 'c-only', 'c-link', 'c-g12']);
    check((await text('[data-action="show-hidden-guilds"]')) === msg(lang, 'scope.hiddenCount', { n: 1 }), `${lang}: the rail counts the hidden guild`);
    await shot(page, 'guild-hidden');
    await scope('13', ['c-w13']);
    await page.click('[data-action="show-hidden-guilds"]');
    await scope('all', ['l1', 'l2', 'l6', 'l3', 'l4', 'l5', 'c-only', 'c-link', 'c-g12', 'c-w13']);

    // ---- boss picker ----
    await page.click('[data-category="raid"]');
    await page.click('[data-action="boss-picker"]');
    await page.waitForSelector('[data-part="boss-panel"] [data-raid="1302"]', WAIT);
    const exps = await page.$$eval('[data-part="boss-expansions"] button', (b) => b.map((x) => x.textContent.trim()));
    check(json(exps) === json(['TWW', 'DF']), `${lang}: the boss picker groups the raids by expansion (${exps})`);
    const bosses = await page.$$eval('[data-part="boss-list"] .boss', (b) => b.map((x) => [x.querySelector('.bname').textContent.trim(), x.querySelector('[data-part="boss-result"]').textContent.trim()]));
    check(bosses.length === 4 && bosses[0][0] === builtinName(lang, 3129) && bosses[0][1] === '38 %' && bosses[3][1] === '✓', `${lang}: each boss shows its best wipe or its kill (${json(bosses)})`);
    await shot(page, 'boss-picker');
    check(bosses[1][0] === builtinName(lang, 3131), `${lang}: the bosses are in the raid's order, named in the interface language (${bosses[1][0]})`);
    await page.locator('[data-part="boss-list"] .boss').nth(1).click();
    await waitRows(['l2', 'l6', 'c-only']);
    check(json((await rowIds()).sort()) === json(['c-only', 'l2', 'l6']), `${lang}: picking a boss keeps its pulls`);
    await page.click('[data-action="clear-filters"]');
    await page.click('[data-category="all"]');

    // ---- a pull that is only in the cloud: the side panel's log tab and the more menu's items ----
    await page.click('[data-row][data-id="c-only"]');
    await page.waitForSelector('[data-part="run-detail"][data-id="c-only"] video', WAIT);
    const viewBefore = await page.$eval('[data-part="run-detail"] [data-view].on', (e) => e.dataset.view);
    await page.click('[data-part="run-detail"] [data-view="analytics"]');
    await page.waitForSelector('[data-part="side-panel"] .tabs [data-tab]', WAIT);
    const onlyTabs = await page.$$eval('[data-part="side-panel"] .tabs [data-tab]', (els) => els.map((e) => e.dataset.tab));
    check(onlyTabs.includes('log'), `${lang}: the cloud-only pull's side panel has its log tab (${onlyTabs})`);
    check(await page.isVisible('[data-part="run-detail"] [data-part="stage-switch"] [data-stage="replay"]'), `${lang}: and its stage switch offers the replay`);
    await page.click('[data-part="run-detail"] [data-action="more"]');
    const onlyMenu = await page.$$eval('[data-part="more-menu"] [data-action]', (els) => els.map((e) => e.dataset.action));
    check(onlyMenu.includes('replay') && onlyMenu.includes('cast-stream'), `${lang}: its more menu opens the replay window and the cast stream (${onlyMenu})`);
    await shot(page, 'cloud-only-pull');
    await page.keyboard.press('Escape');
    await page.click('[data-part="run-detail"] h1');
    await page.click(`[data-part="run-detail"] [data-view="${viewBefore}"]`);

    // ---- upload of the checked rows ----
    const uploadsBefore = (await requests('POST', '/api/v1/uploads')).length;
    await page.click('[data-row][data-id="l2"]', { modifiers: ['Control'] });
    await page.click('[data-row][data-id="l6"]', { modifiers: ['Control'] });
    await page.click('[data-part="bulk"] [data-action="upload-checked"]');
    await page.waitForSelector('[data-part="upload-target"]', WAIT);
    await page.click('[data-part="upload-target"] [data-target="private"]');
    await page.click('[data-action="upload-confirm"]');
    await page.waitForSelector('[data-row][data-id="l2"] [data-part="upload-badge"]', WAIT);
    await page.waitForSelector('[data-row][data-id="l6"] [data-part="upload-badge"]', WAIT);
    check((await text('[data-part="rail-upload-count"]')) === '2', `${lang}: both checked recordings are in the upload queue`);
    await settled(async () => (await requests('POST', '/api/v1/uploads')).length !== uploadsBefore);
    check((await requests('POST', '/api/v1/uploads')).length > uploadsBefore, `${lang}: and the first one is under way on the service`);
    await shot(page, 'uploads-queued');

    // ---- download of the checked set: the user's own cloud-only recording into the library ----
    await page.click('[data-row][data-id="c-only"]', { modifiers: ['Control'] });
    await page.click('[data-part="bulk"] [data-action="download-checked"]');
    await page.waitForSelector('[data-part="download-pov"]', WAIT);
    await shot(page, 'download-choice');
    await page.click('[data-action="pov-all"]');
    await page.click('[data-action="pov-confirm"]');
    const restored = await settled(async () => {
      const index = (await invoke(page, 'list_recording_index')).value ?? [];
      return index.find((r) => r.cloud_record_id === 'c-only' && r.file_path && existsSync(r.file_path)) ?? null;
    });
    const restoredSecs = restored ? probeSecs(restored.file_path) : 0;
    check(!!restored && restoredSecs > 10, `${lang}: the own cloud recording lands in the library as a file ffprobe plays (${restored?.file_path}, ${restoredSecs} s)`);

    // ---- another member's perspective to the place the save dialog names ----
    await page.click('[data-row][data-id="l1"]', { button: 'right' });
    await page.waitForSelector('[data-part="context-menu"] [data-action="download"]', WAIT);
    check((await text('[data-part="context-menu"] [data-action="download"]')) === msg(lang, 'downloads.actionSave'), `${lang}: the pull's menu offers to save Bo's video`);
    await page.click('[data-part="context-menu"] [data-action="download"]');
    await settled(() => existsSync(saved) && statSync(saved).size === statSync(boVideo).size);
    const savedSecs = existsSync(saved) ? probeSecs(saved) : 0;
    check(savedSecs > 15, `${lang}: Bo's perspective is saved where the dialog said and ffprobe reads ${savedSecs.toFixed(1)} s`);
    await shot(page, 'downloaded');

    // ---- deleting cloud copies ----
    // The start-up sweep files every video into its folder: the library has the path.
    const pathOf = async (id) => ((await invoke(page, 'list_recording_index')).value ?? []).find((r) => r.id === id)?.file_path ?? '';
    const l4File = await pathOf('l4');
    const l5File = await pathOf('l5');
    check(existsSync(l4File) && existsSync(l5File), `${lang}: the two uploaded recordings have their files (${l4File})`);
    await deleted(['c-own4']);
    const deletesBefore = (await requests('DELETE', '/api/v1/recordings')).length;
    await page.click('[data-row][data-id="l4"]', { button: 'right' });
    await page.click('[data-part="context-menu"] [data-action="delete"]');
    await page.waitForSelector('[data-part="bulk-delete"] [data-action="delete-cloud"]', WAIT);
    await shot(page, 'delete-dialog');
    await page.click('[data-part="bulk-delete"] [data-action="delete-cloud"]');
    await page.waitForSelector('[data-part="bulk-delete"]', { state: 'detached', ...WAIT });
    await settled(async () => (await requests('DELETE', '/api/v1/recordings')).length !== deletesBefore);
    const cut = (await requests('DELETE', '/api/v1/recordings')).slice(deletesBefore).map((b) => JSON.parse(b).ids);
    check(json(cut) === json([['c-own4']]), `${lang}: "only the cloud" deletes the cloud copy on the service (${json(cut)})`);
    check(existsSync(l4File), `${lang}: and keeps the local file`);
    await page.waitForSelector('[data-row][data-id="l4"]', WAIT);
    await deleted(['c-own5']);
    await page.click('[data-row][data-id="l5"]', { button: 'right' });
    await page.click('[data-part="context-menu"] [data-action="delete"]');
    await page.click('[data-part="bulk-delete"] [data-action="delete-all"]');
    await page.waitForSelector('[data-row][data-id="l5"]', { state: 'detached', ...WAIT });
    const both = (await requests('DELETE', '/api/v1/recordings')).slice(deletesBefore + 1).map((b) => JSON.parse(b).ids);
    check(json(both) === json([['c-own5']]) && !existsSync(l5File), `${lang}: "both" deletes the cloud copy and the local file (${json(both)})`);

    // ---- a shared link pasted into the dialog ----
    await page.click('[data-part="pull-list"] [data-action="shared-link"]');
    await page.fill('[data-field="link"]', 'https://dusklanterns.app/watch/c-bo');
    await shot(page, 'shared-link');
    await page.click('[data-action="open"]');
    await page.waitForSelector('[data-part="run-detail"][data-id="l1"]', WAIT);
    await waitVideo(boSrc);
    check(true, `${lang}: the pasted link selects the pull and plays the perspective it names`);

    // ---- a link handed over by a second start ----
    const second = spawn(binary, ['dusklanterns://watch/c-link'], { env: { ...process.env, ...env }, stdio: 'ignore' });
    const code = await new Promise((r) => second.on('exit', r));
    check(code === 0, `${lang}: a second start hands its link over and ends (${code})`);
    await page.waitForSelector('[data-part="run-detail"][data-id="c-link"]', WAIT);
    await waitVideo(`${service.origin}/storage/c-link.mp4`);
    check(true, `${lang}: the first start selects the recording and plays it from the cloud`);
    await shot(page, 'deep-link');

    // ---- the uploads page's "Open" ----
    await page.click('[data-nav="uploads"]');
    await page.click('[data-scope="12"]');
    const row = '[data-test="cloud-table"] tr[data-id="c-own3"]';
    await page.waitForSelector(row, WAIT);
    await page.click(`${row} [data-test="row-menu"]`);
    await page.click(`${row} [data-test="row-open"]`);
    await page.waitForSelector('[data-part="run-detail"][data-id="l3"]', WAIT);
    check(true, `${lang}: "Open" on the uploads page selects the local recording of that cloud copy`);
    await shot(page, 'opened-from-uploads');

    problems.push(...(await page.evaluate(() => window.__csp)).map((c) => `policy ${lang}: ${c}`));
  } catch (e) {
    await page.screenshot({ path: join(outDir, `ui-cloud-library-failure-${lang}.png`) }).catch(() => {});
    for (const p of problems) console.log(`# ${p}`);
    throw e;
  } finally {
    await context.close();
    await stopProcess(backEnd.child);
  }
}
