// The pulls of the end-to-end checks and benchmarks: a real log with its
// lines framed by one encounter, saved beside a recording file as its log
// slice, and the recording added to the library.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gunzipSync, gzipSync } from 'node:zlib';

// `log` (a gzipped log in `logsDir`) as the pull `id` in `recordings`,
// registered by `dlctl` with `env`; with `repeat` above 1 every damage line is
// written that many times (a big pull). The video's path.
export function framedPull({ logsDir, log, recordings, id, repeat = 1, dlctl, env }) {
  const text = gunzipSync(readFileSync(join(logsDir, log))).toString('utf8');
  const firstStamp = text.slice(0, text.indexOf('  '));
  const body = text.indexOf('\n', text.indexOf('MAP_CHANGE')) + 1;
  const last = text.slice(text.lastIndexOf('\n', text.length - 2) + 1);
  const lastStamp = last.slice(0, last.indexOf('  '));
  const parts = [Buffer.from(text.slice(0, body)), Buffer.from(`${firstStamp}  ENCOUNTER_START,9999,"Torghast",16,5,2453\n`)];
  if (repeat > 1) {
    // A big pull for the benchmark: every damage line written `repeat` times,
    // in pieces (the whole log of millions of rows is too long for one string).
    let piece = [];
    for (const line of text.slice(body).split('\n')) {
      piece.push(line);
      if (line.includes('  SPELL_DAMAGE,')) for (let i = 1; i < repeat; i++) piece.push(line);
      if (piece.length >= 100_000) {
        parts.push(Buffer.from(`${piece.join('\n')}\n`));
        piece = [];
      }
    }
    parts.push(Buffer.from(piece.join('\n')));
  } else {
    parts.push(Buffer.from(text.slice(body)));
  }
  parts.push(Buffer.from(`${lastStamp}  ENCOUNTER_END,9999,"Torghast",16,5,1,9000000\n`));
  const video = join(recordings, `${id}.mp4`);
  writeFileSync(video, 'video');
  writeFileSync(`${video}.clog.gz`, gzipSync(Buffer.concat(parts), { level: repeat > 1 ? 1 : 6 }));
  execFileSync(dlctl, ['analysis', 'register', video, '--id', id], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  return video;
}
