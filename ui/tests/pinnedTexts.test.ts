import { describe, expect, it } from 'vitest';
import { messages } from '../src/i18n';

// The texts users meet first, pinned word for word in both languages:
// a catalogue edit that rewords one of them has to change this table too.

const WIZARD: [key: string, en: string, de: string][] = [
  ['onboarding.back', 'Back', 'Zurück'],
  ['onboarding.exit', 'Later', 'Später'],
  ['onboarding.exitTip', 'Close setup (Esc), nothing is saved. You can reopen it any time under Settings → General.', 'Einrichtung schließen (Esc), nichts wird gespeichert. Du kannst sie jederzeit unter Einstellungen → Allgemein wieder öffnen.'],
  ['onboarding.next', 'Next', 'Weiter'],
  ['onboarding.s1.b1', 'Auto-records raids and M+, no button needed', 'Nimmt Raids und M+ automatisch auf, ohne Knopfdruck'],
  ['onboarding.s1.b2', 'Game, voice chat and your voice, each adjustable', 'Spiel, Sprachchat und deine Stimme, jeweils einstellbar'],
  ['onboarding.s1.b3', 'Every pull, wipe and kill instantly searchable', 'Jeder Pull, Wipe und Kill sofort durchsuchbar'],
  ['onboarding.s1.sub', 'Your automatic WoW recorder for raids and M+. Set it up once, record everything.', 'Deine automatische WoW-Aufnahme für Raids und M+. Einmal einrichten, alles aufnehmen.'],
  ['onboarding.s1.welcome', 'Welcome to', 'Willkommen bei'],
  ['onboarding.s2.browse', 'Browse manually', 'Von Hand wählen'],
  ['onboarding.s2.detect', 'Auto-detect WoW', 'WoW automatisch finden'],
  ['onboarding.s2.detectFail', 'WoW not found. Start WoW first or pick the path manually.', 'WoW nicht gefunden. Starte zuerst WoW oder wähle den Pfad von Hand.'],
  ['onboarding.s2.detecting', 'Searching…', 'Suche…'],
  ['onboarding.s2.empty', 'No path added yet', 'Noch kein Pfad hinzugefügt'],
  ['onboarding.s2.title', 'WoW Installation', 'WoW-Installation'],
  ['onboarding.s3.browse', 'Choose folder', 'Ordner wählen'],
  ['onboarding.s3.default', 'Default (Videos/DuskLanterns)', 'Standard (Videos/DuskLanterns)'],
  ['onboarding.s3.title', 'Recordings Directory', 'Aufnahmeordner'],
  ['onboarding.s3log.step3', 'Logging stays on until you quit WoW, so repeat it once after every game start.', 'Das Logging bleibt an, bis du WoW beendest; wiederhole es also nach jedem Spielstart einmal.'],
  ['onboarding.s3log.title', 'Turn on combat logging', 'Kampflog einschalten'],
  ['onboarding.s4.heroic', 'Heroic', 'Heroisch'],
  ['onboarding.s4.mplusHint', 'Record all Mythic+ keys', 'Alle Mythisch+-Keys aufnehmen'],
  ['onboarding.s4.mythic', 'Mythic', 'Mythisch'],
  ['onboarding.s4.normal', 'Normal', 'Normal'],
  ['onboarding.s4.pvpHint', 'Rated Battlegrounds & Arena', 'Gewertete Schlachtfelder & Arena'],
  ['onboarding.s4.raids', 'Raids', 'Raids'],
  ['onboarding.s4.raidsHint', 'Auto-record Normal, Heroic, Mythic and LFR', 'Normal, Heroisch, Mythisch und LFR automatisch aufnehmen'],
  ['onboarding.s4.title', 'Activities', 'Aktivitäten'],
  ['onboarding.s5.cloudCta', 'Set up now', 'Jetzt einrichten'],
  ['onboarding.s5.cloudTitle', 'Cloud & auto-upload', 'Cloud & automatisches Hochladen'],
  ['onboarding.s5.open', 'Open app', 'App öffnen'],
  ['onboarding.s5.settings', 'Customize encoder & overlays', 'Encoder & Overlays anpassen'],
  ['onboarding.s5.sub', 'Start WoW and begin a raid or M+. DuskLanterns records automatically.', 'Starte WoW und beginne einen Raid oder M+. DuskLanterns nimmt automatisch auf.'],
  ['onboarding.s5.title', 'All set!', 'Alles bereit!'],
  ['onboarding.s5a.title', 'Sound', 'Ton'],
  ['onboarding.s6.register', 'No account yet? Register on the website', 'Noch kein Konto? Auf der Website registrieren'],
  ['onboarding.s6.title', 'Cloud', 'Cloud'],
  ['onboarding.saveFailed', 'The settings could not be saved: {error}', 'Die Einstellungen konnten nicht gespeichert werden: {error}'],
  ['onboarding.skip', 'Skip', 'Überspringen'],
  ['onboarding.start', 'Get started →', 'Los geht\'s →'],
  ['onboarding.steps.act', 'Activities', 'Aktivitäten'],
  ['onboarding.steps.audio', 'Sound', 'Ton'],
  ['onboarding.steps.cloud', 'Cloud', 'Cloud'],
  ['onboarding.steps.dir', 'Location', 'Speicherort'],
  ['onboarding.steps.log', 'Combat log', 'Kampflog'],
  ['onboarding.steps.wow', 'WoW', 'WoW'],
  ['onboarding.stepsLabel', 'Setup', 'Einrichtung'],
  ['settings.cloud.battlenetBtn', 'Sign in with Battle.net', 'Mit Battle.net anmelden'],
  ['settings.cloud.battlenetConnecting', 'Waiting for Battle.net…', 'Warte auf Battle.net…'],
  ['settings.cloud.joinGuildBtn', 'Join a guild', 'Gilde beitreten'],
  ['settings.cloud.joinGuildTitle', 'Join a guild', 'Gilde beitreten'],
  ['settings.cloud.joining', 'Joining…', 'Trete bei…'],
  ['settings.cloud.loggingIn', 'Logging in…', 'Melde an…'],
  ['settings.cloud.loginBtn', 'Log in', 'Anmelden'],
  ['settings.cloud.loginFailed', 'Login failed. Please check your email and password.', 'Anmeldung fehlgeschlagen. Bitte prüfe E-Mail und Passwort.'],
  ['settings.cloud.loginUnreachable', 'Server unreachable.', 'Server nicht erreichbar.'],
  ['settings.cloud.logoutBtn', 'Log out', 'Abmelden'],
  ['settings.cloud.or', 'or', 'oder'],
  ['settings.cloud.rulesHead', 'Upload rules', 'Upload-Regeln'],
];

const SECTION_HEADINGS: [key: string, en: string, de: string][] = [
  ['settings.act.head', 'Activities', 'Aktivitäten'],
  ['settings.act.secActs', 'Activities', 'Aktivitäten'],
  ['settings.audio.head', 'Sound', 'Ton'],
  ['settings.audio.secApps', 'Programs', 'Programme'],
  ['settings.audio.secVoice', 'Microphone', 'Mikrofon'],
  ['settings.cloud.head', 'Cloud upload', 'Cloud-Upload'],
  ['settings.games.head', 'Games', 'Spiele'],
  ['settings.games.secAddon', 'WoW addon', 'WoW-Addon'],
  ['settings.games.secInstalls', 'Installations', 'Installationen'],
  ['settings.general.head', 'General', 'Allgemein'],
  ['settings.general.secBehavior', 'Behavior', 'Verhalten'],
  ['settings.general.secLang', 'Language & region', 'Sprache & Region'],
  ['settings.general.secList', 'Recordings list', 'Aufnahmeliste'],
  ['settings.general.secUpdates', 'Version & updates', 'Version & Updates'],
  ['settings.integrations.head', 'Integrations', 'Integrationen'],
  ['settings.legal.head', 'About & Legal', 'Über & Rechtliches'],
  ['settings.overlay.head', 'Overlay', 'Overlay'],
  ['settings.overlay.secSlots', 'Cover slots', 'Abdeckflächen'],
  ['settings.storage.head', 'Storage', 'Speicher'],
  ['settings.storage.secCap', 'Storage cap', 'Speichergrenze'],
  ['settings.storage.secCleanup', 'Clean up automatically', 'Automatisch aufräumen'],
  ['settings.storage.secDir', 'Location', 'Speicherort'],
  ['settings.storage.secFree', 'Keep free', 'Frei halten'],
  ['settings.video.head', 'Video', 'Video'],
  ['settings.video.secEncoder', 'Encoder', 'Encoder'],
  ['settings.video.secPicture', 'Picture', 'Bild'],
];

const ERROR_TOASTS: [key: string, en: string, de: string][] = [
  ['errors.unexpected', 'Something went wrong. The error is in the log; you can report it under "Send logs to support" in the settings.', 'Etwas ist schiefgelaufen. Der Fehler steht im Log; du kannst ihn in den Einstellungen unter „Logs an den Support senden“ melden.'],
  ['errors.loadRecordings', 'The recordings could not be loaded.', 'Die Aufnahmen konnten nicht geladen werden.'],
  ['errors.saveSettings', 'The settings could not be saved.', 'Die Einstellungen konnten nicht gespeichert werden.'],
  ['errors.visibility', 'The visibility could not be changed.', 'Die Sichtbarkeit konnte nicht geändert werden.'],
  ['errors.guildMove', 'The recording could not be moved to the guild.', 'Die Aufnahme konnte nicht in die Gilde verschoben werden.'],
  ['errors.lock', 'The lock could not be changed.', 'Die Sperre konnte nicht geändert werden.'],
  ['errors.reveal', 'The folder could not be opened.', 'Der Ordner konnte nicht geöffnet werden.'],
  ['errors.openLink', 'No browser could be started to open the link.', 'Es konnte kein Browser gestartet werden, um den Link zu öffnen.'],
  ['errors.openFile', 'No program could be started to open the file.', 'Es konnte kein Programm gestartet werden, um die Datei zu öffnen.'],
  ['errors.deleteCloud', 'The cloud recording could not be deleted.', 'Die Cloud-Aufnahme konnte nicht gelöscht werden.'],
  ['errors.deleteLocal', 'The recording could not be deleted from this PC.', 'Die Aufnahme konnte nicht von diesem PC gelöscht werden.'],
  ['errors.deleteMany', '{n} recordings could not be deleted.', '{n} Aufnahmen konnten nicht gelöscht werden.'],
];

// Labels a page shows without a sentence around them: drop-down entries,
// build steps, chart categories and buttons.
const LABELS: [key: string, en: string, de: string][] = [
  ['settings.region.eu', 'Europe (EU)', 'Europa (EU)'],
  ['settings.region.tw', 'Taiwan (TW)', 'Taiwan (TW)'],
  ['settings.games.version.forever', 'WoW Forever', 'WoW Forever'],
  ['settings.integrations.reparseStatus_phases', 'phases detected', 'Phasen erkannt'],
  ['settings.storage.raid_kill', 'Raid Kills', 'Raid-Kills'],
  ['settings.storage.battleground', 'Battleground', 'Schlachtfeld'],
  ['settings.storage.secCleanupDesc', 'Two limits, one rule: the oldest unprotected recordings go first.', 'Zwei Grenzen, eine Regel: Die ältesten ungeschützten Aufnahmen gehen zuerst.'],
  ['analysisFail.stepDone.read', 'Fight range read ({size})', 'Kampfbereich gelesen ({size})'],
  ['analysisFail.stepTodo.parsed', 'Evaluate events', 'Ereignisse auswerten'],
  ['analysisFail.why.log_missing', 'The WoW log file with this fight is gone.', 'Die WoW-Logdatei mit diesem Kampf ist weg.'],
  ['uploadRules.kind.mplus', 'Mythic+ keys', 'Mythisch+-Keys'],
  ['bulkDelete.onlyLocal', 'Local only', 'Nur lokal'],
  ['downloads.tipError', 'Reason', 'Grund'],
];

function text(lang: 'en' | 'de', key: string): unknown {
  let node: unknown = messages[lang];
  for (const part of key.split('.')) node = (node as Record<string, unknown> | undefined)?.[part];
  return node;
}

describe.each([
  ['the set-up wizard', WIZARD],
  ['the settings sections\' headings', SECTION_HEADINGS],
  ['the error toasts', ERROR_TOASTS],
  ['the bare labels', LABELS],
] as const)('%s', (_name, table) => {
  it.each(table)('%s reads as written in English and German', (key, en, de) => {
    expect([text('en', key), text('de', key)]).toEqual([en, de]);
  });
});
