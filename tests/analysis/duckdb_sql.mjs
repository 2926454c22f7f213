// Runs one SQL statement with DuckDB (threads=1) and prints its rows, one a
// line, values tab-separated (NULL as "null"). Uses the readers installed for
// the columnar tests.
//
//   node duckdb_sql.mjs READERS_DIR SQL
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [readers, sql] = process.argv.slice(2);
const require = createRequire(join(readers, 'package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');

const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await instance.connect();
const reader = await con.runAndReadAll(sql);
for (const row of reader.getRows()) {
  console.log(row.map((v) => (v === null ? 'null' : String(v))).join('\t'));
}
