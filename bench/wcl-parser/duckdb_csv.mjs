// DuckDB turning a combat log into Parquet as untyped text columns, on one
// thread unless told: the general CSV reader the events command is measured
// beside.
//
//   node duckdb_csv.mjs READERS_DIR LOG OUT.parquet [THREADS]
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [readers, log, out, threads = '1'] = process.argv.slice(2);
const require = createRequire(join(readers, 'package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');

const q = (s) => "'" + s.replaceAll("'", "''") + "'";
const instance = await DuckDBInstance.create(':memory:', { threads: String(threads) });
const con = await instance.connect();
await con.run(
  `COPY (SELECT * FROM read_csv(${q(log)}, header = false, all_varchar = true, ` +
    `null_padding = true, strict_mode = false, ignore_errors = true, max_line_size = 1048576)) ` +
    `TO ${q(out)} (FORMAT parquet)`);
const reader = await con.runAndReadAll(`SELECT count(*) FROM read_parquet(${q(out)})`);
console.log(`rows\t${reader.getRows()[0][0]}`);
