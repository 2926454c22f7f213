// Node anchor of bench_hostile: the same cases, each in a fresh vm context,
// its entry's value turned into JSON text, promises awaited until the
// microtask queue is empty; the resident set after one pass and after
// `runs` more runs of the cases that end by themselves.
//   bench_hostile --dump-cases > cases.json && node hostile_rss.mjs cases.json [runs=1000]
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

process.on('unhandledRejection', () => {});
const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const runs = Number(process.argv[3] ?? 1000);

async function run(c) {
  const ctx = vm.createContext({ console: { log() {} } });
  try {
    vm.runInContext(c.source, ctx, { timeout: 10000 });
    let v = vm.runInContext('entry()', ctx, { timeout: 10000 });
    if (v && typeof v.then === 'function') {
      let settled = false;
      v.then((x) => { v = x; settled = true; }, () => { settled = true; });
      await new Promise((r) => setImmediate(r));
      if (!settled) v = null;
    }
    JSON.stringify(v);
  } catch {
    // An error is an answer too.
  }
}

const kib = () => Math.round(process.memoryUsage().rss / 1024);
const quick = cases.filter((c) => !c.slow);
for (const c of quick) await run(c);
globalThis.gc?.();
const warm = kib();
for (let i = 0; i < runs; i++) await run(quick[i % quick.length]);
const after = kib();
globalThis.gc?.();
const collected = kib();
console.log(`cases ${cases.length} (quick ${quick.length}), runs ${runs}`);
console.log(`RSS after warm-up pass: ${warm} KiB`);
console.log(`RSS after ${runs} runs: ${after} KiB (${after - warm >= 0 ? '+' : ''}${after - warm}), after gc: ${collected} KiB (${collected - warm >= 0 ? '+' : ''}${collected - warm})`);
