// Times SQL statements with DuckDB (threads=1): each statement's result is
// stored in a temporary table, REPEAT times after one warm-up; prints "name<TAB>best ms" per statement. The
// statements come one per line as "name<TAB>sql" from FILE.
//
//   node duckdb_time.mjs READERS_DIR FILE REPEAT
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const [readers, file, repeat] = process.argv.slice(2);
const require = createRequire(join(readers, 'package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');

const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await instance.connect();
for (const line of readFileSync(file, 'utf8').split('\n')) {
  if (!line.trim()) continue;
  const [name, query] = line.split('\t');
  // Materialised inside DuckDB, so no time goes to handing rows to JavaScript.
  const sql = `CREATE OR REPLACE TEMP TABLE bench_out AS ${query}`;
  await con.runAndReadAll(sql);
  let best = Infinity;
  for (let i = 0; i < Number(repeat); ++i) {
    const start = process.hrtime.bigint();
    await con.runAndReadAll(sql);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
  }
  console.log(`${name}\t${best}`);
}
