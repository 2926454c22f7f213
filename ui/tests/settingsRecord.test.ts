import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { defaultSettings, SECTION_KEYS } from '../src/settings/form';
import { familyDefault, FILTER_KEYS, UPLOAD_KEYS } from '../src/settings/logic';
import type { UserSettings } from '../src/settings/form';

// The back end's settings record as it answers it (the golden files of
// tests/config/golden_test.cpp): every key at its default, and every key set.
const golden = join(import.meta.dirname, '../../tests/config/golden');
const record = (name: string) => JSON.parse(readFileSync(join(golden, name), 'utf8')) as Record<string, unknown>;
const DEFAULT = record('user_settings_default.json');
const ALL_SET = record('user_settings_all_set.json');
const RECORD_KEYS = Object.keys(DEFAULT);

const kindOf = (v: unknown) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

// The members of `export interface NAME { ... }` in a source file, each with
// the kinds of value its type allows ("number | null" gives number and null).
function interfaceMembers(file: string, name: string): Map<string, Set<string>> {
  const text = readFileSync(join(import.meta.dirname, '../src', file), 'utf8');
  const body = new RegExp(`export interface ${name} \\{([^}]*)\\}`).exec(text);
  if (!body) throw new Error(`no interface ${name} in ${file}`);
  const members = new Map<string, Set<string>>();
  for (const m of body[1].matchAll(/^\s*(\w+)\??:\s*([^;]+);/gm)) {
    const kinds = m[2].split('|').map((t) => t.trim()).map((t) =>
      ['boolean', 'number', 'string', 'null'].includes(t) ? t : t.endsWith('[]') ? 'array' : 'object');
    members.set(m[1], new Set(kinds));
  }
  return members;
}

describe('the interface and the back end carry one settings record', () => {
  it('both golden records have the same keys in the same order', () => {
    expect(Object.keys(ALL_SET)).toEqual(RECORD_KEYS);
  });

  it('the fresh form has the record\'s keys with its kinds and defaults', () => {
    const form = defaultSettings();
    const missing = RECORD_KEYS.filter((key) => !(key in form));
    const extra = Object.keys(form).filter((key) => !RECORD_KEYS.includes(key));
    expect({ missing, extra }).toEqual({ missing: [], extra: [] });
    for (const key of RECORD_KEYS) expect(kindOf(form[key]), key).toBe(kindOf(DEFAULT[key]));
    // The back end's defaults depend on the machine (the home folder, the
    // system's language, the screen's first cover); the form's stand in
    // until the record is loaded. Every other default is the record's.
    const differ = RECORD_KEYS.filter((key) => JSON.stringify(form[key]) !== JSON.stringify(DEFAULT[key]));
    expect(differ.sort()).toEqual(['cover_slots', 'language', 'recordings_dir']);
  });

  it('every section key is a key of the record and two keys are in no section', () => {
    const inSections = Object.values(SECTION_KEYS).flat();
    expect(inSections.filter((key) => !RECORD_KEYS.includes(key))).toEqual([]);
    expect(new Set(inSections).size).toBe(inSections.length);
    // Neither has a control in the settings view.
    expect(RECORD_KEYS.filter((key) => !inSections.includes(key))).toEqual(['recorder_backend', 'telemetry_enabled']);
  });

  it('the activity filter keys are the keys of a version\'s own filter record', () => {
    const overrides = ALL_SET.activity_overrides as Record<string, Record<string, unknown>>;
    expect(Object.keys(overrides).length).toBeGreaterThan(0);
    for (const [version, filter] of Object.entries(overrides)) {
      expect([...FILTER_KEYS].sort(), version).toEqual(Object.keys(filter).sort());
    }
    // A retail version without its own record takes the record's values:
    // each of them is there, of the kind the filter record holds.
    const own = familyDefault('retail', ALL_SET as UserSettings);
    for (const key of FILTER_KEYS) expect(kindOf(own[key]), key).toBe(kindOf(overrides.retail[key]));
    for (const key of FILTER_KEYS.filter((k) => k in ALL_SET)) expect(own[key], key).toEqual(ALL_SET[key]);
  });

  it('the wizard\'s upload keys and the auto-upload settings name keys of the record', () => {
    const upload = interfaceMembers('features/uploads/autoUpload.ts', 'AutoUploadSettings');
    expect([...UPLOAD_KEYS].sort()).toEqual([...upload.keys()].sort());
    expect([...upload.keys()].filter((key) => !RECORD_KEYS.includes(key))).toEqual([]);
  });

  it.each([
    ['lib/diagnose.ts', 'DiagnoseSettings'],
    ['features/uploads/autoUpload.ts', 'AutoUploadSettings'],
  ])('%s %s reads keys of the record of the kinds it holds', (file, name) => {
    const members = interfaceMembers(file, name);
    expect(members.size).toBeGreaterThan(5);
    for (const [key, kinds] of members) {
      expect(RECORD_KEYS, key).toContain(key);
      for (const value of [DEFAULT[key], ALL_SET[key]]) expect([...kinds], key).toContain(kindOf(value));
    }
  });

  it('each raid difficulty of the auto-upload record has the members the rules read', () => {
    const members = interfaceMembers('features/uploads/autoUpload.ts', 'RaidDiffConfig');
    const keysText = /export type RaidConfigKey = ([^;]+);/.exec(
      readFileSync(join(import.meta.dirname, '../src/features/uploads/autoUpload.ts'), 'utf8'))![1];
    const difficulties = [...keysText.matchAll(/'(\w+)'/g)].map((m) => m[1]);
    for (const config of [DEFAULT.auto_upload_raid_config, ALL_SET.auto_upload_raid_config] as Record<string, Record<string, unknown>>[]) {
      expect(Object.keys(config).sort()).toEqual([...difficulties].sort());
      for (const [difficulty, entry] of Object.entries(config)) {
        expect(Object.keys(entry).sort(), difficulty).toEqual([...members.keys()].sort());
        for (const [key, value] of Object.entries(entry)) expect([...members.get(key)!], `${difficulty}.${key}`).toContain(kindOf(value));
      }
    }
    expect(defaultSettings().auto_upload_raid_config).toEqual(DEFAULT.auto_upload_raid_config);
  });
});
