// A library for the checks of what the main window draws: one raid evening
// of three pulls cut from the shared real game logs (each framed as a boss
// encounter, its slice saved beside a plain black video that covers the
// lead-in, the fight and the overrun, its analysis package built and its pull
// records read by `dlctl postprocess`), a Mythic+ key of a dungeon without a
// stored time limit and a manual recording. Every row is written the way the
// recorder writes it; the videos are real MP4 files that Chromium plays.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gunzipSync, gzipSync } from 'node:zlib';
import { realLogsDir as logsDir, requireRealLogs } from './backend.mjs';

export const ENCOUNTER = 9999;
export const LEAD_IN_MS = 5000;
const OVERRUN_MS = 8000;
// Each pull: a log and the window of it that is the fight (seconds from its
// first line after the opening map change).
const PULLS = [
  { id: 'pull-1', log: 'torghast-20210103-001_Full.txt.gz', from: 60, to: 300, success: 0, pct: 62 },
  { id: 'pull-2', log: 'torghast-20201223-001_Partial.txt.gz', from: 2000, to: 2900, success: 0, pct: 31 },
  { id: 'pull-3', log: 'torghast-20201221-001_Full.txt.gz', from: 6360, to: 6740, success: 1, pct: null },
];

// Ends the check without the shared logs (see requireRealLogs).
export const requireLogs = () => requireRealLogs(PULLS.map((p) => p.log));

// "12/22 22:29:09.919" as milliseconds (the year does not matter here).
function stampMs(line) {
  const m = /^(\d+)\/(\d+) (\d+):(\d+):(\d+)\.(\d+)/.exec(line);
  if (!m) return null;
  const [, mo, d, h, mi, s, ms] = m.map(Number);
  return Date.UTC(2020, mo - 1, d, h, mi, s, ms);
}
const stampText = (line) => line.slice(0, line.indexOf('  '));

// A plain black video of `secs` seconds (small and quick to make).
function blackVideo(path, secs) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=black:s=160x90:r=5', '-t', String(Math.ceil(secs)), '-c:v', 'libx264',
    '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '10', '-movflags', '+faststart', path], { stdio: ['ignore', 'ignore', 'inherit'] });
}

const sqlText = (v) => (v === null || v === undefined ? 'NULL' : `'${String(v).replaceAll("'", "''")}'`);

// The library under `appData` (with its settings naming `recordings`);
// answers the rows as written, and the evening's start (epoch ms). Every
// pull's video keeps `leadInMs` before its start line.
export function prepareTruthLibrary(dlctl, appData, recordings, { leadInMs = LEAD_IN_MS } = {}) {
  const dataDir = join(appData, 'DuskLanterns');
  mkdirSync(dataDir, { recursive: true });
  mkdirSync(join(recordings, 'raid'), { recursive: true });
  writeFileSync(join(dataDir, 'config.toml'), `recordings_dir = ${JSON.stringify(recordings)}\n\n[recorder]\nmin_free_gb = 0\n`);
  const env = { ...process.env, APPDATA: appData };
  // Yesterday 20:00 local time: one evening, one day section.
  const day = new Date();
  day.setDate(day.getDate() - 1);
  day.setHours(20, 0, 0, 0);
  let at = day.getTime();
  const rows = [];
  for (const [n, p] of PULLS.entries()) {
    const lines = gunzipSync(readFileSync(join(logsDir, p.log))).toString('utf8').split('\n');
    const body = lines.findIndex((l) => l.includes('  MAP_CHANGE')) + 1;
    const t0 = stampMs(lines[body]);
    const fight = lines.slice(body).filter((l) => {
      const t = stampMs(l);
      return t !== null && t >= t0 + p.from * 1000 && t <= t0 + p.to * 1000;
    });
    const slice = [
      ...lines.slice(0, body),
      `${stampText(fight[0])}  ENCOUNTER_START,${ENCOUNTER},"Torghast",16,5,2453`,
      ...fight,
      `${stampText(fight[fight.length - 1])}  ENCOUNTER_END,${ENCOUNTER},"Torghast",16,5,${p.success},9000000`,
    ].join('\n');
    const fightMs = stampMs(fight[fight.length - 1]) - stampMs(fight[0]);
    const video = join(recordings, 'raid', `${p.id}.mp4`);
    blackVideo(video, (leadInMs + fightMs + OVERRUN_MS) / 1000);
    writeFileSync(`${video}.clog.gz`, gzipSync(Buffer.from(`${slice}\n`)));
    execFileSync(dlctl, ['analysis', 'register', video, '--id', p.id], { env, stdio: ['ignore', 'ignore', 'inherit'] });
    execFileSync(dlctl, ['analysis', 'convert', video], { env, stdio: ['ignore', 'ignore', 'inherit'], maxBuffer: 1 << 30 });
    const records = JSON.parse(execFileSync(dlctl, ['postprocess', `${video}.clog.gz`], { env, encoding: 'utf8', maxBuffer: 1 << 30 }));
    const row = {
      id: p.id,
      started_at: at,
      fight_started_at: at,
      fight_ended_at: at + fightMs,
      ended_at: at + fightMs + OVERRUN_MS,
      success: p.success,
      pct: p.pct,
      pull: n + 1,
      video,
      videoSecs: Math.ceil((leadInMs + fightMs + OVERRUN_MS) / 1000),
      interrupts: records.interrupts ?? [],
      deaths: records.deaths ?? [],
      roster: records.roster ?? [],
    };
    rows.push(row);
    const set = {
      content_type: 'raid', title: 'Torghast', encounter_id: ENCOUNTER, difficulty: 16, pull_number: row.pull,
      started_at: row.started_at, ended_at: row.ended_at, fight_started_at: row.fight_started_at, fight_ended_at: row.fight_ended_at,
      success: row.success, lowest_hp_pct: row.pct, lead_in_ms: leadInMs, recorder: records.recorder ?? null,
      deaths: row.deaths.length, deaths_json: JSON.stringify(row.deaths), roster_json: JSON.stringify(row.roster),
      interrupts_json: JSON.stringify(records.interrupts ?? []), spans_json: JSON.stringify(records.spans ?? []),
      advanced_logging: records.advanced_logging ? 1 : 0, game_version: 'retail',
    };
    const assignments = Object.entries(set).map(([k, v]) => `${k} = ${typeof v === 'number' ? v : sqlText(v)}`);
    execFileSync('sqlite3', ['-cmd', '.timeout 60000', join(dataDir, 'library.db'), `update recordings set ${assignments.join(', ')} where id = ${sqlText(p.id)};`]);
    at = row.ended_at + 90_000;
  }
  // A key of a dungeon the game data has no time limit for, finished: neither
  // in time nor depleted is known. And a manual recording, titled as the back
  // end titles every one.
  const keyVideo = join(recordings, 'raid', 'key.mp4');
  blackVideo(keyVideo, 30);
  const manualVideo = join(recordings, 'raid', 'manual.mp4');
  blackVideo(manualVideo, 20);
  const keyStart = at + 600_000;
  const manualStart = keyStart + 3_600_000;
  const insert = (o) =>
    `insert into recordings (${Object.keys(o).join(', ')}) values (${Object.values(o).map((v) => (typeof v === 'number' ? v : sqlText(v))).join(', ')});`;
  execFileSync('sqlite3', ['-cmd', '.timeout 60000',
    join(dataDir, 'library.db'),
    [
      insert({ id: 'key-1', content_type: 'mythic_plus', title: 'Nowhere Depths', difficulty: 12, started_at: keyStart, ended_at: keyStart + 1_900_000,
        success: 1, file_path: keyVideo, mplus_json: JSON.stringify({ keystone_level: 12, affixes: [], map_id: 99999, duration_ms: 1_880_000 }), lead_in_ms: 0 }),
      insert({ id: 'manual-1', content_type: 'manual', title: 'Manuelle Aufnahme', started_at: manualStart, ended_at: manualStart + 20_000, file_path: manualVideo, lead_in_ms: 0 }),
    ].join('\n'),
  ]);
  return { rows, start: day.getTime() };
}
