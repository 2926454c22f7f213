import { describe, expect, it } from 'vitest';
import { i18n } from '../src/i18n';
import { clipFileName, elementVolumes, mixChanged, soundChoice, trackName } from '../src/lib/library/clip';
import { countdownState } from '../src/lib/library/countdown';
import { formatMinSec } from '../src/lib/format';
import {
  axisTicks,
  clusterByPixels,
  dragSelection,
  fightPhases,
  healthAt,
  phaseLabelRows,
  phaseLabels,
  placeholderTitle,
  playerTexts,
  screenshotName,
  ownLeadInSecs,
  ownVideoSecs,
  videoSecs,
  wholeVideoSecs,
  zoomWindow,
} from '../src/lib/library/player';
import { localEntry, type LocalRecord } from '../src/lib/library/runs';
import { scopeOf } from '../src/lib/analysis/meters';
import { hlsErrorText, hlsFragmentText, hlsPlaylistText, sourceText } from '../src/lib/library/videoLog';

i18n().global.locale.value = 'en';

describe('the video length the timeline spans', () => {
  const start = 1_773_150_075_000;
  it.each([
    ['a pull recorded from its start line with 5 s kept before it', 95, 5, start, start, 100],
    ['no times known', 95, 5, undefined, undefined, 100],
    // The app started 75 s into the pull; the video keeps 5 s from before
    // that start and its start line lies 70 s before the video.
    ['a recording that began inside its pull', 20, -70, start, start - 75_000, 25],
    ['a negative lead-in without the pull start', 20, -70, start, undefined, 20],
  ])('%s', (_n, recorded, leadIn, startedAt, fightStartedAt, want) =>
    expect(videoSecs(recorded, leadIn, startedAt, fightStartedAt)).toBe(want));
});

// An export of the whole recording: the reviewer's raid video of 198.0 s with
// 5 s lead-in went out as 193.0 s, the key's 25:13 video as 25:00.
describe('the length an export of the whole video takes', () => {
  const start = 1_773_150_075_000;
  const own = (leadInMs: number) => [{ id: 'r', isLocal: true, leadInMs }, { id: 'c', isLocal: false, leadInMs: 9000 }];
  it.each([
    ['a raid pull: recorded time to the millisecond and its lead-in', { dur: 192, endedAt: start + 192_999, perspectives: own(5000) }, 197.999],
    ['a key: the recording, not the key, sets the length', { dur: 1500, endedAt: start + 1_513_000, perspectives: own(0) }, 1513],
    ['a recording still without its end: the stored length', { dur: 40, perspectives: own(2000) }, 42],
    ['a member\'s lead-in counts for nothing', { dur: 40, endedAt: start + 40_000, perspectives: [{ id: 'c', isLocal: false, leadInMs: 9000 }] }, 40],
  ])('%s', (_n, d, want) => expect(ownVideoSecs({ id: 'r', startedAt: start, ...d })).toBeCloseTo(want, 6));

  const run = { id: 'r', dur: 192, startedAt: start, endedAt: start + 193_000, perspectives: own(5000) };
  it('takes the length the file declares when it can be read', async () => {
    expect(await wholeVideoSecs(run, 'asset:r.mp4', async () => 198.04)).toBe(198.04);
  });
  it.each([
    ['the file cannot be read', async () => null],
    ['reading it fails', async () => Promise.reject(new Error('gone'))],
  ])('falls back to the row when %s', async (_n, read) => {
    expect(await wholeVideoSecs(run, 'asset:r.mp4', read)).toBe(198);
  });
  it('reads nothing without a file', async () => {
    let asked = false;
    expect(await wholeVideoSecs(run, '', async () => ((asked = true), 1))).toBe(198);
    expect(asked).toBe(false);
  });
});

describe('the lead-in of a run\'s own video', () => {
  const run = { id: 'r', perspectives: [{ id: 'r', leadInMs: 5600 }, { id: 'c', leadInMs: 9000 }] };
  it.each<[string, typeof run, number | null | undefined, number]>([
    ['the own perspective\'s', run, undefined, 5.6],
    ['a cloud entry\'s detail wins once read', run, 4200, 4.2],
    ['an unreadable detail value is none', run, Number.NaN, 5.6],
    ['no own perspective: the first', { id: 'x', perspectives: [{ id: 'c', leadInMs: 9000 }] }, null, 9],
    ['no perspective at all', { id: 'x', perspectives: [] }, null, 0],
  ])('%s', (_n, d, detail, want) => expect(ownLeadInSecs(d, detail)).toBe(want));
});

describe("the media player's own labels", () => {
  it.each([
    ['en', 'play', 'Play'],
    ['en', 'rewind', 'Rewind {seektime} s'],
    ['en', 'seekLabel', '{currentTime} of {duration}'],
    ['de', 'play', 'Abspielen'],
    ['de', 'fastForward', '{seektime} s vor'],
    ['de', 'seekLabel', '{currentTime} von {duration}'],
    ['de', 'enterFullscreen', 'Vollbild'],
  ])('%s: %s reads %s, with the placeholders the player fills', (lang, key, text) => {
    const g = i18n().global;
    g.locale.value = lang as 'en' | 'de';
    try {
      expect(playerTexts((k, a) => (a ? g.t(k, a) : g.t(k)))[key]).toBe(text);
    } finally {
      g.locale.value = 'en';
    }
  });
});

describe('progress bar and timeline layout', () => {
  it('puts a phase label in the first free row and omits it when all three are taken', () => {
    expect(phaseLabelRows([0, 10, 20, 30, 40, 50, 80])).toEqual([0, 1, 2, -1, 0, 1, 0]);
  });

  it.each([
    ['start below 0', 'start', -5, { start: 0, end: 20 }],
    ['start past the end', 'start', 30, { start: 19.5, end: 20 }],
    ['end before the start', 'end', 5, { start: 10, end: 10.5 }],
    ['end past the duration', 'end', 90, { start: 10, end: 60 }],
    ['band to the end keeps its length', 'band', 100, { start: 50, end: 60 }],
    ['band before 0', 'band', -30, { start: 0, end: 10 }],
  ] as const)('drag: %s', (_n, part, value, want) => {
    expect(dragSelection(part, { start: 10, end: 20 }, value, 60)).toEqual(want);
  });

  it('zooms around the pointer, stops at 3 s and returns to the whole duration', () => {
    let win = { start: 0, end: 100 };
    for (let i = 0; i < 40; i++) win = zoomWindow(win, 100, 0.5, true);
    expect(win.end - win.start).toBeCloseTo(3);
    expect((win.start + win.end) / 2).toBeCloseTo(50);
    for (let i = 0; i < 40; i++) win = zoomWindow(win, 100, 0.5, false);
    expect(win).toEqual({ start: 0, end: 100 });
    const atEdge = zoomWindow({ start: 0, end: 100 }, 100, 1, true);
    expect(atEdge).toEqual({ start: 20, end: 100 });
  });

  it.each([
    [{ start: 0, end: 80 }, [0, 15, 30, 45, 60, 75]],
    [{ start: 0, end: 76 }, [0, 15, 30, 45, 60]],
    [{ start: 10, end: 370 }, [60, 120, 180, 240, 300, 360]],
    [{ start: 0, end: 7200 }, [0, 600, 1200, 1800, 2400, 3000, 3600, 4200, 4800, 5400, 6000, 6600]],
  ])('ticks of %j', (win, want) => expect(axisTicks(win)).toEqual(want));

  it('clusters interrupts within 8 px and moves the cluster to the mean', () => {
    const items = [{ time: 10 }, { time: 0 }, { time: 5 }, { time: 30 }];
    const clusters = clusterByPixels(items, (t) => t);
    expect(clusters.map((c) => [Math.round(c.x * 100) / 100, c.items.map((i) => i.time)])).toEqual([
      [5, [0, 5, 10]],
      [30, [30]],
    ]);
  });

  it('interpolates boss health between samples', () => {
    const hp = [
      { time: 0, hp: 100 },
      { time: 10, hp: 80 },
      { time: 20, hp: 40 },
    ];
    expect([healthAt(hp, 5), healthAt(hp, 15), healthAt(hp, 25), healthAt(hp.slice(0, 1), 5)]).toEqual([90, 60, 40, null]);
  });

  it('labels phases by initial and number, counting number-less names that share an initial', () => {
    expect(phaseLabels(['Phase 1', 'Phase Two', 'Intermission', 'Phase fünf'])).toEqual(['P1', 'P2', 'I', 'P5']);
    expect(phaseLabels(['Intermission', 'Interlude', 'Stage'])).toEqual(['I1', 'I2', 'S']);
    expect(phaseLabels(['', '3'])).toEqual(['P', 'P3']);
  });

  it('rounds 119.6 s to 02:00 and names screenshots without forbidden characters', () => {
    expect(formatMinSec(119.6)).toBe('02:00');
    expect(screenshotName('Boss: Wipe?', 75.4)).toBe('Boss Wipe 1-15.png');
    expect(screenshotName(':?', 5)).toBe('DuskLanterns 0-05.png');
  });

  it.each([
    [0, 1.2, 'none'],
    [0, 4, 'ahead'],
    [4.5, 4, 'go'],
    [5.3, 4, 'none'],
  ])('countdown at %s s with lead-in %s is %s', (time, lead, kind) => {
    expect(countdownState(time, lead).kind).toBe(kind);
  });
  it('fills the ring by the share of the last ten seconds', () => {
    expect(countdownState(10, 30)).toEqual({ kind: 'ahead', left: 20, share: 1 });
    expect(countdownState(25, 30)).toEqual({ kind: 'ahead', left: 5, share: 0.5 });
  });
});

describe('clip and sound choices', () => {
  it('a recording without tracks sends exactly the video sound', () => {
    expect(soundChoice(true, 100, [])).toEqual([{ path: null, volume: 1 }]);
    expect(
      soundChoice(false, 100, [
        { label: 'wow', path: '/a.m4a', enabled: true, volume: 150 },
        { label: 'mic', path: '/b.m4a', enabled: false, volume: 100 },
      ]),
    ).toEqual([{ path: '/a.m4a', volume: 1.5 }]);
  });
  it('replaces characters a file name cannot hold', () => {
    expect(clipFileName('a/b:c*d?"e<f>g|h\\i')).toBe('a_b_c_d__e_f_g_h_i.mp4');
  });
  it('scales the preview down by the loudest track above 100 % without an audio graph', () => {
    const rows = [
      { path: 'a', on: true, vol: 1.5, start: 1 },
      { path: 'b', on: true, vol: 0.75, start: 1 },
      { path: 'c', on: false, vol: 1, start: 0 },
    ];
    expect(elementVolumes(rows)).toEqual([1, 0.5, 0]);
    expect(mixChanged(rows)).toBe(true);
    expect(mixChanged([{ path: 'a', on: true, vol: 1, start: 1 }])).toBe(false);
  });
});

describe('the stage without a video', () => {
  it.each([
    ['raid', 'M', 'Vexie and the Geargrinders', 'M Vexie and the Geargrinders'],
    ['mplus', '+12', 'The Rookery, Tyrannical, Xal\'atath\'s Guile', '+12 The Rookery'],
    ['mplus', '+7', 'Altar of Fangs', '+7 Altar of Fangs'],
    ['arena', '3v3', 'Nagrand Arena', '3v3 Nagrand Arena'],
    ['bg', 'RBG', 'Warsong Gulch', 'RBG Warsong Gulch'],
    ['manual', 'MAN', 'Manual recording', 'Manual recording'],
    ['clip', 'CLIP', 'Kill, second try', 'Kill, second try'],
  ])('titles a %s run', (type, lvl, title, want) => expect(placeholderTitle(type, lvl, title)).toBe(want));
});

describe('video diagnostics', () => {
  it.each([
    ['/asset/%2Frec%2Fa.mp4?v=1', 'lokal 127.0.0.1:9/asset/%2Frec%2Fa.mp4'],
    ['https://cdn.example/v/master.m3u8?t=1', 'hls cdn.example/v/master.m3u8'],
    ['https://cdn.example/v/a.mp4', 'cdn-mp4 cdn.example/v/a.mp4'],
    ['blob:http://127.0.0.1:9/abc', 'blob http://127.0.0.1:9/abc'],
    [`https://cdn.example/${'x'.repeat(100)}.mp4`, `cdn-mp4 cdn.example…${`/${'x'.repeat(100)}.mp4`.slice(-90)}`],
  ])('%s', (src, want) => expect(sourceText(src, 'http://127.0.0.1:9/')).toBe(want));

  it('word the HLS playlist, first fragment and error lines', () => {
    expect(hlsPlaylistText(412.6, 3)).toBe('hls playlist nach 413 ms, 3 stufen');
    expect(hlsFragmentText(905.2, { loaded: 2_097_152 + 700, loading: { start: 100, first: 160.4, end: 880 } })).toBe(
      'hls erstes stueck nach 905 ms: 2049 KB, erstes byte 60 ms, geladen in 780 ms',
    );
    expect(hlsErrorText('networkError', 'manifestLoadError', true)).toBe('hls fehler networkError/manifestLoadError fatal=true');
  });
});

describe('phases handed to the analysis', () => {
  // A record's phase spans are pull seconds; the player shows them shifted by the
  // lead-in, the analysis scope needs them unshifted, ending at the next start.
  const record = (leadInMs: number, spans: LocalRecord['spans']): LocalRecord => ({
    id: 'p',
    content_type: 'raid',
    encounter_id: 3009,
    difficulty: 16,
    title: 'Boss',
    started_at: 0,
    ended_at: 200_000,
    duration_secs: 180,
    success: false,
    lead_in_ms: leadInMs,
    detail_loaded: true,
    spans,
  });
  const three = [
    { kind: 'boss', id: 3009, name: 'Boss', start: 0, end: 178 },
    { kind: 'phase', id: 2, name: 'Phase 2', start: 62.5, end: 118 },
    { kind: 'phase', id: 1, name: 'Phase 1', start: 0, end: 60 },
    { kind: 'lust', id: 2825, name: 'Bloodlust', start: 3, end: 43 },
    { kind: 'phase', id: 3, name: 'Phase 3', start: 120, end: 170 },
  ];
  it.each([
    ['no lead-in', 0, three, [['Phase 1', 0, 62.5], ['Phase 2', 62.5, 120], ['Phase 3', 120, 180]]],
    ['a lead-in of 2.5 s changes nothing', 2500, three, [['Phase 1', 0, 62.5], ['Phase 2', 62.5, 120], ['Phase 3', 120, 180]]],
    ['a lead-in of 9 s changes nothing', 9000, three, [['Phase 1', 0, 62.5], ['Phase 2', 62.5, 120], ['Phase 3', 120, 180]]],
    ['a phase starting after the recorded length ends where it starts', 0, [{ kind: 'phase', id: 1, name: 'Late', start: 190, end: 195 }], [['Late', 190, 190]]],
    ['no phase spans', 4000, [{ kind: 'boss', id: 1, name: 'Boss', start: 0, end: 100 }], []],
  ])('%s', (_, leadIn, spans, want) => {
    const run = localEntry(record(leadIn, spans), null);
    const phases = fightPhases(run.detail.spans, run.detail.dur);
    expect(phases.map((p) => [p.name, p.start, p.end])).toEqual(want);
    // The chosen phase is the analysis window as it is, whatever the lead-in;
    // its start seen on the player is the same moment plus the lead-in.
    const lead = run.detail.perspectives[0].leadInMs / 1000;
    phases.forEach((p) => {
      expect(scopeOf({ multi: false, selActive: false, selStart: 0, selEnd: 0, leadIn: lead, phase: [p.start, p.end], deathLimit: 0, deaths: [] })).toEqual([p.start, p.end]);
    });
    // The same window chosen as a video selection on the player gives the same scope.
    const p2 = phases[1];
    if (p2) expect(scopeOf({ multi: false, selActive: true, selStart: p2.start + lead, selEnd: p2.end + lead, leadIn: lead, phase: null, deathLimit: 0, deaths: [] })).toEqual([p2.start, p2.end]);
  });
});

describe('sound track names in the clip, export and sound dialogs', () => {
  it.each([
    ['mic', null, 'Your voice'],
    ['wow', null, 'World of Warcraft'],
    ['Wow-64', null, 'World of Warcraft'],
    ['Discord', 'Discord', 'Discord'],
    ['spotify', null, 'spotify'],
  ])('%s (application %s) reads "%s"', (label, app, name) => {
    expect(trackName(label, 'Your voice', app)).toBe(name);
  });
});
