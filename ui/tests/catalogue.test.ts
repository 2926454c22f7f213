import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { sourceFiles } from './support/sources';
import { className, keyPath, makeI18n, messages, setLanguage, specName } from '../src/i18n';

// The full key list both catalogues must hold, one dotted path a line.
const KEYS = readFileSync(resolve(__dirname, 'message-keys.txt'), 'utf8').split('\n').filter(Boolean);

function leaves(tree: unknown, prefix: string[] = [], out = new Map<string, unknown>()) {
  if (tree && typeof tree === 'object') {
    for (const [k, v] of Object.entries(tree)) leaves(v, [...prefix, k], out);
  } else {
    out.set(prefix.join('.'), tree);
  }
  return out;
}

const placeholders = (text: string) =>
  [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))]
    .filter((n) => n !== 'n' && n !== 'count')
    .sort();

describe.each(['en', 'de'] as const)('%s catalogue', (lang) => {
  const flat = leaves(messages[lang]);

  it('holds exactly the listed keys, each a non-empty text', () => {
    expect([...flat.keys()].sort()).toEqual([...KEYS].sort());
    const bad = [...flat].filter(([, v]) => typeof v !== 'string' || v.trim() === '');
    expect(bad).toEqual([]);
  });

  it('resolves every key in its own language without falling back', () => {
    const i18n = makeI18n(lang);
    const missing: string[] = [];
    i18n.global.setMissingHandler((_l, key) => {
      missing.push(key);
      return '';
    });
    const fallen: string[] = [];
    for (const key of KEYS) {
      const path = keyPath(...key.split('.'));
      if (!i18n.global.te(path, lang)) fallen.push(key);
      else i18n.global.t(path, { n: 2, count: 2 }, 2);
    }
    expect(fallen).toEqual([]);
    expect(missing).toEqual([]);
  });
});

describe('both catalogues', () => {
  const en = leaves(messages.en);
  const de = leaves(messages.de);

  it('use the same named placeholders for every key', () => {
    const differ = KEYS.filter(
      (k) => JSON.stringify(placeholders(String(en.get(k)))) !== JSON.stringify(placeholders(String(de.get(k)))),
    );
    expect(differ).toEqual([]);
  });

  it('give German at most as many plural forms as English, never a plural where English has none', () => {
    const forms = (s: string) => s.split(' | ').length;
    const odd = KEYS.filter((k) => {
      const e = forms(String(en.get(k)));
      const d = forms(String(de.get(k)));
      return d > e || (e === 1 && d > 1);
    });
    expect(odd).toEqual([]);
  });
});

describe('the sources', () => {
  // Every key a component or module names as it stands (t('a.b'), key: 'a.b')
  // is one of the listed keys, so both languages hold it.
  const files = sourceFiles();
  const listed = new Set(KEYS);
  it('name only listed keys', () => {
    const unknown: string[] = [];
    for (const file of files) {
      const text = readFileSync(file, 'utf8');
      const named = [
        ...text.matchAll(/\b(?:t|\$t|te)\(\s*'([a-zA-Z][\w-]*(?:\.[\w-]+)+)'/g),
        ...text.matchAll(/\bkey:\s*'([a-z]\w*(?:\.\w+)+)'/g),
      ].map((m) => m[1]);
      for (const key of named) if (!listed.has(key)) unknown.push(`${file.slice(file.indexOf('src/'))}: ${key}`);
    }
    expect(files.length).toBeGreaterThan(100);
    expect(unknown).toEqual([]);
  });
});

describe('this system in the texts', () => {
  // Texts the interface shows on this Linux build: no other system's names,
  // versions or programs.
  const foreign: [string, RegExp][] = [
    ['Windows and its versions', /\bWindows\b|\bWin ?1[01]\b|\b1809\b/],
    ['Windows programs', /\.exe\b|\bExplorer\b|Task-?Manager/i],
    ['Windows interfaces', /Graphics Capture|WebView2|Direct3D|WASAPI|Credential Manager/],
  ];
  describe.each(['en', 'de'] as const)('%s', (lang) => {
    const flat = [...leaves(messages[lang])];
    it.each(foreign)('names no %s', (_what, pattern) => {
      expect(flat.filter(([, v]) => pattern.test(String(v))).map(([k]) => k)).toEqual([]);
    });
    it.each(foreign)('the help and the views guide name no %s', (_what, pattern) => {
      const lines = ['help', 'lib/analysis/viewGuide'].flatMap((dir) =>
        readFileSync(resolve(__dirname, `../src/${dir}/${lang}.md`), 'utf8')
          .split('\n')
          .filter((line) => pattern.test(line))
          .map((line) => `${dir}: ${line}`),
      );
      expect(lines).toEqual([]);
    });
  });
});

describe('plural rule', () => {
  const cases: [string, string, number, string][] = [
    ['en', 'bossPicker.pulls', 0, '0 pulls'],
    ['en', 'bossPicker.pulls', 1, '1 pull'],
    ['en', 'bossPicker.pulls', 2, '2 pulls'],
    ['en', 'bossPicker.pulls', -1, '-1 pull'],
    ['en', 'guilds.invites.joins', 0, 'No joins'],
    ['en', 'guilds.invites.joins', 1, 'One join'],
    ['en', 'guilds.invites.joins', 5, '5 joins'],
    ['de', 'guilds.invites.joins', 0, 'Kein Beitritt'],
    ['de', 'guilds.invites.joins', 7, '7 Beitritte'],
    ['en', 'diagnose.age.secs', 1, 'a second'],
    ['de', 'diagnose.age.secs', 3, '3 Sekunden'],
    ['de', 'deathView.healSpells', 1, '1 Zauber'],
    ['de', 'deathView.healSpells', 4, '4 Zauber'],
    ['en', 'app.disk.cleanedMany', 3, '3 old recordings'],
    ['en', 'bulkDelete.lockedNote', 1, '1 locked recording is kept.'],
    ['en', 'bulkDelete.lockedNote', 2, '2 locked recordings are kept.'],
    ['de', 'bulkDelete.lockedNote', 1, '1 gesperrte Aufnahme bleibt erhalten.'],
    ['de', 'bulkDelete.lockedNote', 3, '3 gesperrte Aufnahmen bleiben erhalten.'],
  ];
  it.each(cases)('%s %s with %d', (lang, key, n, expected) => {
    const i18n = makeI18n(lang as 'en' | 'de');
    expect(i18n.global.t(key, n)).toContain(expected);
  });

  it('writes the literal @ and keeps named arguments', () => {
    const i18n = makeI18n('en');
    expect(i18n.global.t('result.wipePct', { pct: 12 })).toBe('Wipe @ 12%');
    expect(i18n.global.t('settings.cloud.emailPlaceholder')).toBe('you@example.com');
    expect(i18n.global.t(keyPath('inspect', 'specs', 'Beast Mastery'))).toBe('Beast Mastery');
  });
});

describe('class and specialisation names', () => {
  // The records keep English specialisation names and class keys.
  it.each([
    ['en', 'Beast Mastery', 'hunter', 'Beast Mastery', 'Hunter'],
    ['de', 'Beast Mastery', 'hunter', 'Tierherrschaft', 'Jäger'],
    ['de', 'Restoration', 'DRUID', 'Wiederherstellung', 'Druide'],
    ['de', 'Mystery', 'nobody', 'Mystery', 'nobody'],
    ['de', '', '', '', ''],
  ])('%s: %s the %s', (lang, spec, cls, wantSpec, wantClass) => {
    setLanguage(lang);
    try {
      expect([specName(spec), className(cls)]).toEqual([wantSpec, wantClass]);
    } finally {
      setLanguage('en');
    }
  });
});

describe('replay texts', () => {
  // The values the replay views pass, and the English text they give.
  const cases: [string, Record<string, string | number>, string][] = [
    ['replay.noMap', { id: 1807 }, 'There is no map image for this zone (map 1807) yet.'],
    ['replay.log.row.cast', { what: 'Shadow Nova' }, 'casts Shadow Nova'],
    ['replay.raid.cell', { name: 'Anna', hp: 'dead', pct: 0 }, 'Anna: dead'],
    ['replay.raidDebuff.left', { s: '2.5' }, '2.5 s'],
  ];
  it.each(cases)('%s shows what its view passes', (key, args, english) => {
    expect(makeI18n('en').global.t(key, args)).toBe(english);
    const german = makeI18n('de').global.t(key, args);
    for (const [name, v] of Object.entries(args)) {
      if (name !== 'pct') expect(german).toContain(String(v));
    }
  });
});
