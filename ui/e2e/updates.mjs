// End-to-end check of the updater, the news, the changelog, the account
// notices and the realtime channel against the real back end and the fake
// service:
//   node e2e/updates.mjs <dusklanterns binary> <fake_service_server binary> <output folder>
// The pages are built with the fake service as the service address; the back
// end talks to it too. A release published on the realtime channel lights the
// update row without a reload; an install the running copy cannot take shows
// its refusal; the announcements dialog, the side cards and the changelog
// since the last version behave as the user sees them. No console error, no
// failed request and no policy violation may occur.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { WAIT, check, msg, startBackEnd, startFakeService, stopProcess, uiDir, watchPage } from './backend.mjs';

const [binary, fakeServiceProgram, outDir = '.'] = process.argv.slice(2);
if (!binary || !fakeServiceProgram) {
  console.error('usage: node e2e/updates.mjs <dusklanterns binary> <fake_service_server binary> [output folder]');
  process.exit(2);
}
const work = mkdtempSync(join(tmpdir(), 'dl-ui-updates-'));
const appData = join(work, 'appdata');
const uiDist = join(work, 'ui');
mkdirSync(join(appData, 'DuskLanterns'), { recursive: true });
mkdirSync(outDir, { recursive: true });

const text = async (page, selector) => ((await page.textContent(selector)) ?? '').trim();
async function waitText(page, selector, wanted) {
  await page.waitForFunction(
    ({ selector, wanted }) => document.querySelector(selector)?.textContent?.includes(wanted),
    { selector, wanted },
    WAIT,
  );
}
async function shot(page, name) {
  const path = join(outDir, `ui-${name}.png`);
  await page.screenshot({ path });
  console.log(`screenshot - ${path}`);
}
const json = (value) => JSON.stringify(value);

const service = await startFakeService(fakeServiceProgram);
const release = (version, notes) =>
  json({
    version,
    notes,
    pub_date: '2026-12-14T10:00:00Z',
    platforms: { 'linux-x86_64': { url: `${service.origin}/downloads/app.tar.gz`, signature: 'c2lnbmF0dXJl' } },
  });
const noRelease = { status: 204, body: '' };
await service.send({ op: 'route', path: '/api/v1/releases/latest', ...noRelease });
await service.send({ op: 'route', path: '/api/v1/releases/latest', query: { channel: 'stable' }, ...noRelease });
await service.send({ op: 'route', path: '/recorder/version.json', ...noRelease });
await service.send({
  op: 'route',
  path: '/api/v1/announcements',
  body: json({
    data: [
      { id: 'a1', type: 'warning', title: 'Maintenance tonight', body: 'Uploads pause from 22:00.', link: 'https://dusklanterns.app/status', link_label: null, display: 'modal', image_url: null },
      { id: 'a2', type: 'info', title: 'Guild pages are new', body: 'Have a look.', link: 'https://discord.gg/dusk', link_label: 'Tell us', display: 'toast', image_url: null },
    ],
  }),
});
await service.send({ op: 'route', path: '/api/v1/app-config', body: json({ data: { discord_url: 'https://discord.gg/dusk' } }) });
await service.send({ op: 'route', path: '/downloads/app.tar.gz', body: 'not an archive', type: 'application/gzip' });

process.env.VITE_DL_SERVICE_BASE = service.origin;
await build({
  configFile: join(uiDir, 'e2e/vite.harness.config.ts'),
  logLevel: 'warn',
  build: { outDir: uiDist, emptyOutDir: true },
});
const backEnd = startBackEnd(binary, {
  APPDATA: appData,
  DL_UI_DIR: uiDist,
  DL_SERVICE_ORIGIN: service.origin,
  DL_SERVICE_CA: service.ca,
  NO_COLOR: '1',
  // No session bus, so no tray icon either.
  DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
});
const problems = [];
let browser;
try {
  const url = await backEnd.url;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  // The fake service's certificate comes from an authority made for this run.
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 820 }, ignoreHTTPSErrors: true });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    // The first load only: a user who ran 0.1.20 before and has seen the wizard.
    if (!sessionStorage.getItem('seeded')) {
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('ui.onboarded', '1');
      localStorage.setItem('dl.changelog.seen', '0.1.20');
    }
  });
  const page = await context.newPage();
  watchPage(page, 'main', problems);
  await page.goto(url);
  await page.waitForSelector('.shell', WAIT);

  // ---- news and the changelog since the last version ----
  await page.waitForSelector('[data-part="announcements"] [data-announcement="a1"]', WAIT);
  check((await page.$$('[data-part="announcements"] [data-announcement]')).length === 1, 'the dialog lists the one announcement meant for it');
  check((await text(page, '[data-part="announcements"] h2')) === msg('en', 'announcements.title'), 'the news dialog has its head');
  check(
    (await text(page, '[data-announcement="a1"] [data-action="announcement-link"]')) === `${msg('en', 'announcements.learnMore')} →`,
    'an announcement without a label offers "Learn more"',
  );
  check((await page.$('[data-part="changelog"]')) === null, 'the changelog waits while the news are shown');
  await shot(page, 'announcements');
  await page.click('[data-announcement="a1"] [data-action="announcement-close"]');
  await page.waitForSelector('[data-part="announcements"]', { state: 'detached', ...WAIT });
  check(
    (await page.evaluate(() => localStorage.getItem('announcements.dismissed'))) === '["a1"]',
    'a dismissed announcement is remembered',
  );

  await page.waitForSelector('[data-part="changelog"]', WAIT);
  check(
    (await text(page, '[data-part="changelog"] h2')) === msg('en', 'changelog.titleNew', { v: '0.1.25', version: '0.1.25' }),
    'the changelog opens at start with what is new since 0.1.20',
  );
  const fresh = await page.$$eval('[data-part="changelog"] [data-release]', (els) => els.map((e) => e.getAttribute('data-release')));
  check(json(fresh) === json(['0.1.25', '0.1.24', '0.1.23', '0.1.22', '0.1.21']), 'it lists 0.1.21 to 0.1.25 only');
  check((await page.$$('[data-part="since-last"]')).length === 5, 'each of them is marked as new');
  await shot(page, 'changelog-new');
  await page.click('[data-action="changelog-show-all"]');
  check((await page.$$('[data-part="changelog"] [data-release]')).length === 30, '"Show all versions" lists every release');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-part="changelog"]', { state: 'detached', ...WAIT });
  check(true, 'Escape closes the changelog');

  // ---- side cards, once the window is free ----
  await page.waitForSelector('[data-part="community-card"]', WAIT);
  await page.waitForSelector('[data-announcement-card="a2"]', WAIT);
  check(
    (await text(page, '[data-part="community-card"] b')) === msg('en', 'community.popup.title'),
    'the community invitation shows beside the announcement card',
  );
  await shot(page, 'side-cards');
  await page.click('[data-action="community-later"]');
  await page.waitForSelector('[data-part="community-card"]', { state: 'detached', ...WAIT });
  check((await page.evaluate(() => localStorage.getItem('community.discordPopupSnoozes'))) === '1', '"Later" snoozes the invitation');
  await page.click('[data-action="announcement-card-close"]');
  await page.waitForSelector('[data-announcement-card="a2"]', { state: 'detached', ...WAIT });
  check(true, 'a card closes with its announcement');

  // ---- the beta card of the rail ----
  await page.click('[data-action="beta"]');
  await page.waitForSelector('[data-part="beta-card"]', WAIT);
  check((await text(page, '[data-part="beta-card"] p')) === msg('en', 'beta.body'), 'the beta button opens its card');
  check((await page.$('[data-action="beta-join"]')) !== null, 'with a known community link it offers to join');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-part="beta-card"]', { state: 'detached', ...WAIT });
  check(true, 'Escape closes the beta card');

  // ---- a release published on the realtime channel ----
  await service.send({ op: 'wait_subscription', channel: 'public' });
  check(true, 'the page subscribes to the public channel');
  await service.send({ op: 'wait_message', event: 'pusher:ping' });
  check(true, 'it pings the channel once connected');
  check((await page.$('[data-part="update-row"]')) === null, 'no update row while none is offered');
  const notes = 'de:\nSchnellere Pulls\nen:\nFaster pulls';
  await service.send({ op: 'route', path: '/api/v1/releases/latest', body: release('0.1.26', notes) });
  await service.send({ op: 'route', path: '/api/v1/releases/latest', query: { channel: 'stable' }, body: release('0.1.26', notes) });
  await service.send({ op: 'push', channel: 'public', event: 'ReleasePublished', data: { channel: 'stable' } });
  await waitText(page, '[data-part="update-row"]', 'v0.1.26');
  check((await text(page, '[data-part="update-row"] button')).startsWith(msg('en', 'update.available')), 'the pushed release lights the update row live');
  await shot(page, 'update-row');

  const downloadsBefore = (await service.send({ op: 'requests', method: 'GET', path: '/downloads/app.tar.gz' })).length;
  const blockedRow = await text(page, '[data-part="update-row"] [data-part="update-blocked"]');
  check(blockedRow === msg('en', 'update.blockedNotInstalled'), `a copy that is no installed layout says so in the interface language: ${blockedRow}`);
  check(await page.isDisabled('[data-action="update-install"]'), 'the row offers no install it would refuse');
  await page.click('[data-action="update-install"]', { force: true });
  check(
    (await service.send({ op: 'requests', method: 'GET', path: '/downloads/app.tar.gz' })).length === downloadsBefore,
    'the blocked update downloads nothing',
  );

  await page.click('[data-nav="settings"]');
  await page.waitForSelector('[data-settings="general"] [data-part="version"]', WAIT);
  check(
    (await text(page, '[data-settings="general"] [data-part="update-blocked"]')) === msg('en', 'update.blockedNotInstalled'),
    'the settings name the found version with why this copy cannot install it',
  );
  check((await text(page, '[data-settings="general"] [data-part="version"]')).includes('v0.1.26'), 'the found version shows beside the reason');
  check(
    (await text(page, '[data-settings="general"] [data-part="no-tray"]')) === msg('en', 'settings.general.noTray'),
    'without a tray the behaviour switches say what closing and a minimised start do',
  );
  check((await text(page, '[data-part="update-notes"] .hint')) === 'Faster pulls', 'its notes show in the interface language');
  await shot(page, 'settings-update');

  // ---- the account notices ----
  const harness = await context.newPage();
  watchPage(harness, 'notices', problems);
  await harness.goto(`${new URL(url).origin}/e2e/harness.html?page=notices&lang=en`);
  await harness.waitForSelector('[data-part="notices"]', WAIT);
  check((await harness.getAttribute('[data-part="notices"]', 'data-level')) === 'danger', 'an error notice marks the dialog as danger');
  check((await text(harness, '[data-part="notices"] h2')) === msg('en', 'notices.title'), 'the notices dialog has its head');
  const body = (key) => text(harness, `[data-notice="${key}"] p`);
  check((await body('storage_ending')).startsWith('1 day left, until '), 'one day left and a deadline read in the singular');
  check((await body('payment_failed')) === msg('en', 'notices.generic.body'), 'neither days nor deadline give the generic body');
  check((await body('something_new')) === msg('en', 'notices.generic.bodyDays', { days: 4 }, 1), 'days alone give the days text');
  check(
    (await harness.getAttribute('[data-notice="something_new"]', 'data-severity')) === 'info',
    'an unknown severity counts as info',
  );
  check(
    (await text(harness, '[data-notice="storage_ending"] [data-action="notice-action"]')) === `${msg('en', 'notices.generic.action')} →`,
    'a notice with an address offers its action',
  );
  await shot(harness, 'notices');
  await harness.click('[data-action="notices-close"]');
  await harness.waitForSelector('[data-part="notices"]', { state: 'detached', ...WAIT });
  check(true, 'closing hides the notices');

  for (const p of [page, harness]) {
    const csp = await p.evaluate(() => window.__csp);
    problems.push(...csp.map((c) => `policy: ${c}`));
  }
  check(problems.length === 0, `no console error, failed request or policy violation${problems.length ? `: ${problems.join('; ')}` : ''}`);
} finally {
  await browser?.close();
  await stopProcess(backEnd.child);
  await service.stop();
  rmSync(work, { recursive: true, force: true });
}
