// End-to-end check of two guild members taking each other's recordings home,
// two real back ends against the fake service program, with no file dialog
// anywhere (no desktop portal on the bus, no zenity, no kdialog):
//   node e2e/guild_home.mjs <dusklanterns binary> <dlctl binary> <fake_service_server binary> <output folder>
// Ana (English) has a raid pull converted from a real combat log. She signs in
// without a keyring and is told that the sign-in lasts until the app closes;
// she uploads the pull to the guild while the realtime channel is down, and the
// upload at 100 % becomes "Done" from the finalizing poll alone. After she
// moved her recordings folder, deleting the pull locally deletes its files in
// the earlier folder and says the space freed; downloading it back puts it in
// the library with its analysis, her players in the analysis tab. Bo (German)
// saves Ana's perspective to a typed path (a refused path first, its reason in
// the field), opens its analysis tab with Ana's players and the replay of the
// cloud pull with the mechanics of its difficulty, and saves two recordings of
// the same name into one typed folder: both are kept. ffprobe reads every video
// saved. No console error, failed request or policy violation.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { WAIT, check, invoke, msg, realtimeUnreachable, requireRealLogs, startBackEnd, startFakeService, stopProcess, uiDir, until, watchPage } from './backend.mjs';
import { recordVideo } from './library.mjs';

const [binary, dlctl, fakeServiceProgram, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl || !fakeServiceProgram) {
  console.error('usage: node e2e/guild_home.mjs <dusklanterns binary> <dlctl binary> <fake_service_server binary> [output folder]');
  process.exit(2);
}
const source = join(requireRealLogs(['torghast-20201223-001_Partial.txt.gz']), 'torghast-20201223-001_Partial.txt.gz');
mkdirSync(outDir, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'dl-ui-guild-home-'));
const uiDist = join(work, 'ui');
const json = (v) => JSON.stringify(v);
const ENCOUNTER = 9999;
const probeSecs = (path) =>
  Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path], { encoding: 'utf8' }).trim());
// The size as the interface writes it, back in bytes ("2.3 MB", "512 KB").
const bytesOf = (text) => {
  const m = /([\d.,]+)\s*(B|KB|MB|GB)/.exec(text);
  if (!m) return NaN;
  return Number(m[1].replace(',', '.')) * { B: 1, KB: 1e3, MB: 1e6, GB: 1e9 }[m[2]];
};

// ---- the two members: their own data folders, no keyring, no file dialog ----
function member(name, lang) {
  const root = join(work, name);
  const appData = join(root, 'appdata');
  const dataDir = join(appData, 'DuskLanterns');
  const recordings = join(root, 'recordings');
  for (const dir of [dataDir, recordings]) mkdirSync(dir, { recursive: true });
  writeFileSync(join(dataDir, 'config.toml'), `recordings_dir = ${json(recordings)}\nlanguage = ${json(lang)}\nregion = "eu"\n`);
  return {
    name,
    lang,
    root,
    dataDir,
    recordings,
    env: {
      APPDATA: appData,
      XDG_RUNTIME_DIR: root,
      XDG_CONFIG_HOME: join(root, 'config'),
      DL_UI_DIR: uiDist,
      // No session bus: no portal, no keyring; PATH holds no zenity or kdialog.
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
      DISPLAY: ':e2e',
      NO_COLOR: '1',
    },
  };
}
const ana = member('ana', 'en');
const bo = member('bo', 'de');
for (const dialog of ['zenity', 'kdialog']) {
  check(!process.env.PATH.split(':').some((dir) => existsSync(join(dir, dialog))), `no ${dialog} on the PATH: the save dialog cannot be shown`);
}

// ---- Ana's pull: a section of a real log framed as one encounter, converted for a video ----
const lines = gunzipSync(readFileSync(source)).toString('utf8').split('\n').filter(Boolean);
const head = lines.slice(0, 3);
const stamp = (l) => l.split('  ')[0];
const body = lines.slice(3, 3003);
const framed = [...head, `${stamp(body[0])}  ENCOUNTER_START,${ENCOUNTER},"Torghast",1,1,2453`, ...body, `${stamp(body.at(-1))}  ENCOUNTER_END,${ENCOUNTER},"Torghast",1,1,0,60000`];
const pullLog = join(work, 'pull.txt');
writeFileSync(pullLog, `${framed.join('\n')}\n`);
// The spell players cast most often in it: the trigger of the encounter's mechanics.
const casts = new Map();
for (const l of body) {
  const f = l.split('  ')[1]?.split(',') ?? [];
  if (f[0] === 'SPELL_CAST_SUCCESS' && f[1]?.startsWith('Player-')) casts.set(f[9], (casts.get(f[9]) ?? 0) + 1);
}
const spell = Number([...casts].sort((a, b) => b[1] - a[1])[0][0]);
const anaDl = (args) => execFileSync(dlctl, args, { env: { ...process.env, ...ana.env }, encoding: 'utf8', timeout: 180_000 });
const video = recordVideo(dlctl, join(ana.recordings, 'Raid', '2020-12-23'), 8);
const start = Buffer.byteLength(`${head.join('\n')}\n`);
const converted = JSON.parse(anaDl(['analysis', 'convert', video.path, '--log', pullLog, '--start', String(start), '--end', String(Buffer.byteLength(readFileSync(pullLog)))]));
check(!converted.error, `dlctl converts the real pull for Ana's video (${converted.message ?? 'ok'})`);
anaDl(['analysis', 'register', video.path, '--id', 'a-pull']);
execFileSync('sqlite3', ['-cmd', '.timeout 60000', join(ana.dataDir, 'library.db'), `update recordings set content_type = 'raid', encounter_id = ${ENCOUNTER}, title = 'Torghast', recorder = 'Ana', file_size = ${video.bytes} where id = 'a-pull'`]);
check(existsSync(`${video.path}.events.parquet`) && existsSync(`${video.path}.meta.json`), "Ana's pull has its package beside the video");
// Another recording of Ana's with the same title: its saved file gets the same name.
const otherVideo = recordVideo(dlctl, join(work, 'other'), 4);

// The encounter Bo's database knows: one mechanic for every difficulty, one for heroic only.
const mechanic = (id, labels, more = {}) => ({
  id, labels, label: labels.en, trigger: { type: 'cast', spells: [spell] }, place: { type: 'source' }, shape: { type: 'circle', radius: 5 }, life: { type: 'duration', ms: 2000 }, ...more,
});
writeFileSync(join(bo.dataDir, 'encounter_db.json'), json({
  schema_version: 14,
  generated_at: '2026-12-10T08:00:00Z',
  current_encounter_ids: [ENCOUNTER],
  current_raids: [],
  raids: [],
  boss_portraits: {},
  encounters: {
    [ENCOUNTER]: {
      name: 'Torghast',
      entities: [],
      mechanics: [mechanic('m-all', { en: 'Lantern Burst', de: 'Laternenstoß' }), mechanic('m-heroic', { en: 'Heroic Only', de: 'Nur heroisch' }, { difficulties: [15] })],
    },
  },
}));

// ---- the fake service: one guild, two members told apart by their tokens ----
const service = await startFakeService(fakeServiceProgram);
const route = (path, data, more = {}) => service.send({ op: 'route', path, body: json({ data }), ...more });
const requests = (method, path) => service.send({ op: 'requests', method, path });
const perms = (v) => ({ rename: v, delete: v, manage_members: v, change_roles: v, transfer: v, edit_upload_rules: v, edit_member_downloads: v, edit_logo: v, manage_invites: v, create_leader_invites: v, manage_billing: v, edit_cleanup_rules: v, manage_views: v });
const lanterns = {
  id: 12, name: 'Lanterns', slug: 'lanterns', logo_url: null, color: '#d9a441', role: 'member', is_owner: false, can_delete_recordings: false, members_can_download: true,
  plan: { name: 'Guild', slug: 'guild', storage_gb: 50, retention_days: 90 }, storage: { used_bytes: 4_000_000_000, reserved_bytes: 0, limit_bytes: 50_000_000_000 }, permissions: perms(false), billing_url: null,
};
const account = (id, name, email) => ({
  id, name, email, role: 'user', plan: { name: 'Free', slug: 'free', storage_gb: 20, retention_days: 30 },
  storage: { used_bytes: 1_200_000_000, reserved_bytes: 0, limit_bytes: 20_000_000_000 }, guilds: [lanterns], guild_limit: { owned: 0, max: 3 },
  notices: [], entitlement: null, release_channel: 'stable',
});
const accounts = { ana: account(7, 'Ana', 'ana@example.test'), bo: account(9, 'Bo', 'bo@example.test') };
for (const [who, acct] of Object.entries(accounts)) {
  const token = `tok-${who}-5f1c`;
  await service.send({ op: 'route', method: 'POST', path: '/api/v1/auth/token', body_has: `${who}@`, body: json({ data: { token, token_id: acct.id, expires_at: '2027-06-01T00:00:00Z', user: acct } }) });
  await route('/api/v1/me', acct, { header: { authorization: `Bearer ${token}` } });
}
const noRelease = { status: 204, body: '' };
await service.send({ op: 'route', path: '/api/v1/releases/latest', ...noRelease });
await service.send({ op: 'route', path: '/api/v1/releases/latest', query: { channel: 'stable' }, ...noRelease });
await service.send({ op: 'route', path: '/recorder/version.json', ...noRelease });
await route('/api/v1/announcements', []);
await route('/api/v1/app-config', {});
await service.send({ op: 'route', path: '/api/v1/encounters', status: 304, body: '' });
await route('/api/v1/replay-maps', []);
for (const path of ['/broadcasting/auth', '/api/v1/broadcasting/auth']) await service.send({ op: 'route', method: 'POST', path, body: json({ auth: 'fake:signature' }) });
await service.send({ op: 'route', method: 'POST', path: '/api/v1/pulls/match', body: json({ data: { matches: [] } }) });
await route('/api/v1/guilds/12/upload-rules', { guild: null, member: null });
const listing = (data) => service.send({ op: 'route', path: '/api/v1/recordings', body: json({ data, meta: { next_cursor: null } }) });
await listing([]);
await service.send({ op: 'route', path: '/api/v1/recordings', query: { uploader: 'me' }, body: json({ data: [], meta: { next_cursor: null } }) });
await service.send({ op: 'uploads', part_size: 1 << 20 });

process.env.VITE_DL_SERVICE_BASE = service.origin;
await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });

const problems = [];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
const cleanups = [];
const shots = [];
let passed = false;
async function open(who) {
  const backEnd = startBackEnd(binary, { ...who.env, DL_SERVICE_ORIGIN: service.origin, DL_SERVICE_CA: service.ca });
  cleanups.push(() => stopProcess(backEnd.child));
  const url = await backEnd.url;
  const context = await browser.newContext({ locale: who.lang === 'de' ? 'de-DE' : 'en-US', viewport: { width: 1400, height: 880 }, ignoreHTTPSErrors: true });
  cleanups.push(() => context.close());
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem('ui.onboarded', '1');
    const byName = { sort: 'name', facets: {} };
    localStorage.setItem('ui.facetsByCategory', JSON.stringify({ all: byName, raid: byName }));
  });
  const page = await context.newPage();
  watchPage(page, who.name, problems, [realtimeUnreachable]);
  await page.goto(url);
  await page.waitForSelector('.shell', WAIT);
  await page.waitForFunction((lang) => document.documentElement.lang === lang, who.lang, WAIT);
  const text = async (sel) => ((await page.textContent(sel)) ?? '').trim();
  const shot = async (name) => {
    const path = join(outDir, `ui-guild-home-${who.name}-${name}.png`);
    await page.screenshot({ path });
    shots.push(path);
    console.log(`screenshot - ${path}`);
  };
  const toasts = () => page.$$eval('.toasts .toast .msg', (els) => els.map((e) => e.textContent.trim()));
  return { who, page, context, url, text, shot, toasts, base: new URL(url).origin, backEnd };
}

// A sign-in on the cloud settings; the keyring refuses the token, which both
// the toast and the settings say.
async function signIn(m) {
  const { page, who } = m;
  await page.click('[data-nav="settings"]');
  await page.click('[data-nav-section="cloud"]');
  await page.fill('[data-field="email"]', `${who.name}@example.test`);
  await page.fill('[data-field="password"]', 'correct horse');
  await page.click('[data-action="login"]');
  await page.waitForSelector('[data-part="signed-in"]', WAIT);
  await page.waitForSelector('[data-part="memory-only"]', WAIT);
  const [before, after] = msg(who.lang, 'settings.cloud.memoryOnly').split('{reason}');
  const note = await m.text('[data-part="memory-only"]');
  check(note.startsWith(before) && note.endsWith(after) && note.length > before.length + after.length, `${who.lang}: the cloud settings say the sign-in lasts until the app closes, and why (${note})`);
  await until('the toast of the sign-in kept in memory', async () => (await m.toasts()).some((t) => t.startsWith(before) && t.endsWith(after)), 60);
  check(true, `${who.lang}: and so does a toast at the sign-in`);
  await m.shot('signed-in');
  await page.click('[data-category="all"]');
}

const rows = (page) => page.$$eval('[data-part="rows"] [data-row][data-id]', (els) => els.map((e) => e.getAttribute('data-id')));
const playerNames = async (page) => {
  await page.click('[data-part="run-detail"] [data-view="full"]');
  await page.waitForSelector('[data-part="full-analytics"][data-loading="0"] [data-part="player-table"] [data-player]', { timeout: 120_000 });
  return (await page.$$eval('[data-part="player-table"] [data-player]', (els) => els.map((e) => e.getAttribute('data-player')))).sort();
};
const namesOf = (answer) => (Array.isArray(answer) ? answer : answer?.players ?? []).map((p) => p.name).sort();

try {
  // ================= Ana =================
  const A = await open(ana);
  await signIn(A);
  await A.page.waitForSelector('[data-row][data-id="a-pull"]', WAIT);
  // Where the library keeps the pull now (the start may file it into its dated folder).
  const anaVideo = ((await invoke(A.page, 'list_recording_index')).value ?? []).find((r) => r.id === 'a-pull').file_path;
  const pullFolder = anaVideo.slice(0, anaVideo.lastIndexOf('/'));
  const pullStem = anaVideo.split('/').at(-1).replace(/\.mp4$/, '');
  const anaPlayers = namesOf((await invoke(A.page, 'analysis_players', { id: 'a-pull' })).value);
  check(anaPlayers.length > 0, `Ana's pull has players in its package (${anaPlayers.join(', ')})`);

  // ---- the upload with the realtime channel down ----
  await A.page.click('[data-row][data-id="a-pull"]', { button: 'right' });
  await A.page.click('[data-part="context-menu"] [data-action="upload"]');
  await A.page.waitForSelector('[data-part="upload-target"]', WAIT);
  await A.page.click('[data-part="upload-target"] [data-target="12"]');
  await A.page.click('[data-action="upload-confirm"]');
  await A.page.click('[data-nav="uploads"]');
  await A.page.waitForSelector('[data-test="upload-active"][data-status="finalizing"]', { timeout: 120_000 });
  const last = await service.send({ op: 'last_upload' });
  const cloudId = last.recording_id;
  check(!!cloudId, `the upload reached 100 % and the service made recording ${cloudId}`);
  await until('the analysis tracks of the upload', async () => {
    const done = await Promise.all(['analysis_events', 'analysis_meta'].map((n) => requests('POST', `/api/v1/recordings/${cloudId}/tracks/trk-${n.replace('_', '-')}/complete`)));
    return done.every((d) => d.length > 0);
  }, 120);
  const started = new Date(Date.UTC(2020, 11, 23, 20, 0)).toISOString();
  const record = (id, over = {}) => ({
    id, user_id: 7, uploader_name: 'Ana', recorder_class: 'mage', guild_id: 12, status: 'ready', content_type: 'raid', title: 'Torghast', encounter_id: ENCOUNTER,
    difficulty: 'normal', result: 'wipe', is_public: false, locked: false, duration_ms: 8000, started_at: started, created_at: started, updated_at: started,
    // Ana's own: she may delete it (Bo only reads it).
    permissions: { delete: true, lock: true, share: true, edit: true, clip: true, view_analysis: true }, ...over,
  });
  // The service has processed it; the realtime channel that would say so is down.
  const published = await service.send({ op: 'publish_upload', record: record(cloudId, { pull_id: 'p1', size_bytes: video.bytes, client_recording_id: 'a-pull' }) });
  check(json([...published.tracks].sort()) === json(['analysis_events', 'analysis_meta']), `the service holds the pull with its two analysis tracks (${published.tracks})`);
  const second = record('c-second', { pull_id: 'p2', size_bytes: statSync(otherVideo.path).size, started_at: new Date(Date.UTC(2020, 11, 23, 20, 30)).toISOString() });
  await service.send({ op: 'cloud_recording', id: 'c-second', record: second, file: otherVideo.path });
  await listing([record(cloudId, { pull_id: 'p1', size_bytes: video.bytes }), second]);
  const entry = '[data-test="upload-queue"] li[data-id="a-pull"] [data-test="upload-state"]';
  await A.page.waitForFunction(
    ({ entry, done }) => (document.querySelector(entry)?.textContent ?? '').trim() === done,
    { entry, done: msg('en', 'uploads.done') },
    { timeout: 120_000 },
  );
  const polls = await requests('GET', `/api/v1/recordings/${cloudId}`);
  check(polls.length > 0, `without any realtime message the finalizing poll asked the service (${polls.length}×) and the upload reads "${msg('en', 'uploads.done')}"`);
  await A.shot('upload-done');

  // ---- a new recordings folder; the pull's files stay in the earlier one ----
  const newFolder = join(ana.root, 'new recordings');
  mkdirSync(newFolder, { recursive: true });
  await A.page.click('[data-nav="settings"]');
  await A.page.click('[data-nav-section="storage"]');
  await A.page.fill('[data-field="recordings_dir"]', newFolder);
  await A.page.click('[data-action="save"]');
  await A.page.waitForSelector('[data-part="saved"]', WAIT);
  await A.page.click('[data-category="all"]');
  const oldFiles = readdirSync(pullFolder).filter((f) => f.startsWith(`${pullStem}.`));
  check(oldFiles.length >= 3, `the pull's files lie in the earlier folder (${oldFiles.join(', ')})`);
  const oldBytes = oldFiles.reduce((n, f) => n + statSync(join(pullFolder, f)).size, 0);
  await A.page.click('[data-row][data-id="a-pull"]', { button: 'right' });
  await A.page.click('[data-part="context-menu"] [data-action="delete"]');
  await A.page.waitForSelector('[data-part="bulk-delete"] [data-action="delete-local"]', WAIT);
  await A.shot('delete-dialog');
  await A.page.click('[data-part="bulk-delete"] [data-action="delete-local"]');
  await A.page.waitForSelector('[data-part="bulk-delete"]', { state: 'detached', ...WAIT });
  const [freedBefore, freedAfter] = msg('en', 'tries.deleteFreed').split('{size}');
  const freedToast = await until('the toast of the freed space', async () => (await A.toasts()).find((t) => t.startsWith(freedBefore) && t.endsWith(freedAfter)), 60);
  const left = existsSync(pullFolder) ? readdirSync(pullFolder).filter((f) => oldFiles.includes(f)) : [];
  check(left.length === 0, `the pull's files in the earlier folder are gone, and its emptied recording folder (${existsSync(pullFolder) ? 'kept' : 'gone'})`);
  const shownBytes = bytesOf(freedToast);
  check(Math.abs(shownBytes - oldBytes) <= oldBytes * 0.1, `and the toast says the space freed: "${freedToast}" (${oldBytes} bytes)`);
  await A.shot('deleted');

  // ---- back into the library from the cloud, with its analysis ----
  await A.page.waitForSelector(`[data-row][data-id="${cloudId}"]`, WAIT);
  await A.page.click(`[data-row][data-id="${cloudId}"]`, { button: 'right' });
  await A.page.waitForSelector('[data-part="context-menu"] [data-action="download"]', WAIT);
  check((await A.text('[data-part="context-menu"] [data-action="download"]')) === msg('en', 'downloads.action'), `Ana's own cloud pull is offered "${msg('en', 'downloads.action')}"`);
  await A.page.click('[data-part="context-menu"] [data-action="download"]');
  const restored = await until('the pull back in the library', async () => {
    const index = (await invoke(A.page, 'list_recording_index')).value ?? [];
    return index.find((r) => r.cloud_record_id === cloudId && r.file_path && existsSync(r.file_path));
  }, 120);
  check(restored.file_path.startsWith(newFolder), `it lands in the new recordings folder (${restored.file_path})`);
  await until('its analysis files', () => existsSync(`${restored.file_path}.events.parquet`) && existsSync(`${restored.file_path}.meta.json`), 60);
  check(true, 'with the two analysis files under the names the analysis reads');
  check(probeSecs(restored.file_path) > 5, 'ffprobe reads the video downloaded');
  check((await invoke(A.page, 'analysis_package', { id: restored.id })).value === 'ready', 'its analysis package is ready');
  await A.page.waitForSelector(`[data-row][data-id="${restored.id}"]`, WAIT);
  await A.page.click(`[data-row][data-id="${restored.id}"]`);
  await A.page.waitForSelector(`[data-part="run-detail"][data-id="${restored.id}"]`, WAIT);
  const anaTable = await playerNames(A.page);
  check(anaTable.length > 0 && anaTable.every((n) => anaPlayers.includes(n)), `its analysis tab lists Ana's players (${anaTable.join(', ')})`);
  await A.shot('downloaded-analysis');
  problems.push(...(await A.page.evaluate(() => window.__csp)).map((c) => `policy ana: ${c}`));

  // ================= Bo =================
  const B = await open(bo);
  await signIn(B);
  await B.page.waitForSelector(`[data-row][data-id="${cloudId}"]`, WAIT);
  const typed = '[data-part="typed-path-dialog"]';

  // ---- Ana's perspective to a typed path ----
  const savedFolder = join(bo.root, 'saved');
  mkdirSync(savedFolder, { recursive: true });
  await B.page.click(`[data-row][data-id="${cloudId}"]`, { button: 'right' });
  await B.page.waitForSelector('[data-part="context-menu"] [data-action="download"]', WAIT);
  check((await B.text('[data-part="context-menu"] [data-action="download"]')) === msg('de', 'downloads.actionSave'), `de: Ana's pull is offered "${msg('de', 'downloads.actionSave')}"`);
  await B.page.click('[data-part="context-menu"] [data-action="download"]');
  await B.page.waitForSelector(`${typed} [data-field="typed-save-path"]`, WAIT);
  const initial = await B.page.inputValue(`${typed} [data-field="typed-save-path"]`);
  check(initial === join(bo.recordings, 'Ana - Torghast.mp4'), `de: without a file dialog the path is typed, starting from the recordings folder (${initial})`);
  check((await B.text(`${typed} .hint`)) === msg('de', 'dialogs.noDialogFile'), 'de: the field says why');
  // A name in the shared memory folder that no other program uses.
  const shm = `/dev/shm/${work.split('/').at(-1)}-Ana.mp4`;
  const refusals = [
    [shm, msg('de', 'onboarding.folder.system_folder')],
    [join(bo.dataDir, 'library.db'), msg('de', 'dialogs.wrongExtension', { ext: '.mp4' })],
    [join(bo.dataDir, 'Ana.mp4'), msg('de', 'onboarding.folder.inside_data')],
    [join(bo.root, 'missing', 'Ana.mp4'), msg('de', 'onboarding.folder.missing')],
  ];
  for (const [path, reason] of refusals) {
    await B.page.fill(`${typed} [data-field="typed-save-path"]`, path);
    await B.page.click(`${typed} [data-action="typed-save"]`);
    await B.page.waitForFunction(({ sel, reason }) => document.querySelector(sel)?.textContent.trim() === reason, { sel: `${typed} [data-part="typed-save-error"]`, reason }, WAIT);
    check(true, `de: ${path} is refused in the field: "${reason}"`);
  }
  await B.shot('typed-refused');
  const savedPath = join(savedFolder, 'Ana - Torghast.mp4');
  await B.page.fill(`${typed} [data-field="typed-save-path"]`, join(savedFolder, 'Ana - Torghast'));
  await B.page.click(`${typed} [data-action="typed-save"]`);
  await B.page.waitForSelector(typed, { state: 'detached', ...WAIT });
  await until('the saved video', () => existsSync(savedPath) && statSync(savedPath).size === video.bytes, 120);
  check(probeSecs(savedPath) > 5, `de: Ana's perspective is saved at the typed path (".mp4" added) and ffprobe reads it (${savedPath})`);
  await until('the toast of the saved video', async () => (await B.toasts()).includes(msg('de', 'downloads.saved', { path: savedPath })), 60);
  check(!existsSync(shm) && !existsSync(join(bo.root, 'missing')) && readdirSync(bo.dataDir).every((f) => !f.endsWith('.mp4')), 'de: nothing was written where it was refused');
  await B.shot('saved');

  // ---- its analysis tab: Ana's players ----
  await B.page.click(`[data-row][data-id="${cloudId}"]`);
  await B.page.waitForSelector(`[data-part="run-detail"][data-id="${cloudId}"]`, WAIT);
  const boTable = await playerNames(B.page);
  check(boTable.length > 0 && boTable.every((n) => anaPlayers.includes(n)), `de: the analysis tab of Ana's cloud pull lists her players (${boTable.join(', ')})`);
  check(json(namesOf((await invoke(B.page, 'analysis_players', { id: cloudId })).value)) === json(anaPlayers), 'de: every one of them, as Ana has them');
  await B.shot('analysis');

  // ---- the replay of the cloud pull, with the mechanics of its difficulty ----
  const replay = (await invoke(B.page, 'encounter_replay', { encounterId: ENCOUNTER, id: cloudId })).value;
  check(json(replay.mechanics.map((m) => m.id)) === json(['m-all']), `de: the cloud pull's mechanics are those of its difficulty (${replay.mechanics.map((m) => m.id)})`);
  const evaluated = (await invoke(B.page, 'replay_evaluate', { id: cloudId, encounterId: ENCOUNTER, phaseStarts: [] })).value;
  check((evaluated?.instances ?? []).length > 0, `de: the engine evaluates them over the pull's events (${evaluated?.instances?.length} instances)`);
  const firstAt = Math.min(...evaluated.instances.map((i) => i.start));
  const rp = await B.context.newPage();
  watchPage(rp, 'bo-replay', problems, [realtimeUnreachable]);
  await rp.goto(`${B.base}/replay.html?${new URLSearchParams({ id: cloudId, enc: String(ENCOUNTER), lang: 'de', title: 'Torghast' })}`);
  // The pull's tables load once for the window (positions, casts, the engine's evaluation).
  await rp.waitForSelector('[data-part="replay-log"]', { timeout: 120_000 });
  await invoke(rp, 'plugin:event|emit', { event: 'replay-window:sync', payload: { recordingId: cloudId, time: firstAt + 1000, playing: false } });
  await rp.waitForSelector('[data-part="replay-log"] li[data-kind="mechanic"]', WAIT).catch(async (e) => {
    await rp.screenshot({ path: join(outDir, 'ui-guild-home-bo-replay-failure.png') });
    throw e;
  });
  const shown = await rp.$$eval('[data-part="replay-log"] li[data-kind="mechanic"]', (els) => els.map((e) => e.textContent.trim()));
  check(shown.every((t) => t.includes('Laternenstoß')) && !shown.some((t) => t.includes('Nur heroisch')), `de: the replay window lists the pull's mechanics, none of another difficulty (${shown.length}: ${shown[0]})`);
  await rp.screenshot({ path: join(outDir, 'ui-guild-home-bo-replay.png') });
  await rp.close();

  // ---- two recordings of the same name into one typed folder ----
  const guildFolder = join(bo.root, 'guild');
  mkdirSync(guildFolder, { recursive: true });
  await B.page.click(`[data-row][data-id="${cloudId}"]`, { modifiers: ['Control'] });
  await B.page.click('[data-row][data-id="c-second"]', { modifiers: ['Control'] });
  await B.page.click('[data-part="bulk"] [data-action="download-checked"]');
  await B.page.waitForSelector('[data-part="download-pov"]', WAIT);
  await B.page.click('[data-action="pov-all"]');
  await B.page.click('[data-action="pov-confirm"]');
  await B.page.waitForSelector(`${typed} [data-field="typed-save-path"]`, WAIT);
  check((await B.text(`${typed} .hint`)) === msg('de', 'dialogs.noDialogFolder'), 'de: for several recordings a folder is typed');
  await B.page.fill(`${typed} [data-field="typed-save-path"]`, guildFolder);
  await B.page.click(`${typed} [data-action="typed-save"]`);
  await B.page.waitForSelector(typed, { state: 'detached', ...WAIT });
  const both = [join(guildFolder, 'Ana - Torghast.mp4'), join(guildFolder, 'Ana - Torghast (2).mp4')];
  const sizes = [video.bytes, statSync(otherVideo.path).size].sort((a, b) => a - b);
  await until('both videos in the folder', () => both.every((p) => existsSync(p)) && json(both.map((p) => statSync(p).size).sort((a, b) => a - b)) === json(sizes), 120);
  check(both.every((p) => probeSecs(p) > 3), `de: both recordings named "Ana - Torghast.mp4" are kept, the second beside the first (${readdirSync(guildFolder).join(', ')})`);
  const renamed = msg('de', 'downloads.savedAs', { path: both[1], name: 'Ana - Torghast.mp4' });
  await until('the toast of the video saved beside', async () => (await B.toasts()).includes(renamed), 60);
  check(true, `de: the toast says where the second went: "${renamed}"`);
  await B.shot('two-kept');
  problems.push(...(await B.page.evaluate(() => window.__csp)).map((c) => `policy bo: ${c}`));

  check(problems.length === 0, `no console error, failed request or policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
  passed = true;
} catch (e) {
  for (const p of problems) console.log(`# ${p}`);
  throw e;
} finally {
  for (const c of cleanups.reverse()) await c().catch(() => {});
  await browser.close();
  await service.stop();
  // A failed run keeps the members' folders (their logs) for a look.
  if (passed) rmSync(work, { recursive: true, force: true });
  else console.log(`# kept ${work}`);
}
