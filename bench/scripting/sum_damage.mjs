// The same view as bench_script under Node: reads the bench's events file
// with hyparquet (pinned in tests/columnar/readers) and sums damage by source.
//   node bench/scripting/sum_damage.mjs [$TMPDIR/dl-bench-scripting/pull.mp4.events.parquet]
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tmpdir } from 'node:os';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../../tests/columnar/readers/package.json'));
const { parquetReadObjects } = await import(require.resolve('hyparquet'));

const path = process.argv[2] ?? join(process.env.TMPDIR ?? tmpdir(), 'dl-bench-scripting', 'pull.mp4.events.parquet');
const damage = new Set(['SPELL_DAMAGE', 'SPELL_PERIODIC_DAMAGE', 'SWING_DAMAGE', 'RANGE_DAMAGE']);

async function once(columns) {
  const start = process.hrtime.bigint();
  const bytes = readFileSync(path);
  const file = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const rows = await parquetReadObjects({ file, columns });
  const out = {};
  for (const e of rows) {
    if (damage.has(e.event_type)) out[e.source_actor_id] = (out[e.source_actor_id] || 0) + Number(e.amount ?? 0);
  }
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  return { ms, rows: rows.length, sources: Object.keys(out).length };
}

for (const [name, columns] of [['three columns', ['event_type', 'source_actor_id', 'amount']], ['all columns', undefined]]) {
  const runs = [];
  for (let i = 0; i < 3; i++) runs.push(await once(columns));
  const best = Math.min(...runs.map((r) => r.ms));
  console.log(`${name}: ${runs[0].rows} rows, best of 3 ${best.toFixed(0)} ms (${(runs[0].rows / best * 1000 / 1e6).toFixed(2)} M rows/s), ${runs[0].sources} sources`);
}
