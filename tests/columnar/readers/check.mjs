// Reads Parquet files with third-party readers and prints what they see, one
// fact per line, tab-separated, for the columnar tests to compare.
//
//   node check.mjs duckdb-schema FILE     column <name> <DuckDB type>
//   node check.mjs duckdb-meta FILE       rowgroup/chunk/kv lines from DuckDB's metadata functions
//   node check.mjs duckdb-rows FILE       one line per row, values as format() writes them
//   node check.mjs duckdb-write FILE SQL OPTIONS   DuckDB writes SQL's rows to FILE, then prints its rows
//   node check.mjs hyparquet-rows FILE    the rows as hyparquet reads them
//   node check.mjs arrow-schema FILE      the Arrow schema rebuilt by apache-arrow from "ARROW:schema"
import { readFileSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';
import { parquetMetadata, parquetReadObjects } from 'hyparquet';
import { tableFromIPC } from 'apache-arrow';

function format(v) {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'string') return JSON.stringify(v);
  if (typeof v === 'object' && 'toString' in v) return v.toString();
  return String(v);
}

function quote(path) {
  return "'" + path.replaceAll("'", "''") + "'";
}

async function duckdb() {
  const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
  return instance.connect();
}

async function printRows(con, sql) {
  const reader = await con.runAndReadAll(sql);
  for (const row of reader.getRows()) console.log(row.map(format).join('\t'));
}

const [command, file, ...rest] = process.argv.slice(2);
const src = file ? quote(file) : '';

switch (command) {
  case 'duckdb-schema': {
    const con = await duckdb();
    const r = await con.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet(${src})`);
    for (const row of r.getRowObjects()) console.log(`column\t${row.column_name}\t${row.column_type}`);
    break;
  }
  case 'duckdb-meta': {
    const con = await duckdb();
    let r = await con.runAndReadAll(
      `SELECT DISTINCT row_group_id, row_group_num_rows FROM parquet_metadata(${src}) ORDER BY 1`);
    for (const row of r.getRows()) console.log(`rowgroup\t${row[0]}\t${row[1]}`);
    r = await con.runAndReadAll(
      `SELECT row_group_id, path_in_schema, compression, stats_null_count, stats_min_value,
              stats_max_value, encodings
       FROM parquet_metadata(${src}) ORDER BY row_group_id, column_id`);
    for (const row of r.getRows()) console.log(['chunk', ...row.map(format)].join('\t'));
    r = await con.runAndReadAll(
      `SELECT decode(key), decode(value) FROM parquet_kv_metadata(${src})`);
    for (const [key, value] of r.getRows()) {
      console.log(`kv\t${key}\t${key === 'ARROW:schema' ? '<' + value.length + ' chars>' : value}`);
    }
    break;
  }
  case 'duckdb-rows': {
    const con = await duckdb();
    await printRows(con, `SELECT * FROM read_parquet(${src})`);
    break;
  }
  case 'duckdb-write': {
    const [sql, options] = rest;
    const con = await duckdb();
    await con.run(`COPY (${sql}) TO ${src} (FORMAT parquet${options ? ', ' + options : ''})`);
    await printRows(con, `SELECT * FROM read_parquet(${src})`);
    break;
  }
  case 'hyparquet-rows': {
    const bytes = readFileSync(file);
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    const metadata = parquetMetadata(buffer);
    const columns = metadata.schema.slice(1).map((e) => e.name);
    const rows = await parquetReadObjects({ file: buffer, utf8: true });
    for (const row of rows) console.log(columns.map((c) => format(row[c])).join('\t'));
    break;
  }
  case 'arrow-schema': {
    const bytes = readFileSync(file);
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    const metadata = parquetMetadata(buffer);
    const entry = (metadata.key_value_metadata || []).find((kv) => kv.key === 'ARROW:schema');
    if (!entry) {
      console.log('error\tno ARROW:schema');
      process.exit(1);
    }
    const message = Buffer.from(entry.value, 'base64');
    // A stream of the one Schema message and the end-of-stream marker.
    const eos = Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]);
    const table = tableFromIPC(Buffer.concat([message, eos]));
    for (const f of table.schema.fields) {
      console.log(`field\t${f.name}\t${f.type.toString()}\t${f.nullable}\t${f.metadata.size}`);
    }
    for (const [key, value] of table.schema.metadata) console.log(`meta\t${key}\t${value}`);
    break;
  }
  default:
    console.error(`unknown command ${command}`);
    process.exit(2);
}
