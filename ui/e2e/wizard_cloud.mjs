// End-to-end check of the set-up wizard's cloud step in Chromium against the
// real back end, which talks to the fake service program:
//   node e2e/wizard_cloud.mjs <dusklanterns binary> <dlctl binary> <fake_service_server binary> [output folder]
// In English: a wrong password is refused with its text, the right one signs
// in; a pasted text that is no invite is refused in the page, an unknown code
// by the service, and an invite link joins its guild; an upload rule edited
// on the step is saved with the wizard at its end. In German, after a sign-out:
// the Battle.net sign-in, finished by a stand-in browser that follows the
// start page to the loopback callback, and a join by the bare code. No
// work-in-progress badge; screenshots of each state; no console error, failed
// request or policy violation may occur.
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { WAIT, check, msg, realtimeUnreachable, settled, startBackEnd, startFakeService, stopProcess, uiDir, watchPage } from './backend.mjs';
import { text, toStep } from './wizard_steps.mjs';

const [binary, dlctl, fakeServiceProgram, outDir = '.'] = process.argv.slice(2);
if (!binary || !dlctl || !fakeServiceProgram) {
  console.error('usage: node e2e/wizard_cloud.mjs <dusklanterns binary> <dlctl binary> <fake_service_server binary> [output folder]');
  process.exit(2);
}
const work = mkdtempSync(join(tmpdir(), 'dl-ui-wizard-cloud-'));
const appData = join(work, 'appdata');
const uiDist = join(work, 'ui');
const bin = join(work, 'bin');
const opened = join(work, 'opened.txt');
for (const dir of [join(appData, 'DuskLanterns'), bin]) mkdirSync(dir, { recursive: true });
mkdirSync(outDir, { recursive: true });
writeFileSync(join(appData, 'DuskLanterns', 'config.toml'), `recordings_dir = ${JSON.stringify(join(work, 'recordings'))}\n`);
// The browser: a stand-in for xdg-open that notes every address and, for the
// Battle.net start page, answers the loopback callback with a code and the state.
writeFileSync(
  join(bin, 'xdg-open'),
  `#!/usr/bin/env node
const fs = require('node:fs');
const url = new URL(process.argv[2]);
fs.appendFileSync(${JSON.stringify(opened)}, url.href + '\\n');
if (url.pathname === '/auth/blizzard/start') {
  const back = new URL(url.searchParams.get('redirect_uri'));
  back.searchParams.set('code', 'bnet-code-1');
  back.searchParams.set('state', url.searchParams.get('state'));
  fetch(back).then((r) => r.text()).catch(() => process.exit(1));
}
`,
);
chmodSync(join(bin, 'xdg-open'), 0o755);

const json = (value) => JSON.stringify(value);
const service = await startFakeService(fakeServiceProgram);
const route = (path, data, more = {}) => service.send({ op: 'route', path, body: json({ data }), ...more });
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
  storage: { used_bytes: 0, reserved_bytes: 0, limit_bytes: 50_000_000_000 },
  permissions: Object.fromEntries(
    ['rename', 'delete', 'manage_members', 'change_roles', 'transfer', 'edit_upload_rules', 'edit_member_downloads', 'edit_logo', 'manage_invites', 'create_leader_invites', 'manage_billing', 'edit_cleanup_rules', 'manage_views'].map((k) => [k, false]),
  ),
  billing_url: null,
};
const account = (guilds) => ({
  id: 7,
  name: 'Ana',
  email: 'ana@example.test',
  role: 'user',
  plan: { name: 'Free', slug: 'free', storage_gb: 20, retention_days: 30 },
  storage: { used_bytes: 0, reserved_bytes: 0, limit_bytes: 20_000_000_000 },
  guilds,
  guild_limit: { owned: 0, max: 3 },
  notices: [],
  entitlement: null,
  release_channel: 'stable',
});
const grant = (token, guilds = []) => json({ data: { token, token_id: 41, expires_at: '2027-06-01T00:00:00Z', user: account(guilds) } });
const noRelease = { status: 204, body: '' };
await service.send({ op: 'route', path: '/api/v1/releases/latest', ...noRelease });
await service.send({ op: 'route', path: '/api/v1/releases/latest', query: { channel: 'stable' }, ...noRelease });
await service.send({ op: 'route', path: '/recorder/version.json', ...noRelease });
await route('/api/v1/announcements', []);
await route('/api/v1/app-config', {});
await service.send({ op: 'route', method: 'POST', path: '/broadcasting/auth', body: json({ auth: 'fake:signature' }) });
await service.send({ op: 'route', method: 'POST', path: '/api/v1/broadcasting/auth', body: json({ auth: 'fake:signature' }) });
await service.send({ op: 'route', path: '/api/v1/recordings', body: json({ data: [], meta: { next_cursor: null } }) });
// E-mail sign-in: only the right password gets a token.
const refuse = (status, error, message) => ({ status, body: json({ error, message }) });
await service.send({ op: 'route', method: 'POST', path: '/api/v1/auth/token', ...refuse(401, 'invalid_credentials', 'Wrong e-mail or password') });
await service.send({ op: 'route', method: 'POST', path: '/api/v1/auth/token', body_has: '"correct horse"', body: grant('tok-mail-1') });
// (by then the account is in the guild it joined)
await service.send({ op: 'route', method: 'POST', path: '/api/v1/auth/battlenet/token', body: grant('tok-bnet-1', [lanterns]) });
await service.send({ op: 'route', method: 'DELETE', path: '/api/v1/auth/token', status: 204, body: '' });
// Joining: only the code of the invite is known; afterwards the account has the guild.
await service.send({ op: 'route', method: 'POST', path: '/api/v1/guilds/join', ...refuse(404, 'invalid_code', 'No such invite') });
await service.send({ op: 'route', method: 'POST', path: '/api/v1/guilds/join', body_has: '"LANTERNS88"', body: json({ data: lanterns }) });
await route('/api/v1/me', account([]));
await route('/api/v1/me', account([lanterns]), { after: { method: 'POST', path: '/api/v1/guilds/join' } });
const base = `/api/v1/guilds/${lanterns.id}`;
await service.send({ op: 'route', path: `${base}/members`, body: json({ data: [], meta: { next_cursor: null } }) });
await route(`${base}/upload-rules`, { guild: null, member: null });
await route(`${base}/views`, []);
const requests = async (method, path) => (await service.send({ op: 'requests', method, path })).map((b) => (b ? JSON.parse(b) : null));

process.env.VITE_DL_SERVICE_BASE = service.origin;
await build({ configFile: join(uiDir, 'e2e/vite.harness.config.ts'), logLevel: 'warn', build: { outDir: uiDist, emptyOutDir: true } });
const env = {
  APPDATA: appData,
  DL_UI_DIR: uiDist,
  DL_SERVICE_ORIGIN: service.origin,
  DL_SERVICE_CA: service.ca,
  // No session bus: the token stays in memory for this run.
  DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
  PATH: `${bin}:${process.env.PATH}`,
  DISPLAY: '',
  NO_COLOR: '1',
};
const backEnd = startBackEnd(binary, env);
const problems = [];
let browser;
try {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  // The realtime channel of the fake service has a certificate of the test's own authority.
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 860 }, ignoreHTTPSErrors: true });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  watchPage(page, 'wizard', problems, [realtimeUnreachable]);
  async function shot(name) {
    const path = join(outDir, `ui-wizard-cloud-${name}.png`);
    await page.screenshot({ path });
    console.log(`screenshot - ${path}`);
  }
  const step = '[data-part="wizard"] [data-step="cloud"]';
  await page.goto(await backEnd.url);
  await page.waitForSelector('[data-part="wizard"]', WAIT);

  async function toCloud(lang) {
    while (Number(await page.getAttribute('[data-part="wizard"]', 'data-step')) > 1) await page.click('[data-action="wizard-back"]');
    await page.click(`[data-lang="${lang}"]`);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang, WAIT);
    await toStep(page, 7);
    await page.waitForSelector(step, WAIT);
    check((await text(page, `${step} h2`)) === msg(lang, 'onboarding.s6.title'), `${lang}: the cloud step is titled "${msg(lang, 'onboarding.s6.title')}"`);
    check((await page.$$('[data-part="wizard"] [data-wip]')).length === 0, `${lang}: it shows no work-in-progress badge`);
  }
  async function joinWith(lang, input, error) {
    await page.fill(`${step} [data-field="join-code"]`, input);
    await page.press(`${step} [data-field="join-code"]`, 'Enter');
    if (error) {
      await page.waitForFunction((s) => !!document.querySelector(`${s} [data-part="join-error"]`) && !document.querySelector(`${s} [data-action="join"]`).disabled, step, WAIT);
      check((await text(page, `${step} [data-part="join-error"]`)) === msg(lang, error), `${lang}: "${input}" is refused: ${msg(lang, error)}`);
    } else {
      // The chip may stand from an earlier join: the join is done once the field is cleared too.
      await page.waitForFunction(
        ([s, id]) => !!document.querySelector(`${s} [data-part="guild-chips"] [data-guild="${id}"]`) && document.querySelector(`${s} [data-field="join-code"]`).value === '',
        [step, lanterns.id],
        WAIT,
      ).catch(async (e) => {
        await shot(`join-failed-${lang}`);
        throw new Error(`${e.message}: ${await page.textContent(step)}`);
      });
      check((await page.inputValue(`${step} [data-field="join-code"]`)) === '' && !(await page.isVisible(`${step} [data-part="join-error"]`)), `${lang}: "${input}" joins ${lanterns.name} and clears the field`);
    }
  }

  // ---- English: e-mail and password, a join by link, an upload rule ----
  await toCloud('en');
  check((await text(page, '[data-action="wizard-next"]')) === `${msg('en', 'onboarding.skip')} →`, 'en: signed out, the step can be skipped');
  check(
    (await text(page, `${step} [data-action="login-battlenet"]`)) === msg('en', 'settings.cloud.battlenetBtn') &&
      (await page.isDisabled(`${step} [data-action="login"]`)),
    'en: it offers Battle.net, and the e-mail sign-in waits for both fields',
  );
  await shot('signed-out-en');
  await page.fill(`${step} [data-field="email"]`, '  ana@example.test ');
  await page.fill(`${step} [data-field="password"]`, 'wrong horse');
  await page.press(`${step} [data-field="password"]`, 'Enter');
  await page.waitForSelector(`${step} [data-part="login-error"]`, WAIT);
  check((await text(page, `${step} [data-part="login-error"]`)) === msg('en', 'settings.cloud.loginFailed'), 'en: a wrong password is refused with its text');
  await shot('login-failed-en');
  await page.fill(`${step} [data-field="password"]`, 'correct horse');
  await page.click(`${step} [data-action="login"]`);
  await page.waitForSelector(`${step} [data-part="signed-in"]`, WAIT);
  const logins = await requests('POST', '/api/v1/auth/token');
  check(logins.length === 2 && logins[1].email === 'ana@example.test' && logins[1].password === 'correct horse', 'en: the sign-in sends the trimmed e-mail and the password');
  check((await text(page, `${step} [data-part="account-name"]`)) === 'Ana' && (await page.$('[data-part="wizard"] .frame.wide')) !== null, 'en: signed in, the step shows the account, wide');
  check((await text(page, '[data-action="wizard-next"]')) === `${msg('en', 'onboarding.next')} →`, 'en: and "Next" instead of "Skip"');
  await joinWith('en', 'not an invite!', 'settings.cloud.joinErr.format');
  await joinWith('en', 'https://dusklanterns.app/join/WRONGCODE1', 'settings.cloud.joinErr.invalid_code');
  await shot('join-refused-en');
  await joinWith('en', 'https://dusklanterns.app/join/LANT-ERNS-88', null);
  const joins = await requests('POST', '/api/v1/guilds/join');
  check(joins.map((j) => j.invite_code).join() === 'WRONGCODE1,LANTERNS88', `en: the service got the codes read from the links (${joins.map((j) => j.invite_code)})`);
  // An upload rule set on the step: keys from +12.
  await page.waitForSelector(`${step} [data-part="auto-upload"] [data-row="mplus"]`, WAIT);
  await page.check(`${step} [data-row="mplus"] [data-field="row-on"]`);
  await page.fill(`${step} [data-row="mplus"] [data-field="mplus-min"]`, '12');
  await page.press(`${step} [data-row="mplus"] [data-field="mplus-min"]`, 'Tab');
  await shot('signed-in-en');
  await page.click('[data-action="wizard-next"]');
  await page.waitForSelector('[data-part="wizard"] [data-step="done"]', WAIT);
  check((await page.$$('[data-step="done"] .cloud-card')).length === 0, 'en: signed in, the end page offers no cloud set-up');
  await page.click('[data-action="wizard-open"]');
  await page.waitForSelector('[data-part="wizard"]', { state: 'detached', ...WAIT });
  const disk = JSON.parse(execFileSync(dlctl, ['settings', 'get'], { env: { ...process.env, APPDATA: appData }, encoding: 'utf8' }));
  check(disk.auto_upload_mplus === true && disk.auto_upload_mplus_min_level === 12, `en: the upload rule edited on the step is saved with the wizard (${disk.auto_upload_mplus}, +${disk.auto_upload_mplus_min_level})`);

  // ---- German: signed out, then Battle.net, a join by the bare code ----
  await page.evaluate(() => localStorage.removeItem('ui.onboarded'));
  await page.reload();
  await page.waitForSelector('[data-part="wizard"]', WAIT);
  await toCloud('de');
  await page.click(`${step} [data-action="logout"]`);
  await page.waitForSelector(`${step} [data-action="login-battlenet"]`, WAIT);
  check((await requests('DELETE', '/api/v1/auth/token')).length === 1, 'de: "Abmelden" signs out at the service');
  check(
    (await text(page, `${step} [data-action="register"]`)) === `${msg('de', 'onboarding.s6.register')} ↗` && (await text(page, `${step} .or`)) === msg('de', 'settings.cloud.or'),
    'de: signed out, the step offers the registration',
  );
  await shot('signed-out-de');
  // The registration opens the service's page in the browser.
  await page.click(`${step} [data-action="register"]`);
  const registered = async () => existsSync(opened) && readFileSync(opened, 'utf8').split('\n').includes(`${service.origin}/register`);
  // (the stand-in browser notes it once it has started: a deadline only a hang reaches)
  await settled(registered);
  check(await registered(), `de: "${msg('de', 'onboarding.s6.register')}" opens ${service.origin}/register`);
  await page.click(`${step} [data-action="login-battlenet"]`);
  await page.waitForSelector(`${step} [data-part="signed-in"]`, WAIT);
  const starts = readFileSync(opened, 'utf8').split('\n').filter((l) => l.includes('/auth/blizzard/start'));
  const exchanges = await requests('POST', '/api/v1/auth/battlenet/token');
  check(starts.length === 1 && starts[0].startsWith(`${service.origin}/auth/blizzard/start?`), 'de: Battle.net opens the start page of the service in the browser');
  check(exchanges.length === 1 && exchanges[0].code === 'bnet-code-1' && exchanges[0].code_verifier?.length >= 43, 'de: the code of the callback is exchanged with its verifier');
  check((await text(page, `${step} [data-part="account-name"]`)) === 'Ana', 'de: signed in with Battle.net, the step shows the account');
  check((await page.$$(`${step} [data-part="guild-chips"] [data-guild="${lanterns.id}"]`)).length === 1, 'de: the account\'s guild is listed');
  await joinWith('de', 'kurz', 'settings.cloud.joinErr.format');
  await joinWith('de', 'lanterns88', null);
  await shot('signed-in-de');
  check((await page.$$(`${step} [data-action="register"]`)).length === 0, 'de: signed in, the step offers no registration');
  for (const v of await page.evaluate(() => window.__csp)) problems.push(`policy: ${v}`);
  check(problems.length === 0, `no console error, failed request or policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
} finally {
  await browser?.close();
  await stopProcess(backEnd.child);
  await service.stop();
  rmSync(work, { recursive: true, force: true });
}
