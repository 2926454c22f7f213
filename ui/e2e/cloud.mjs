// End-to-end check of the cloud flows in Chromium against the real back end,
// which talks to the fake service program:
//   node e2e/cloud.mjs <dusklanterns binary> <dlctl binary> <fake_service_server binary> <output folder>
// Signed in by e-mail and password, a library recording is uploaded with its
// progress shown to the end, paused and resumed on the way, and the bytes the
// storage got are those of the file; another member's recording is
// downloaded to the place the save dialog gave; a guild is founded, an invite
// made and an upload rule changed, each seen in what the fake service got.
// The uploaded recording is shared for a week and its link copied from the
// pull menu; the new guild gets a cleanup rule, a colour and a new owner, and
// every button on each tab of its dialog has the interface's look. A guild
// recording written without the combat log's player list is marked "No log",
// one with it is not. The second pass in German uploads into the new guild.
// Screenshots in both languages; no console error, failed request or policy
// violation may occur.
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { WAIT, check, msg, realtimeUnreachable, settled, startBackEnd, invoke, startFakeService, stopProcess, uiDir, watchPage } from './backend.mjs';
import { overflowing, unclickable } from './layout_check.mjs';

const [binary, dlctl, fakeServiceProgram, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl || !fakeServiceProgram) {
  console.error('usage: node e2e/cloud.mjs <dusklanterns binary> <dlctl binary> <fake_service_server binary> [output folder]');
  process.exit(2);
}
const work = mkdtempSync(join(tmpdir(), 'dl-ui-cloud-'));
const appData = join(work, 'appdata');
const uiDist = join(work, 'ui');
const recordings = join(work, 'recordings');
const bin = join(work, 'bin');
const saved = join(work, 'saved', 'Bo - Heroic wipe.mp4');
for (const dir of [join(appData, 'DuskLanterns'), recordings, bin, join(work, 'saved')]) mkdirSync(dir, { recursive: true });
mkdirSync(outDir, { recursive: true });
writeFileSync(join(appData, 'DuskLanterns', 'config.toml'), `recordings_dir = ${JSON.stringify(recordings)}\n`);
// The save dialog: a stand-in for zenity that answers with one path.
writeFileSync(join(bin, 'zenity'), `#!/bin/sh\nprintf '%s\\n' ${JSON.stringify(saved)}\n`);
chmodSync(join(bin, 'zenity'), 0o755);

const text = async (page, selector) => ((await page.textContent(selector)) ?? '').trim();
async function waitText(page, selector, wanted) {
  await page.waitForFunction(
    ({ selector, wanted }) => (document.querySelector(selector)?.textContent ?? '').trim() === wanted,
    { selector, wanted },
    WAIT,
  );
}
async function shot(page, name) {
  const path = join(outDir, `ui-cloud-${name}.png`);
  await page.screenshot({ path });
  console.log(`screenshot - ${path}`);
}
// The no-log mark of a row of the cloud table: its text and tooltip, or null.
const noLogMark = (page, id) =>
  page.$eval(`[data-test="cloud-table"] tr[data-id="${id}"]`, (row) => {
    const mark = row.querySelector('[data-test="no-log"]');
    return mark ? { text: mark.textContent.trim(), tip: mark.getAttribute('title') } : null;
  });
async function checkNoLogMarks(page, lang) {
  const marked = await noLogMark(page, 'c2');
  check(
    marked?.text === msg(lang, 'noLog.short') && marked?.tip === msg(lang, 'noLog.tooltip'),
    `${lang}: a guild recording without log data is marked "${msg(lang, 'noLog.short')}" (${JSON.stringify(marked)})`,
  );
  check((await noLogMark(page, 'c3')) === null, `${lang}: one logged with Advanced Combat Logging is not`);
}
// Buttons inside \`root\` that still have the browser's own look: square
// corners, the system font or black text.
const plainButtons = (page, root) =>
  page.$$eval(`${root} button`, (buttons) => {
    const font = getComputedStyle(document.body).fontFamily;
    return buttons
      .filter((b) => {
        const s = getComputedStyle(b);
        return s.borderTopLeftRadius === '0px' || s.fontFamily !== font || s.color === 'rgb(0, 0, 0)';
      })
      .map((b) => b.textContent.trim() || b.getAttribute('title') || b.outerHTML.slice(0, 60));
  });
async function checkButtonsStyled(page, root, what) {
  const plain = await plainButtons(page, root);
  check((await page.$$(`${root} button`)).length > 0 && plain.length === 0, `${what}: every button has the interface's look${plain.length ? ` (plain: ${plain.join(', ')})` : ''}`);
}
const json = (value) => JSON.stringify(value);
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

// Two local recordings of random bytes (the storage hashes what it gets).
const env = { ...process.env, APPDATA: appData };
function localRecording(id, bytes) {
  const video = join(recordings, `${id}.mp4`);
  writeFileSync(video, randomBytes(bytes));
  execFileSync(dlctl, ['analysis', 'register', video, '--id', id], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  // The thumbnail the recorder leaves beside every video.
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=0x2b3a55:s=160x90', '-frames:v', '1', '-y', `${video}.thumb.jpg`]);
  return sha256(video);
}
const MiB = 1 << 20;
const firstSha = localRecording('local-1', 12 * MiB);
const secondSha = localRecording('local-2', 3 * MiB);

// ---- the fake service ----
const service = await startFakeService(fakeServiceProgram);
const route = (path, data, more = {}) => service.send({ op: 'route', path, body: json({ data }), ...more });
const permissions = (leader) => ({
  rename: leader,
  delete: leader,
  manage_members: leader,
  change_roles: leader,
  transfer: leader,
  edit_upload_rules: leader,
  edit_member_downloads: leader,
  edit_logo: leader,
  manage_invites: leader,
  create_leader_invites: leader,
  manage_billing: leader,
  edit_cleanup_rules: leader,
  manage_views: leader,
});
const lanterns = {
  id: 12,
  name: 'Lanterns',
  slug: 'lanterns',
  logo_url: null,
  color: '#d9a441',
  role: 'member',
  is_owner: false,
  can_delete_recordings: false,
  members_can_download: true,
  plan: { name: 'Guild', slug: 'guild', storage_gb: 50, retention_days: 90 },
  storage: { used_bytes: 3_000_000, reserved_bytes: 0, limit_bytes: 50_000_000_000 },
  permissions: permissions(false),
  billing_url: null,
};
const nightWatch = {
  ...lanterns,
  id: 13,
  name: 'Night Watch',
  slug: 'night-watch',
  color: '#5b8def',
  role: 'leader',
  is_owner: true,
  can_delete_recordings: true,
  storage: { used_bytes: 0, reserved_bytes: 0, limit_bytes: 10_000_000_000 },
  permissions: permissions(true),
};
const account = (guilds) => ({
  id: 7,
  name: 'Ana',
  email: 'ana@example.test',
  role: 'user',
  plan: { name: 'Free', slug: 'free', storage_gb: 20, retention_days: 30 },
  storage: { used_bytes: 0, reserved_bytes: 0, limit_bytes: 20_000_000_000 },
  guilds,
  guild_limit: { owned: guilds.filter((g) => g.is_owner).length, max: 3 },
  notices: [],
  entitlement: null,
  release_channel: 'stable',
});
const foreign = {
  id: 'c2',
  user_id: 9,
  uploader_name: 'Bo',
  guild_id: 12,
  status: 'ready',
  title: 'Heroic wipe',
  content_type: 'raid',
  is_public: false,
  locked: false,
  size_bytes: 3_000_000,
  duration_ms: 300_000,
  started_at: '2026-12-14T20:05:00Z',
  created_at: '2026-12-14T20:12:00Z',
  updated_at: '2026-12-14T20:12:00Z',
  permissions: { edit: false, delete: false, share: false, clip: false, view_analysis: true, lock: false },
};
const noRelease = { status: 204, body: '' };
await service.send({ op: 'route', path: '/api/v1/releases/latest', ...noRelease });
await service.send({ op: 'route', path: '/api/v1/releases/latest', query: { channel: 'stable' }, ...noRelease });
await service.send({ op: 'route', path: '/recorder/version.json', ...noRelease });
await route('/api/v1/announcements', []);
await route('/api/v1/app-config', {});
await service.send({
  op: 'route',
  method: 'POST',
  path: '/api/v1/auth/token',
  body: json({ data: { token: 'tok-e2e-5f1c9a', token_id: 41, expires_at: '2027-06-01T00:00:00Z', user: account([lanterns]) } }),
});
await route('/api/v1/me', account([lanterns]));
// Once the guild is founded the account has it too.
await route('/api/v1/me', account([lanterns, nightWatch]), { after: { method: 'POST', path: '/api/v1/guilds' } });
await service.send({ op: 'route', method: 'POST', path: '/broadcasting/auth', body: json({ auth: 'fake:signature' }) });
await service.send({ op: 'route', method: 'POST', path: '/api/v1/broadcasting/auth', body: json({ auth: 'fake:signature' }) });
// A kill of the same guild that was logged with Advanced Combat Logging.
const logged = { ...foreign, id: 'c3', title: 'Heroic kill', result: 'kill', size_bytes: 2_000_000, advanced_combatlog_enabled: true };
await service.send({ op: 'route', path: '/api/v1/recordings', body: json({ data: [foreign, logged], meta: { next_cursor: null } }) });
await service.send({ op: 'cloud_recording', id: 'c2', record: foreign, size: 3_000_000 });
// One of the user's own recordings is only in the cloud.
const ownOnly = { ...foreign, id: 'c5', user_id: 7, uploader_name: 'Ana', guild_id: null, title: 'Mythic kill', size_bytes: 1_500_000 };
await service.send({ op: 'route', path: '/api/v1/recordings', query: { uploader: 'me' }, body: json({ data: [ownOnly], meta: { next_cursor: null } }) });
await service.send({ op: 'uploads', part_size: MiB });
// Slow enough that the speed and the time left show before the end.
await service.send({ op: 'slow_storage', pause_ms: 150 });
const bo = { user_id: 9, name: 'Bo', role: 'member', is_owner: false, recorder_class: 'rogue' };
for (const g of [lanterns, nightWatch]) {
  const base = `/api/v1/guilds/${g.id}`;
  const members = [{ user_id: 7, name: 'Ana', role: g.role, is_owner: g.is_owner }, ...(g === nightWatch ? [bo] : [])];
  await service.send({ op: 'route', path: `${base}/members`, body: json({ data: members, meta: { next_cursor: null } }) });
  await service.send({ op: 'route', path: `${base}/invites`, body: json({ data: [], meta: { next_cursor: null } }) });
  await route(`${base}/upload-rules`, { guild: null, member: null });
  await route(`${base}/cleanup-rules`, { rules: [], last_run_at: null, last_run_deleted: 0 });
  await route(`${base}/views`, []);
}
// Cleanup, colour and ownership of the new guild, each answered as saved.
const wipesRule = { enabled: true, content: 'all', result: 'failure', older_than_days: 14 };
await service.send({ op: 'route', method: 'POST', path: '/api/v1/guilds/13/cleanup-rules/preview', body: json({ data: { count: 2, size_bytes: 4_200_000, locked_skipped: 1 } }) });
await service.send({
  op: 'route',
  method: 'PUT',
  path: '/api/v1/guilds/13/cleanup-rules',
  body: json({ data: { rules: [{ id: 1, ...wipesRule }], last_run_at: '2026-12-15T03:00:00Z', last_run_deleted: 4 } }),
});
await service.send({ op: 'route', method: 'PUT', path: '/api/v1/guilds/13/color', body: json({ data: { ...nightWatch, color: '#3FA9C0' } }) });
await service.send({ op: 'route', method: 'POST', path: '/api/v1/guilds/13/transfer', body: json({ data: { ...nightWatch, color: '#3FA9C0', is_owner: false } }) });
await service.send({ op: 'route', method: 'POST', path: '/api/v1/guilds', body: json({ data: nightWatch }), status: 201 });
const invite = {
  id: 3,
  code: 'NIGHTW4TCH',
  url: 'https://dusklanterns.app/join/NIGHTW4TCH',
  role: 'member',
  uses: 0,
  max_uses: 1,
  status: 'active',
  note: null,
  expires_at: '2026-12-22T20:00:00Z',
  created_at: '2026-12-15T20:00:00Z',
};
await service.send({ op: 'route', method: 'POST', path: '/api/v1/guilds/13/invites', body: json({ data: invite }), status: 201 });
// The rule the test sets: no PvP, keys from +10. The service answers with it
// and reads it back from then on.
const savedRule = {
  versions: {},
  default: {
    raid: { allowed: true, difficulties: [] },
    mplus: { allowed: true, min_key_level: 10, max_key_level: null },
    pvp: { allowed: false, brackets: [] },
    clip: { allowed: true },
    other: { allowed: true },
  },
};
// The views library of Lanterns: one published view; publishing answers a
// conflict with the guild's newer revision, unless the view is a fresh one.
const guildView = {
  format: 'dusklanterns.view', version: 1, api: 1, id: 'gv-1', name: 'Interrupt duty', description: 'Kicks per player', author: 'Mira', rev: 3,
  encounters: [], params: [], source: 'function analyze(pull) { return []; }', updated_at: '2026-05-01T00:00:00Z', published_by: { id: 9, name: 'Mira' },
};
await route('/api/v1/guilds/12/views', [guildView, { format: 'other' }]);
await service.send({ op: 'route', method: 'PUT', path: '/api/v1/guilds/12/views/own-1', status: 409, body: json({ error: 'conflict', message: 'The guild has a newer revision', details: { rev: 7 } }) });
await service.send({ op: 'route', method: 'PUT', path: '/api/v1/guilds/12/views/own-2', body: json({ data: { id: 'own-2' } }) });
await service.send({ op: 'route', method: 'PUT', path: '/api/v1/guilds/13/upload-rules', body: json({ data: { user_id: null, upload_permissions: savedRule } }) });
await route('/api/v1/guilds/13/upload-rules', { guild: savedRule, member: null }, { after: { method: 'PUT', path: '/api/v1/guilds/13/upload-rules' } });
// JSON with the keys of every object in order, to compare what was sent.
const canonical = (v) =>
  Array.isArray(v) ? v.map(canonical) : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, canonical(v[k])])) : v;

process.env.VITE_DL_SERVICE_BASE = service.origin;
await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });
const backEnd = startBackEnd(binary, {
  APPDATA: appData,
  DL_UI_DIR: uiDist,
  DL_SERVICE_ORIGIN: service.origin,
  DL_SERVICE_CA: service.ca,
  // No session bus: the token stays in memory for this run.
  DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
  PATH: `${bin}:${process.env.PATH}`,
  DISPLAY: ':e2e',
  NO_COLOR: '1',
});
const problems = [];
const consoleLines = [];
let browser;
let page;
try {
  const url = await backEnd.url;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 820 }, ignoreHTTPSErrors: true });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    localStorage.setItem('ui.onboarded', '1');
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  page = await context.newPage();
  watchPage(page, 'main', problems, [realtimeUnreachable]);
  page.on('console', (m) => consoleLines.push(`${m.type()} ${m.text()}`));
  await page.goto(url);
  await page.waitForSelector('.shell', WAIT);

  const nav = async (view) => {
    await page.click(view === 'library' ? '[data-category="all"]' : `[data-nav="${view}"]`);
    await page.waitForSelector(`[data-view="${view}"]`, WAIT);
  };
  const cloudSettings = async () => {
    await nav('settings');
    await page.click('[data-nav-section="cloud"]');
    await page.waitForSelector('[data-settings="cloud"]', WAIT);
  };
  const entryState = (id) => `[data-test="upload-queue"] li[data-id="${id}"] [data-test="upload-state"]`;
  const pct = async () => Number((await text(page, '[data-test="upload-pct"]')).replace('%', ''));

  // Queues a local recording through the pull list's menu and the target dialog.
  async function upload(lang, id, target, { runs = true } = {}) {
    await nav('library');
    await page.click(`[data-row][data-id="${id}"]`, { button: 'right' });
    await waitText(page, '[data-part="context-menu"] [data-action="upload"]', msg(lang, 'runDetail.uploadLabel'));
    await page.click('[data-part="context-menu"] [data-action="upload"]');
    await page.waitForSelector('[data-part="upload-target"]', WAIT);
    check((await text(page, '[data-part="upload-target"] h3')) === msg(lang, 'uploadModal.title'), `${lang}: the upload asks for its target`);
    await page.click(`[data-part="upload-target"] [data-target="${target}"]`);
    await checkButtonsStyled(page, '[data-part="upload-target"]', `${lang}: the upload target dialog`);
    await shot(page, `upload-target-${lang}`);
    await page.click('[data-action="upload-confirm"]');
    await page.waitForSelector('[data-part="upload-target"]', { state: 'detached', ...WAIT });
    await nav('uploads');
    if (runs) await page.waitForSelector('[data-test="upload-active"]', WAIT);
  }
  // Waits for the upload to reach the storage's end, then announces it processed.
  async function finish(lang, id, sha, guildId) {
    await page.waitForSelector('[data-test="upload-active"][data-status="finalizing"]', WAIT);
    check((await pct()) === 100, `${lang}: the progress reaches 100 %`);
    check(
      (await text(page, '[data-test="upload-active"] .phase')).startsWith(msg(lang, 'uploads.finalizing')),
      `${lang}: then the service processes it`,
    );
    const last = await service.send({ op: 'last_upload' });
    check(last.sha256 === sha, `${lang}: the storage holds exactly the file's bytes`);
    const opened = (await service.send({ op: 'requests', method: 'POST', path: '/api/v1/uploads' })).map((b) => JSON.parse(b));
    check((opened.at(-1).guild_id ?? null) === guildId, `${lang}: the upload went to the chosen library (${guildId ?? 'private'})`);
    await service.send({
      op: 'push',
      channel: 'private-user.7',
      event: 'RecordingUpserted',
      data: {
        recording: { id: last.recording_id, user_id: 7, guild_id: guildId, status: 'ready', title: id, content_type: 'raid', updated_at: new Date().toISOString() },
      },
    });
    await waitText(page, entryState(id), msg(lang, 'uploads.done'));
    check(true, `${lang}: a processed upload reads "${msg(lang, 'uploads.done')}"`);
  }

  // ---- sign-in ----
  await cloudSettings();
  await checkButtonsStyled(page, '[data-settings="cloud"] [data-part="account"]', 'en: the sign-in form');
  await page.fill('[data-field="email"]', 'ana@example.test');
  await page.fill('[data-field="password"]', 'correct horse');
  await page.click('[data-action="login"]');
  await page.waitForSelector('[data-part="signed-in"]', WAIT);
  const [login] = await service.send({ op: 'requests', method: 'POST', path: '/api/v1/auth/token' });
  check(JSON.parse(login).email === 'ana@example.test', 'the sign-in sends the e-mail and password to the service');
  check((await page.$$('[data-part="guilds"] [data-guild]')).length === 1, 'the account\'s guild is listed');
  await service.send({ op: 'wait_subscription', channel: 'private-user.7' });
  await checkButtonsStyled(page, '[data-settings="cloud"] [data-part="account"]', 'en: the signed-in account');
  await checkButtonsStyled(page, '[data-settings="cloud"] [data-part="guilds"]', 'en: the guild list');
  await shot(page, 'settings-en');

  // ---- upload with pause and resume ----
  await upload('en', 'local-1', 'private');
  await page.waitForFunction(() => Number((document.querySelector('[data-test="upload-pct"]')?.textContent ?? '').replace('%', '')) > 0, null, WAIT);
  const early = await pct();
  check(early > 0 && early < 100, `en: the running upload shows its progress (${early} %)`);
  // After two seconds of bytes the speed, the time left and the total left show.
  await page.waitForFunction(
    () =>
      /\/s$/.test(document.querySelector('[data-test="upload-speed"]')?.textContent?.trim() ?? '') &&
      /^(~\d+s|\d\d:\d\d)$/.test(document.querySelector('[data-test="upload-eta"]')?.textContent?.trim() ?? ''),
    null,
    WAIT,
  );
  const eta = await text(page, '[data-test="upload-eta"]');
  check(/^(~\d+s|\d\d:\d\d)$/.test(eta), `en: the running upload shows its time left (${eta}, ${await text(page, '[data-test="upload-speed"]')})`);
  const totalEta = await text(page, '[data-test="upload-total-eta"]');
  check(totalEta === msg('en', 'uploads.totalRemaining', { eta }) || /left in total$/.test(totalEta), `en: the queue shows the time left in total (${totalEta})`);
  await shot(page, 'uploading-en');
  await page.click('[data-test="upload-pause"]');
  await waitText(page, entryState('local-1'), msg('en', 'uploads.paused'));
  const stored = (await service.send({ op: 'last_upload' })).sha256;
  check(stored === null, 'en: a paused upload is not completed on the service');
  check((await page.$(`[data-test="upload-queue"] li[data-id="local-1"] [data-test="upload-resume"]`)) !== null, 'en: a paused upload offers to resume');
  await shot(page, 'paused-en');
  await service.send({ op: 'slow_storage', pause_ms: 0 });
  await page.click('[data-test="upload-queue"] li[data-id="local-1"] [data-test="upload-resume"]');
  await page.waitForSelector('[data-test="upload-active"]', WAIT);
  check(true, 'en: a resumed upload runs again');
  await finish('en', 'local-1', firstSha, null);

  // ---- an upload the guild's rule refuses says which rule ----
  const refusal = { scope: 'guild', game_version: 'retail', source: 'version', activity: 'raid:heroic', reason: 'difficulty' };
  await service.send({
    op: 'once',
    method: 'POST',
    path: '/api/v1/uploads',
    status: 403,
    body: json({ error: 'upload_not_permitted', message: 'The guild rules do not allow this upload', details: { rule: refusal } }),
  });
  await upload('en', 'local-2', '12', { runs: false });
  await waitText(page, entryState('local-2'), msg('en', 'uploads.uploadFailed'));
  const refusedTip = (await page.getAttribute('[data-test="upload-queue"] li[data-id="local-2"]', 'title')) ?? '';
  check(
    refusedTip.includes(`${msg('en', 'uploads.tipQueueError')}: Guild rule allows no Heroic raids in Retail · Lanterns`),
    `en: a refused upload names the guild's rule (${refusedTip.replace(/\n/g, ' | ')})`,
  );
  await shot(page, 'upload-refused-en');

  // ---- another member's upload is a live row of the guild library until it is in the table ----
  await service.send({ op: 'wait_subscription', channel: 'private-guild.12' });
  // The service lists the recording already while its bytes are still coming.
  const liveRec = { id: 'live-1', user_id: 9, user_name: 'Bo', guild_id: 12, status: 'uploading', title: 'Bo - Mythic kill', content_type: 'raid' };
  await service.send({ op: 'push', channel: 'private-guild.12', event: 'RecordingUpserted', data: { recording: { ...liveRec, updated_at: new Date().toISOString() } } });
  const progress = (pct) => ({ recording_id: 'live-1', pct, bytes: pct * 100_000, total_bytes: 10_000_000, title: liveRec.title, uploader_name: 'Bo' });
  await service.send({ op: 'push', channel: 'private-guild.12', event: 'client-UploadProgress', data: progress(40) });
  await page.click('[data-part="libraries"] [data-scope="12"]');
  const liveRow = '[data-test="cloud-table"] tr[data-live="live-1"]';
  await page.waitForSelector(liveRow, WAIT);
  const liveText = (await text(page, liveRow)).replace(/\s+/g, ' ');
  check(
    liveText.includes(liveRec.title) && liveText.includes(msg('en', 'uploads.uploading')) && liveText.includes('Bo') && liveText.includes('40%'),
    `en: another member's running upload shows in the guild library with its uploader and progress (${liveText})`,
  );
  await service.send({ op: 'push', channel: 'private-guild.12', event: 'client-UploadProgress', data: progress(100) });
  await page.waitForSelector(liveRow, { ...WAIT, state: 'detached' });
  check(true, 'en: the live row goes at 100 %');
  await page.click('[data-part="libraries"] [data-scope="private"]');

  // ---- share the uploaded recording for a week ----
  const rid = (await service.send({ op: 'last_upload' })).recording_id;
  const ownRec = { id: rid, user_id: 7, guild_id: null, status: 'ready', title: 'local-1', content_type: 'raid', is_public: false, analysis_public: false };
  const shareUrl = `https://dusklanterns.app/watch/${rid}?s=e2e`;
  await route(`/api/v1/recordings/${rid}/share`, { url: shareUrl });
  await service.send({
    op: 'route',
    method: 'PATCH',
    path: `/api/v1/recordings/${rid}`,
    body: json({ data: { ...ownRec, shared_until: '2026-12-30T00:00:00Z', share_url: shareUrl, updated_at: new Date().toISOString() } }),
  });
  const ownRow = `[data-test="cloud-table"] tr[data-id="${rid}"]`;
  await page.waitForSelector(ownRow, WAIT);
  await page.click(`${ownRow} [data-test="row-menu"]`);
  await page.click(`${ownRow} [data-test="row-visibility"]`);
  await page.waitForSelector('[data-part="visibility"]', WAIT);
  await page.waitForFunction((url) => document.querySelector('[data-field="share-link"]')?.value === url, shareUrl, WAIT);
  check(true, 'en: the visibility dialog shows the service\'s share link');
  await checkButtonsStyled(page, '[data-part="visibility"]', 'en: the visibility dialog');
  await page.click('[data-part="visibility"] [data-days="7"]');
  check(
    (await text(page, '[data-part="reach"]')).startsWith(msg('en', 'uploads.reachUntil', { date: '' }).trim().replace(/\.$/, '')),
    'en: a week\'s share says until when the link works',
  );
  await shot(page, 'visibility-en');
  await page.click('[data-action="visibility-save"]');
  await page.waitForSelector('[data-part="visibility"]', { state: 'detached', ...WAIT });
  await settled(async () => (await service.send({ op: 'requests', method: 'PATCH', path: `/api/v1/recordings/${rid}` })).length);
  const [patched] = await service.send({ op: 'requests', method: 'PATCH', path: `/api/v1/recordings/${rid}` });
  const patch = JSON.parse(patched ?? '{}');
  check(patch.is_public === false && patch.share_days === 7 && patch.guild_id === null, `en: the share for 7 days is saved on the service (${patched})`);

  // ---- download another member's recording ----
  await page.click('[data-scope="12"]');
  await page.waitForSelector('[data-test="cloud-table"] tr[data-id="c2"]', WAIT);
  await page.waitForSelector('[data-test="cloud-table"] tr[data-id="c3"]', WAIT);
  await checkNoLogMarks(page, 'en');
  await checkButtonsStyled(page, '[data-test="uploads-page"]', 'en: the uploads page');
  await shot(page, 'guild-table-en');
  await page.click('[data-test="cloud-table"] tr[data-id="c2"] [data-test="row-menu"]');
  await waitText(page, '[data-test="cloud-table"] tr[data-id="c2"] [data-test="row-download"]', msg('en', 'downloads.actionSave'));
  await checkButtonsStyled(page, '[data-test="cloud-table"] tr[data-id="c2"] .menu', 'en: the row menu');
  await page.click('[data-test="cloud-table"] tr[data-id="c2"] [data-test="row-download"]');
  await page.waitForSelector('[data-test="download-queue"]', WAIT);
  await settled(() => existsSync(saved) && statSync(saved).size === 3_000_000);
  check(existsSync(saved) && statSync(saved).size === 3_000_000, 'en: another member\'s recording is saved where the dialog said, whole');
  await shot(page, 'download-en');

  // ---- all of one's own that is only in the cloud: the dialog, cancelled ----
  await page.click('[data-action="download-all"]');
  await page.waitForSelector('[data-part="download-all"]', WAIT);
  check((await text(page, '[data-part="download-all"] h3')) === msg('en', 'downloads.allOwnTitle', { n: 1 }), 'en: "download all of mine" asks for the one own recording');
  check((await text(page, '[data-part="download-all-message"]')).startsWith('1.5 MB'), 'en: with its size');
  await checkButtonsStyled(page, '[data-part="download-all"]', 'en: the download-all dialog');
  await shot(page, 'download-all-en');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-part="download-all"]', { state: 'detached', ...WAIT });

  // ---- the pull menu of the uploaded recording: its link ----
  await nav('library');
  // The library reads the recording's new cloud link.
  await page.click('[data-part="pull-list"] [data-action="refresh"]');
  await page.waitForSelector('[data-part="pull-list"] [data-action="refresh"]:not([disabled])', WAIT);
  await page.click('[data-row][data-id="local-1"]', { button: 'right' });
  await page.waitForSelector('[data-part="context-menu"] [data-action="copy-link"]', WAIT);
  const entries = await page.$$eval('[data-part="context-menu"] li', (li) => li.map((x) => x.getAttribute('data-action')));
  check(entries.includes('share') && entries.includes('open-link') && !entries.includes('upload'), `en: the menu of an uploaded recording offers sharing, not uploading (${entries})`);
  await page.click('[data-part="context-menu"] [data-action="copy-link"]');
  await page.waitForSelector(`.toast:has-text("${msg('en', 'uploads.linkCopied')}")`, WAIT);
  check((await page.evaluate(() => navigator.clipboard.readText())) === shareUrl, 'en: "Copy link" puts the service\'s share link on the clipboard');

  // ---- found a guild, invite, change a rule ----
  await cloudSettings();
  // A quiet window's times: the picker, typing and the keys between the segments.
  await page.click('[data-action="quiet-add"]');
  const startField = page.locator('[data-part="quiet-hours"] [data-window="0"] .time-field').first();
  const seg = async (name) => startField.locator(`[data-seg="${name}"]`).inputValue();
  await startField.locator('[data-action="time-pick"]').click();
  await startField.locator('[data-part="time-picker"] [data-hour="21"]').click();
  check(await startField.locator('[data-part="time-picker"]').isVisible(), 'en: picking an hour keeps the time picker open');
  await startField.locator('[data-part="time-picker"] [data-minute="45"]').click();
  check((await startField.locator('[data-part="time-picker"]').count()) === 0 && (await seg('hour')) === '21' && (await seg('minute')) === '45', 'en: picking a minute closes it with 21:45');
  await startField.locator('[data-seg="hour"]').fill('');
  await startField.locator('[data-seg="hour"]').pressSequentially('7');
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-seg'));
  check((await seg('hour')) === '07' && (await focused()) === 'minute', 'en: typing 7 in the hour commits 07 and moves to the minutes');
  await startField.locator('[data-seg="minute"]').fill('');
  await page.keyboard.press('Backspace');
  check((await focused()) === 'hour', 'en: Backspace in an empty minute moves to the hour');
  check((await page.$$('[data-part="quiet-hours"] .bar .mark')).length === 3, 'en: the day bar has its quarter marks');
  await shot(page, 'quiet-window-en');
  await page.click('[data-part="quiet-hours"] [data-window="0"] button.ghost');
  await page.uncheck('[data-field="quiet-enabled"]');
  await page.click('[data-action="found-guild"]');
  await page.fill('[data-field="guild-name"]', 'Night Watch');
  await checkButtonsStyled(page, '[data-part="guild-create"]', 'en: the founding dialog');
  await shot(page, 'guild-create-en');
  await page.click('[data-action="guild-create"]');
  await page.waitForSelector('[data-part="guild-manage"] [data-part="invites"]', WAIT);
  const [founded] = await service.send({ op: 'requests', method: 'POST', path: '/api/v1/guilds' });
  check(JSON.parse(founded).name === 'Night Watch', 'en: founding sends the guild\'s name');
  // A new guild opens with the invite form.
  await page.waitForSelector('[data-part="invite-form"]', WAIT);
  await checkButtonsStyled(page, '[data-part="guild-manage"]', 'en: the invite form');
  await page.click('[data-action="invite-create"]');
  await page.waitForSelector('[data-part="invite-created"]', WAIT);
  check((await page.inputValue('[data-field="invite-url"]')) === invite.url, 'en: the new invite shows its link');
  const invites = await service.send({ op: 'requests', method: 'POST', path: '/api/v1/guilds/13/invites' });
  const made = JSON.parse(invites[0] ?? '{}');
  check(invites.length === 1 && made.role === 'member' && made.max_uses === 1, `en: the invite was made on the service (${invites[0]})`);
  await checkButtonsStyled(page, '[data-part="guild-manage"]', 'en: the invites tab with a new invite');
  await shot(page, 'invite-en');

  // The new guild as the Mythic+ target: its rules summary, whose Edit opens the rules tab.
  await page.click('[data-action="guild-close"]');
  const mplusTarget = '[data-row="mplus"] select[data-field="target"]';
  await page.selectOption(mplusTarget, '13');
  const summary = '[data-part="target-rules"] [data-guild="13"]';
  await waitText(page, `${summary} > small`, msg('en', 'uploadRules.unrestricted'));
  await page.click(`${summary} [data-action="summary-edit"]`);
  await page.click('[data-part="guild-manage"] [data-tab="rules"]');
  await page.waitForSelector('[data-part="rules"] [data-field="unrestricted"]', WAIT);
  await page.uncheck('[data-part="rules"] [data-field="unrestricted"]');
  await page.uncheck('[data-part="rules"] [data-field="pvp"]');
  await page.fill('[data-part="rules"] [data-field="min-key"]', '10');
  await page.click('[data-action="rules-save"]');
  await settled(async () => (await service.send({ op: 'requests', method: 'PUT', path: '/api/v1/guilds/13/upload-rules' })).length);
  const [rules] = await service.send({ op: 'requests', method: 'PUT', path: '/api/v1/guilds/13/upload-rules' });
  const sent = JSON.parse(rules ?? '{}');
  check(
    json(canonical(sent)) === json(canonical({ permissions: savedRule, user_id: null })),
    `en: the changed rule is saved on the service (${rules})`,
  );
  await page.waitForSelector(`.toast:has-text("${msg('en', 'guilds.rules.saved')}")`, WAIT);
  check(!(await page.$('[data-part="rules-error"]')), 'en: and the dialog reports no error');
  check(
    !(await page.isChecked('[data-part="rules"] [data-field="unrestricted"]')) && (await page.inputValue('[data-part="rules"] [data-field="min-key"]')) === '10',
    'en: the rules tab shows the saved rule',
  );
  await checkButtonsStyled(page, '[data-part="guild-manage"]', 'en: the upload rules tab');
  await shot(page, 'rules-en');

  // Cleanup: a preset rule, its preview, saved.
  await page.click('[data-part="guild-manage"] [data-tab="cleanup"]');
  await page.waitForSelector('[data-action="cleanup-preset-wipes"]', WAIT);
  await page.click('[data-action="cleanup-preset-wipes"]');
  await waitText(page, '[data-part="cleanup-preview"]', `${msg('en', 'guilds.cleanup.preview', { n: 2, size: '4.2 MB' })} · ${msg('en', 'guilds.cleanup.previewLocked', { n: 1 })}`);
  check(true, 'en: the cleanup preview shows what would go and what stays locked');
  await checkButtonsStyled(page, '[data-part="guild-manage"]', 'en: the cleanup tab with a rule');
  await shot(page, 'cleanup-en');
  await page.click('[data-action="cleanup-save"]');
  await settled(async () => (await service.send({ op: 'requests', method: 'PUT', path: '/api/v1/guilds/13/cleanup-rules' })).length);
  const [cleanup] = await service.send({ op: 'requests', method: 'PUT', path: '/api/v1/guilds/13/cleanup-rules' });
  check(json(canonical(JSON.parse(cleanup ?? '{}'))) === json(canonical({ rules: [wipesRule] })), `en: the cleanup rule is saved on the service (${cleanup})`);
  await page.waitForSelector('[data-part="cleanup"] .ok', WAIT);

  // Colour: typed without "#" in lower case, sent as #3FA9C0.
  await page.click('[data-part="guild-manage"] [data-tab="settings"]');
  // A name being typed survives the guild record that the colour brings back.
  await page.fill('[data-field="guild-rename"]', 'Night Watch II');
  await page.fill('[data-field="guild-color"]', '3fa');
  await page.press('[data-field="guild-color"]', 'Enter');
  check((await page.getAttribute('[data-field="guild-color"]', 'class'))?.includes('invalid'), 'en: a three-digit colour is refused');
  await page.fill('[data-field="guild-color"]', '3fa9c0');
  await page.press('[data-field="guild-color"]', 'Enter');
  await settled(async () => (await service.send({ op: 'requests', method: 'PUT', path: '/api/v1/guilds/13/color' })).length);
  const colors = await service.send({ op: 'requests', method: 'PUT', path: '/api/v1/guilds/13/color' });
  check(colors.length === 1 && JSON.parse(colors[0]).color === '#3FA9C0', `en: the colour is saved on the service (${colors.join(' ')})`);
  await page.waitForFunction(() => document.querySelector('[data-field="guild-color"]')?.getAttribute('placeholder') === '#3FA9C0', null, WAIT);
  check((await page.inputValue('[data-field="guild-rename"]')) === 'Night Watch II', 'en: the name being typed is kept when the guild record changes');
  await checkButtonsStyled(page, '[data-part="guild-manage"]', 'en: the settings tab');
  await shot(page, 'guild-settings-en');
  await page.click('[data-part="guild-manage"] [data-tab="plan"]');
  await page.waitForSelector('[data-part="guild-manage"] [data-part="plan"]', WAIT);
  await checkButtonsStyled(page, '[data-part="guild-manage"]', 'en: the plan tab');
  await shot(page, 'guild-plan-en');

  // Ownership to Bo, after a confirmation.
  await page.click('[data-part="guild-manage"] [data-tab="members"]');
  await page.waitForSelector('[data-part="members"] [data-member="9"] [data-action="member-transfer"]', WAIT);
  await checkButtonsStyled(page, '[data-part="guild-manage"]', 'en: the members tab');
  await shot(page, 'guild-members-en');
  // Bo's own rules open from his row; his name has his class colour.
  const boColour = await page.$eval('[data-part="members"] [data-member="9"] b', (b) => getComputedStyle(b).color);
  check(boColour === 'rgb(255, 244, 104)', `en: a member's name has the colour of his class (${boColour})`);
  await page.click('[data-part="members"] [data-member="9"] [data-action="member-rules"]');
  await page.waitForSelector('[data-part="rules"] [data-scope="9"].on', WAIT);
  await page.waitForSelector('[data-part="rules"] [data-field="unrestricted"]', WAIT);
  check(
    (await text(page, '[data-part="rules"] .editor > b')) === 'Bo' && (await text(page, '[data-part="rules"] .editor > small')) === msg('en', 'guilds.rules.memberSub'),
    'en: "Rules" of a member opens that member\'s rules, not the guild\'s',
  );
  await shot(page, 'member-rules-en');
  await page.click('[data-part="guild-manage"] [data-tab="members"]');
  await page.waitForSelector('[data-part="members"] [data-member="9"] [data-action="member-transfer"]', WAIT);
  await page.click('[data-part="members"] [data-member="9"] [data-action="member-transfer"]');
  await waitText(page, '[data-part="confirm"] h3', msg('en', 'guilds.members.transferTitle', { name: 'Bo' }));
  await checkButtonsStyled(page, '[data-part="confirm"]', 'en: the confirmation over the guild dialog');
  // The picture once the dialog has faded in.
  await page.waitForFunction(() => document.querySelector('[data-part="confirm"] .dialog')?.getAnimations().every((a) => a.playState === 'finished'), null, WAIT);
  await shot(page, 'guild-confirm-en');
  await page.click('[data-action="confirm"]');
  await page.waitForSelector(`.toast:has-text("${msg('en', 'guilds.members.transferred', { name: 'Bo' })}")`, WAIT);
  const [transfer] = await service.send({ op: 'requests', method: 'POST', path: '/api/v1/guilds/13/transfer' });
  check(JSON.parse(transfer ?? '{}').user_id === 9, `en: the guild is handed to Bo on the service (${transfer})`);
  await page.click('[data-action="guild-close"]');
  // The summary shows the rules saved in the dialog, not the ones it first read.
  await page.waitForSelector(`${summary} ul li`, WAIT);
  const summaryText = (await text(page, summary)).replace(/\s+/g, ' ');
  check(
    summaryText.includes(msg('en', 'uploadRules.keyFrom', { n: 10 })) && !summaryText.includes(msg('en', 'uploadRules.unrestricted')),
    `en: the target's rules summary follows the saved rules (${summaryText})`,
  );
  await page.selectOption(mplusTarget, '');

  // ---- German: an upload into the new guild ----
  await nav('settings');
  await page.click('[data-nav-section="general"]');
  await page.click('[data-field="language"] .select');
  await page.click('.select-list li:text-is("Deutsch")');
  await page.click('[data-action="save"]');
  await page.waitForFunction(() => document.documentElement.lang === 'de', null, WAIT);
  await page.click('[data-nav-section="cloud"]');
  await page.waitForSelector('[data-settings="cloud"] [data-guild="13"]', WAIT);
  await shot(page, 'settings-de');
  await upload('de', 'local-2', '13');
  await finish('de', 'local-2', secondSha, 13);
  await shot(page, 'uploads-de');
  await page.click('[data-scope="12"]');
  await page.waitForSelector('[data-test="cloud-table"] tr[data-id="c2"]', WAIT);
  await page.waitForSelector('[data-test="cloud-table"] tr[data-id="c3"]', WAIT);
  await checkNoLogMarks(page, 'de');
  check((await text(page, entryState('local-2'))) === msg('de', 'uploads.done'), 'de: the queue speaks German');
  await shot(page, 'library-de');
  // The uploads page with its rows at the three window sizes: nothing runs out, every control can be clicked.
  for (const [width, height] of [[1280, 720], [1400, 850], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    await page.waitForSelector('[data-test="cloud-table"] tr[data-id="c2"]', WAIT);
    // Toasts pass by on purpose; a click takes each away.
    for (const toast of await page.$$('.toast')) await toast.click().catch(() => {});
    await page.waitForSelector('.toast', { state: 'detached', ...WAIT });
    await shot(page, `uploads-de-${width}x${height}`);
    const out = await overflowing(page, ['.rail', '[data-test="uploads-page"]']);
    check(out.length === 0, `de ${width}×${height}: nothing on the uploads page runs out of its column${out.length ? ` (${out.join('; ')})` : ''}`);
    const covered = await unclickable(page, '[data-test="uploads-page"]');
    check(covered.length === 0, `de ${width}×${height}: every control of the uploads page can be clicked${covered.length ? ` (${covered.join('; ')})` : ''}`);
  }
  // A low window with a guild's sub-filter open: the rail's scopes give way, the account row stays in view.
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.click('[data-part="scope-nav"] [data-scope-item="12"]');
  await page.waitForSelector('[data-part="scope-nav"] [data-part="guild-sub"]', WAIT);
  const accountSeen = await page.evaluate(() => {
    const el = document.querySelector('[data-action="account"]');
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.bottom <= innerHeight && r.top >= 0 && !!hit && el.contains(hit);
  });
  check(accountSeen, 'de: at 1280×720 with a guild sub-filter open the account row stays in view and can be clicked');
  await shot(page, 'rail-guild-sub-de-1280x720');
  await page.click('[data-part="scope-nav"] [data-scope-item="all"]');
  await page.setViewportSize({ width: 1280, height: 820 });
  await cloudSettings();
  await page.click('[data-settings="cloud"] [data-guild="13"]');
  await page.waitForSelector('[data-part="guild-manage"]', WAIT);
  // The focus moves into the dialog as it opens, so Escape closes it without a click inside.
  await page.waitForFunction(() => !!document.querySelector('[data-part="guild-manage"]')?.contains(document.activeElement), null, WAIT);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-part="guild-manage"]', { state: 'detached', ...WAIT });
  check(true, 'de: the guild dialog takes the focus as it opens, and Escape closes it at once');
  await page.click('[data-settings="cloud"] [data-guild="13"]');
  await page.waitForSelector('[data-part="guild-manage"]', WAIT);
  await page.click('[data-part="guild-manage"] [data-tab="rules"]');
  await page.waitForSelector('[data-part="rules"] [data-field="unrestricted"]', WAIT);
  check(
    !(await page.isChecked('[data-part="rules"] [data-field="unrestricted"]')) && (await page.inputValue('[data-part="rules"] [data-field="min-key"]')) === '10',
    'de: the rules tab reads the saved rule back from the service',
  );
  await checkButtonsStyled(page, '[data-part="guild-manage"]', 'de: the upload rules tab');
  await shot(page, 'rules-de');

  const csp = await page.evaluate(() => window.__csp);
  problems.push(...csp.map((c) => `policy: ${c}`));

  // ---- the states a run rarely passes through, set on the harness page ----
  const origin = new URL(url).origin;
  for (const lang of ['en', 'de']) {
    // The main window's context: the shell let it in.
    const h = await context.newPage();
    watchPage(h, `harness-${lang}`, problems, [realtimeUnreachable]);
    await h.goto(`${origin}/e2e/harness.html?page=cloud&lang=${lang}`);
    await h.waitForSelector('[data-test="upload-queue"]', WAIT);
    const state = (id) => text(h, `[data-test="upload-queue"] li[data-id="${id}"] [data-test="upload-state"]`);
    check((await text(h, '[data-test="upload-pct"]')) === '42%', `${lang}: the running upload shows its progress`);
    check((await state('u2')) === msg(lang, 'uploads.queued'), `${lang}: a queued upload says so`);
    check((await state('u3')) === msg(lang, 'uploads.scheduledUntil', { end: '23:30', time: '23:30' }), `${lang}: a held one waits for the end of the quiet hours`);
    check((await state('u5')) === msg(lang, 'uploads.uploadFailed'), `${lang}: a failed one says so`);
    const dl = (id) => text(h, `[data-test="download-queue"] li[data-id="${id}"] [data-test="download-state"]`);
    check((await dl('c8')) === msg(lang, 'downloads.pausedNetwork'), `${lang}: a download cut by the network says so`);
    // The mark joins the local library: the linked pull has a player list.
    check((await noLogMark(h, 'c1')) === null, `${lang}: a recording whose local copy has a player list is not marked`);
    check((await noLogMark(h, 'c2'))?.text === msg(lang, 'noLog.short'), `${lang}: another member's without one is`);
    await checkButtonsStyled(h, '[data-test="uploads-page"]', `${lang}: the uploads page with queues in every state`);
    await shot(h, `states-${lang}`);
    // The perspective chooser counts the pulls of what is ticked.
    await h.goto(`${origin}/e2e/harness.html?page=cloud&lang=${lang}&dialog=povs`);
    await h.waitForSelector('[data-part="download-pov"]', WAIT);
    check((await text(h, '[data-part="download-pov"] h3')) === msg(lang, 'downloads.povTitle'), `${lang}: the chooser asks which perspective`);
    check(await h.isDisabled('[data-action="pov-confirm"]'), `${lang}: with nothing ticked there is nothing to download`);
    await checkButtonsStyled(h, '[data-part="download-pov"]', `${lang}: the perspective chooser`);
    await h.check('[data-part="download-pov"] [data-pov="p2"] input');
    check((await text(h, '[data-action="pov-confirm"]')) === msg(lang, 'downloads.povConfirmN', { n: 3 }), `${lang}: one row of three pulls downloads three`);
    await h.click('[data-action="pov-all"]');
    check((await text(h, '[data-action="pov-confirm"]')) === msg(lang, 'downloads.povConfirmN', { n: 5 }), `${lang}: all rows add up`);
    await shot(h, `perspectives-${lang}`);
    // The rules editor refuses an invalid key level on its tab.
    await h.goto(`${origin}/e2e/harness.html?page=cloud&lang=${lang}&dialog=rules`);
    await h.waitForSelector('[data-part="guild-manage"] [data-part="rules"] [data-field="unrestricted"]', WAIT);
    await h.uncheck('[data-part="rules"] [data-field="unrestricted"]');
    await h.click('[data-part="rules"] [data-tab="beta"]');
    await h.check('[data-part="rules"] [data-field="own-rules"]');
    await h.fill('[data-part="rules"] [data-field="max-key"]', '41');
    await h.click('[data-part="rules"] [data-tab="default"]');
    await h.click('[data-action="rules-save"]');
    await h.waitForSelector('[data-part="rules-error"]', WAIT);
    check(
      (await text(h, '[data-part="rules-error"]')) === msg(lang, 'guilds.rules.keyInvalid', { tab: 'Beta' }),
      `${lang}: a maximum key level of 41 on the beta tab is refused`,
    );
    check((await h.getAttribute('[data-part="rules"] [data-tab="beta"]', 'class'))?.includes('on'), `${lang}: and that tab opens`);
    await shot(h, `rules-invalid-${lang}`);
    problems.push(...(await h.evaluate(() => window.__csp)).map((c) => `policy: ${c}`));

    // Custom views: the guild's library beside the own views; sharing an own
    // view that the guild has in a newer revision says which one it has.
    for (const [id, name] of [['own-1', 'Older copy'], ['own-2', 'Fresh view']]) {
      await invoke(h, 'view_save', {
        view: { format: 'dusklanterns.view', version: 1, api: 1, id, name, description: '', author: 'Ana', rev: 2, encounters: [], params: [], source: 'function analyze(pull) { return []; }', updated_at: '2026-05-01T00:00:00Z' },
      });
    }
    await h.goto(`${origin}/e2e/harness.html?page=views&lang=${lang}`);
    await h.waitForSelector('[data-part="views-tab"] [data-key="g12:gv-1"]', WAIT);
    check((await text(h, '[data-key="g12:gv-1"] small')) === 'Lanterns', `${lang}: a guild view is listed with its guild`);
    const listed = await h.$$eval('[data-part="views-tab"] aside .item', (items) => items.map((x) => x.getAttribute('data-key')));
    check(
      JSON.stringify(listed) === JSON.stringify(['b:builtin-shield-damage', 'own-2', 'own-1', 'g12:gv-1']),
      `${lang}: the built-in for all bosses, the own views and the one readable guild view are listed (${listed.join(', ')})`,
    );
    await h.click('[data-key="g12:gv-1"]');
    await waitText(h, '[data-part="view-meta"]', `${msg(lang, 'views.inGuild', { guild: 'Lanterns' })} · ${msg(lang, 'views.publishedBy', { name: 'Mira' })} · rev 3`);
    check((await h.$$('[data-action="view-unpublish"]')).length === 1 && (await h.$$('[data-action="view-publish"]')).length === 0, `${lang}: a leader may remove the guild view but not share it again`);
    await h.click('[data-key="own-1"]');
    await h.click('[data-action="view-publish"]');
    check((await h.$$eval('[data-part="views-tab"] .menu .list button', (b) => b.map((x) => x.textContent.trim()))).join() === 'Lanterns', `${lang}: only the guild whose views the user manages is offered`);
    await h.click('[data-part="views-tab"] .menu .list [data-guild="12"]');
    await h.waitForFunction((want) => [...document.querySelectorAll('.toast, [data-part="toast"], [role="status"]')].some((x) => x.textContent.includes(want)), msg(lang, 'views.publishOlder', { rev: '7' }), { timeout: 60_000 });
    check(true, `${lang}: sharing a view the guild has in rev 7 says so`);
    await h.click('[data-key="own-2"]');
    await h.click('[data-action="view-publish"]');
    await h.click('[data-part="views-tab"] .menu .list [data-guild="12"]');
    await h.waitForFunction((want) => [...document.querySelectorAll('.toast, [data-part="toast"], [role="status"]')].some((x) => x.textContent.includes(want)), msg(lang, 'views.published'), WAIT);
    const puts = await service.send({ op: 'requests', method: 'PUT', path: '/api/v1/guilds/12/views/own-2' });
    const sent = JSON.parse(puts[puts.length - 1]);
    check(sent.id === 'own-2' && sent.rev === 2 && !('builtin' in sent) && !('origin' in sent), `${lang}: the published view is the stored record (${Object.keys(sent).join(',')})`);
    await shot(h, `views-guild-${lang}`);
    problems.push(...(await h.evaluate(() => window.__csp)).map((c) => `policy: ${c}`));
    await h.close();
  }
  check(problems.length === 0, `no console error, failed request or policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
} catch (e) {
  // What the page showed and what went wrong on the way, for the log.
  if (page) await shot(page, 'failure').catch(() => {});
  for (const p of problems) console.log(`# ${p}`);
  for (const w of consoleLines) console.log(`# console: ${w}`);
  console.log('# listings', (await service.send({ op: 'requests', method: 'GET', path: '/api/v1/recordings' })).length);
  throw e;
} finally {
  await browser?.close();
  await stopProcess(backEnd.child);
  await service.stop();
  rmSync(work, { recursive: true, force: true });
}
