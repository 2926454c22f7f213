// Reads an events table with DuckDB and prints what it sees, one fact per
// line, tab-separated: columns, the package-version entry, row groups, rows
// per fight and per event type. Uses the readers installed for the columnar
// tests (tests/columnar/readers/node_modules).
//
//   node duckdb_events.mjs READERS_DIR FILE
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [readers, file] = process.argv.slice(2);
const require = createRequire(join(readers, 'package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');

const src = "'" + file.replaceAll("'", "''") + "'";
const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await instance.connect();
async function rows(sql) {
  const reader = await con.runAndReadAll(sql);
  return reader.getRows();
}

const columns = await rows(`DESCRIBE SELECT * FROM read_parquet(${src})`);
console.log(`columns\t${columns.length}`);
for (const c of columns) console.log(`column\t${c[0]}\t${c[1]}\t${c[2]}`);
for (const [key, value] of await rows(
  `SELECT decode(key), decode(value) FROM parquet_kv_metadata(${src})`)) {
  if (key !== 'ARROW:schema') console.log(`kv\t${key}\t${value}`);
}
for (const [id, n] of await rows(
  `SELECT row_group_id, any_value(row_group_num_rows) FROM parquet_metadata(${src}) GROUP BY 1 ORDER BY 1`)) {
  console.log(`rowgroup\t${id}\t${n}`);
}
for (const [fight, n] of await rows(
  `SELECT fight_id, count(*) FROM read_parquet(${src}) GROUP BY 1 ORDER BY 1`)) {
  console.log(`fight\t${fight}\t${n}`);
}
for (const [type, n] of await rows(
  `SELECT event_type, count(*) FROM read_parquet(${src}) GROUP BY 1 ORDER BY 1`)) {
  console.log(`type\t${type}\t${n}`);
}
for (const [absorbed] of await rows(
  `SELECT absorbed FROM read_parquet(${src}) WHERE event_type = 'SWING_DAMAGE'`)) {
  console.log(`swing_absorbed\t${absorbed}`);
}
