// Reads Parquet files with third-party readers and prints what they see, one
// fact per line, tab-separated, for the columnar tests to compare.
//
//   node check.mjs duckdb-schema FILE     column <name> <DuckDB type>
//   node check.mjs duckdb-meta FILE       rowgroup/chunk/kv lines from DuckDB's metadata functions
//   node check.mjs duckdb-rows FILE       one line per row, values as format() writes them
//   node check.mjs duckdb-write FILE SQL OPTIONS   DuckDB writes SQL's rows to FILE, then prints its rows
//   node check.mjs duckdb-copy FILE OUT   loads FILE into memory, then times DuckDB writing it to
//                                         OUT as Snappy Parquet: prints "seconds <s>"
//   node check.mjs hyparquet-rows FILE    the rows as hyparquet reads them
//   node check.mjs arrow-schema FILE      the Arrow schema rebuilt by apache-arrow from "ARROW:schema"
//   node check.mjs arrow-read FILE        the file read by the Arrow Parquet reader (parquet-wasm):
//                                         its Arrow schema, metadata and rows
//   node check.mjs arrow-write FILE       the Arrow Parquet writer writes rows with data pages v2
//                                         to FILE, then prints them
import { readFileSync, writeFileSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';
import { parquetMetadata, parquetReadObjects } from 'hyparquet';
import {
  Bool, Field, Float32, Int32, Int64, Schema, Table, Uint32, Uint8, Utf8, makeVector, tableFromIPC,
  tableToIPC, vectorFromArray,
} from 'apache-arrow';
import * as wasm from 'parquet-wasm/node';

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

function printTable(table) {
  const columns = table.schema.fields.map((f) => table.getChild(f.name));
  for (let i = 0; i < table.numRows; ++i) {
    console.log(columns.map((c) => format(c.get(i))).join('\t'));
  }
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
  case 'duckdb-copy': {
    const con = await duckdb();
    await con.run(`CREATE TABLE t AS SELECT * FROM read_parquet(${src})`);
    const start = process.hrtime.bigint();
    await con.run(`COPY t TO ${quote(rest[0])}
                   (FORMAT parquet, COMPRESSION snappy, ROW_GROUP_SIZE 65536)`);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`seconds\t${seconds}`);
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
  case 'arrow-read': {
    const table = tableFromIPC(wasm.readParquet(readFileSync(file)).intoIPCStream());
    for (const f of table.schema.fields) {
      console.log(`field\t${f.name}\t${f.type.toString()}\t${f.nullable}`);
    }
    for (const [key, value] of table.schema.metadata) console.log(`meta\t${key}\t${value}`);
    printTable(table);
    break;
  }
  case 'arrow-write': {
    const n = 4000;
    const texts = ['SPELL_DAMAGE', 'Ü ✓', '', 'x'];
    const nth = (k, f) => Array.from({ length: n }, (_, i) => (i % k === 0 ? null : f(i)));
    const columns = {
      fight_id: vectorFromArray(Array.from({ length: n }, (_, i) => 4000000000 - i), new Uint32()),
      event_type: vectorFromArray(Array.from({ length: n }, (_, i) => texts[i % 4]), new Utf8()),
      label: vectorFromArray(nth(3, (i) => 'label ' + i), new Utf8()),
      amount: vectorFromArray(nth(5, (i) => BigInt(i) * 4294967311n * (i % 2 ? -1n : 1n)), new Int64()),
      overkill: vectorFromArray(nth(4, (i) => -i), new Int32()),
      critical: vectorFromArray(nth(6, (i) => i % 4 === 1), new Bool()),
      school: vectorFromArray(nth(7, (i) => i % 256), new Uint8()),
      pos_x: vectorFromArray(nth(8, (i) => ((i % 1000) - 500) * 0.25), new Float32()),
    };
    const table = new Table(columns);
    const builder = new wasm.WriterPropertiesBuilder()
      .setWriterVersion(wasm.WriterVersion.V2)
      .setCompression(wasm.Compression.SNAPPY)
      .setMaxRowGroupSize(1500)
      .setDataPageSizeLimit(4096)
      .setColumnDictionaryEnabled('amount', false)
      .setColumnDictionaryEnabled('overkill', false);
    const bytes = wasm.writeParquet(wasm.Table.fromIPCStream(tableToIPC(table, 'stream')),
                                    builder.build());
    writeFileSync(file, bytes);
    printTable(table);
    break;
  }
  default:
    console.error(`unknown command ${command}`);
    process.exit(2);
}
