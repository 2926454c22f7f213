// The view editor's type checker, run here in Node on the pinned compiler with
// the same library texts and declarations the editor's worker gets.
import ts from 'typescript';
import { beforeAll, describe, expect, it } from 'vitest';
import { apiDeclarations, builtinViews } from '../src/lib/analysis/builtinViews';
import { createScriptChecker, type ScriptChecker } from '../src/lib/analysis/scriptCheck';
import { es2020Libs } from '../src/lib/analysis/scriptCheckLibs';
import { TEMPLATE } from '../src/lib/analysis/views';

let checker: ScriptChecker;
beforeAll(() => {
  checker = createScriptChecker(ts, es2020Libs, apiDeclarations);
});

// What a diagnostic covers in the source, with its message.
const found = (source: string) => checker.check(source).map((d) => ({ at: source.slice(d.from, d.to), message: d.message }));

describe('script checker', () => {
  it('passes the new-view template and the built-in views', () => {
    for (const source of [TEMPLATE, ...builtinViews().map((v) => v.source)]) expect(found(source)).toEqual([]);
  });

  it.each([
    {
      name: 'the natives of the pull, dl, t and console',
      source: `function analyze(pull, params) {
  const hits = pull.find({ type: ['SPELL_DAMAGE', 'SWING_DAMAGE'], spell: [1, 2], from: 0, to: pull.info.durationMs });
  const first = pull.first({ type: 'UNIT_DIED' });
  const who = first ? pull.name(first.dst) : null;
  const boss = pull.npcs(3429).map((a) => a.id);
  const windows = dl.auraWindows(pull, 1285911, { dst: boss[0] });
  const at = dl.positionAt(pull, boss[0], 1000);
  const off = at && dl.facingOffset(at, at);
  const counts = dl.countBy(hits, 'src');
  console.log(hits.length, who); console.info(off); console.warn('w'); console.error(new Error('x'));
  return { data: counts, view: [{ type: 'text', text: dl.t('{n} windows', { n: windows.length }) + t('and more') }] };
}
function summarize(results, params) {
  return results.map((r) => ({ type: 'text', text: String(r.pull.encounterId) + r.data.anything }));
}`,
      want: [],
    },
    {
      name: "further keys of the pull's context",
      source: 'function analyze(pull) {\n  return pull.info.wipePct > 50 ? [] : [{ type: "text", text: String(pull.info.scope.fromMs) }];\n}',
      want: [],
    },
    {
      name: 'untyped parameters of helpers are any',
      source: 'function helper(x, y) { return x.whatever(y.more); }\nfunction analyze(pull) { return helper(pull, {}); }',
      want: [],
    },
    {
      name: 'ES2020 library members',
      source:
        "const s = Promise.allSettled([]); const b = BigInt(1) + 2n; const m = [...'ab'.matchAll(/a/g)];\n" +
        "const o = Object.fromEntries([['a', 1]]); const f = [[1]].flat(); const n = o.a ?? 1; const c = o?.a;",
      want: [],
    },
    {
      name: 'an unknown member of the pull',
      source: 'function analyze(pull, params) {\n  return pull.fnd({ type: "UNIT_DIED" });\n}',
      want: [{ at: 'fnd', message: "Property 'fnd' does not exist on type 'DLPull'. Did you mean 'find'?" }],
    },
    {
      name: 'an unknown member of an actor from the pull',
      source: 'function analyze(pull) {\n  return pull.players.map((p) => p.nmae);\n}',
      want: [{ at: 'nmae', message: "Property 'nmae' does not exist on type 'DLActor'." }],
    },
    {
      name: 'a wrong argument type',
      source: "function analyze(pull) { return pull.actor('Boss'); }",
      want: [{ at: "'Boss'", message: "Argument of type 'string' is not assignable to parameter of type 'number'." }],
    },
    {
      name: 'a wrong filter field type',
      source: "function analyze(pull) { return pull.find({ spell: 'Fireball' }); }",
      want: [{ at: 'spell', message: "Type 'string' is not assignable to type 'DLOneOrMany<number>'." }],
    },
    {
      name: 'a wrong argument of dl outside an entry function',
      source: "const w = (p) => dl.auraWindows(p, '1285911');",
      want: [{ at: "'1285911'", message: "Argument of type 'string' is not assignable to parameter of type 'number'." }],
    },
    {
      name: 'positions after both entry functions, and an entry function as an arrow',
      source: 'function analyze(pull) { return []; }\nvar summarize = (results) => results.map((r) => r.pul);\nconst late = pull0.x;',
      want: [
        { at: 'pul', message: "Property 'pul' does not exist on type 'DLPullResult'. Did you mean 'pull'?" },
        { at: 'pull0', message: "Cannot find name 'pull0'." },
      ],
    },
    {
      name: "the author's own type of the pull",
      source: '/** @param {DLActor} pull */\nfunction analyze(pull) { return pull.find; }',
      want: [{ at: 'find', message: "Property 'find' does not exist on type 'DLActor'." }],
    },
    {
      name: "the author's own type of an entry function",
      source: '/** @type {(pull: DLActor) => unknown} */\nvar analyze = (pull) => pull.find;',
      want: [{ at: 'find', message: "Property 'find' does not exist on type 'DLActor'." }],
    },
    {
      name: 'members of later standards',
      source: "const a = 'x'.replaceAll('x', 'y');\nconst b = [1].at(0);",
      want: [
        { at: 'replaceAll', message: "Property 'replaceAll' does not exist on type '\"x\"'. Do you need to change your target library? Try changing the 'lib' compiler option to 'es2021' or later." },
        { at: 'at', message: "Property 'at' does not exist on type 'number[]'. Do you need to change your target library? Try changing the 'lib' compiler option to 'es2022' or later." },
      ],
    },
    {
      name: 'no page globals: no DOM, timers or network',
      source: 'setTimeout(() => 0, 1);\nfetch("x");',
      want: [
        { at: 'setTimeout', message: "Cannot find name 'setTimeout'." },
        { at: 'fetch', message: "Cannot find name 'fetch'." },
      ],
    },
    {
      name: 'a syntax error, reported once',
      source: 'function analyze(pull) {\n  const n = ;\n  return [];\n}',
      want: [{ at: ';', message: 'Expression expected.' }],
    },
  ])('$name', ({ source, want }) => {
    expect(found(source)).toEqual(want);
  });

  it('keeps answering as the source changes', () => {
    expect(found('function analyze(pull) { return pull.fnd; }')).toHaveLength(1);
    expect(found('function analyze(pull) { return pull.find; }')).toEqual([]);
    expect(found('function analyze(pull) { return pull.fnd; }')).toHaveLength(1);
  });

  it('has every library file the bundled ones reference', () => {
    const missing: string[] = [];
    for (const [name, text] of Object.entries(es2020Libs)) {
      for (const m of text.matchAll(/<reference lib="([^"]+)"/g)) if (!(`lib.${m[1]}.d.ts` in es2020Libs)) missing.push(`${name} → ${m[1]}`);
    }
    expect(missing).toEqual([]);
    expect(Object.keys(es2020Libs)).toContain('lib.es2020.d.ts');
  });
});
