import { describe, expect, it } from 'vitest';
import { defaultSettings, dirtySections, normaliseNumbers, numberOutOfRange, repairSettings, snapshotOf } from '../src/settings/form';

describe('loading the settings', () => {
  it('repairs keys of the wrong kind and keeps the rest', () => {
    const s = repairSettings({
      games: null,
      audio_apps: 'Discord.exe',
      audio_apps_excluded: [],
      upload_quiet_windows: {},
      activity_overrides: [],
      mic_gate_db: '-30',
      mic_volume: undefined,
      desktop_volume: 0.5,
      mic_device_id: 7,
      encoder: '',
      fps: 30,
    });
    expect(s).toMatchObject({
      games: [],
      audio_apps: [],
      upload_quiet_windows: [],
      activity_overrides: {},
      mic_gate_db: -60,
      mic_volume: 1,
      desktop_volume: 0.5,
      mic_device_id: null,
      encoder: 'auto',
      fps: 30,
    });
    expect(repairSettings({ encoder: 'hevc', mic_device_id: 'usb-1' })).toMatchObject({ encoder: 'hevc', mic_device_id: 'usb-1' });
  });
});

describe('dirty sections', () => {
  const base = defaultSettings();
  const snap = snapshotOf(base);
  it.each([
    ['language', 'en', 'general'],
    ['games', [{ version: 'retail', log_dir: '/x', enabled: true }], 'games'],
    ['storage_cap_gb', 50, 'storage'],
    ['lead_in_secs', 0, 'act'],
    ['fps', 30, 'video'],
    ['mic_volume', 0.4, 'audio'],
    ['cover_slots', [{ id: 'a' }], 'overlay'],
    ['upload_speed_limit_kbps', 100, 'cloud'],
  ])('a change of %s marks only its section', (key, value, section) => {
    const form = { ...base, [key]: value };
    expect([...dirtySections(form, snap)]).toEqual([section]);
  });
  it('a change and its undoing leave nothing dirty', () => {
    const form = { ...base, language: 'en' };
    form.language = 'de';
    expect(dirtySections(form, snap).size).toBe(0);
    expect(snapshotOf(form)).toBe(snap);
  });
});

describe('number normalisation before a save', () => {
  it('turns emptied number fields into 0, in the overrides too', () => {
    const form = {
      ...defaultSettings(),
      lead_in_secs: '' as unknown as number,
      fps: Number.NaN,
      mic_device_id: null,
      activity_overrides: { ptr: { record_raid: true, raid_overrun_secs: '' as unknown as number, raid_flex: true } },
    };
    const out = normaliseNumbers(form);
    expect(out.lead_in_secs).toBe(0);
    expect(out.fps).toBe(0);
    expect(out.mic_device_id).toBeNull();
    expect(out.activity_overrides.ptr).toEqual({ record_raid: true, raid_overrun_secs: 0, raid_flex: true });
    expect(form.lead_in_secs).toBe('');
  });
});

describe('numbers the back end would refuse', () => {
  it.each([
    ['the defaults', {}, null],
    ['a count past 32 bits', { fps: 1e12 }, { field: 'fps', min: 0, max: 4_294_967_295 }],
    ['a negative count', { storage_cap_gb: -1 }, { field: 'storage_cap_gb', min: 0, max: 4_294_967_295 }],
    ['a fraction of a count', { output_width: 1280.5 }, { field: 'output_width', min: 0, max: 4_294_967_295 }],
    ['a lead-in past 30 s', { lead_in_secs: 31 }, { field: 'lead_in_secs', min: 0, max: 30 }],
    ['a gate above -10 dB', { mic_gate_db: 0 }, { field: 'mic_gate_db', min: -60, max: -10 }],
    ['a volume of one and a half', { mic_volume: 1.5 }, { field: 'mic_volume', min: 0, max: 1 }],
    ['a volume of one half', { mic_volume: 0.5 }, null],
  ])('%s', (_name, over, problem) => {
    expect(numberOutOfRange({ ...defaultSettings(), ...over })).toEqual(problem);
  });
});
