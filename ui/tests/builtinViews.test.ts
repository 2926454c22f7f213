// The built-in views run here on the back end's own script prelude (read
// from its source) over small made-up pulls; the natives the engine gives the
// prelude are stood in for by plain filters over the fixture's events.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { builtinViews } from '../src/lib/analysis/builtinViews';
import { preparedSource, resultBlocks, type ViewRecord } from '../src/lib/analysis/views';

interface Ev {
  t: number;
  type: string;
  src: number;
  dst: number;
  spell?: number;
  absorbed?: number;
  advActor?: number;
  x?: number;
  y?: number;
  facing?: number;
}
interface Actor {
  actor_id: number;
  name: string;
  unit_type: string;
  npc_id?: number;
  owner_actor_id?: number;
}
type G = Record<string, unknown> & typeof globalThis;
const g = globalThis as G;

beforeAll(() => {
  const cpp = readFileSync(resolve(__dirname, '../../src/scripting/prelude.cpp'), 'utf8');
  const js = cpp.slice(cpp.indexOf('R"js(') + 5, cpp.lastIndexOf(')js"'));
  g.__log = () => undefined;
  (0, eval)(js);
});

const oneOf = (want: unknown, v: unknown) => want === undefined || (Array.isArray(want) ? want.includes(v) : want === v);
function usePull(events: Ev[], actors: Actor[]) {
  const sorted = [...events].sort((a, b) => a.t - b.t);
  g.__lastT = sorted.length ? sorted[sorted.length - 1].t : 0;
  g.__all = () => sorted;
  g.__find = (json: string, first: boolean) => {
    const f = JSON.parse(json);
    const rows = sorted.filter(
      (e) => oneOf(f.type, e.type) && oneOf(f.spell, e.spell) && oneOf(f.src, e.src) && oneOf(f.dst, e.dst) && (f.from === undefined || e.t >= f.from) && (f.to === undefined || e.t <= f.to),
    );
    return first ? (rows[0] ?? null) : rows;
  };
  g.__track = (id: number) => sorted.filter((e) => e.advActor === id && e.x !== undefined).map((e) => ({ t: e.t, x: e.x, y: e.y, facing: e.facing }));
  const meta = { actors, fights: [{ encounter_id: 3429, start_ms: 0, end_ms: 10_000, success: false }] };
  return (g.__makePull as (m: unknown, c: unknown) => unknown)(meta, { recordingId: 'r1', pull: 1 });
}
function load(id: string, lang: string): ViewRecord {
  const v = builtinViews().find((x) => x.id === id)!;
  (0, eval)(preparedSource(v, lang));
  return v;
}
const analyze = (pull: unknown, params: unknown) => (g.analyze as (p: unknown, q: unknown) => unknown)(pull, params);
const summarize = (results: unknown, params: unknown) => (g.summarize as (r: unknown, q: unknown) => unknown)(results, params);

describe('Shield Damage', () => {
  const actors: Actor[] = [
    { actor_id: 1, name: 'Ayla-Realm', unit_type: 'player' },
    { actor_id: 2, name: 'Mira-Realm', unit_type: 'player' },
    { actor_id: 3, name: 'Wolf', unit_type: 'pet', owner_actor_id: 1 },
    { actor_id: 100, name: 'Shielded Add', unit_type: 'npc', npc_id: 500 },
    { actor_id: 101, name: 'Other Add', unit_type: 'npc', npc_id: 600 },
    { actor_id: 102, name: 'Totem', unit_type: 'npc', npc_id: 700, owner_actor_id: 100 },
  ];
  const events: Ev[] = [
    { t: 100, type: 'SPELL_ABSORBED', src: 1, dst: 100, absorbed: 300 },
    { t: 200, type: 'SPELL_ABSORBED', src: 3, dst: 100, absorbed: 200 },
    { t: 300, type: 'SPELL_ABSORBED', src: 2, dst: 101, absorbed: 50 },
    { t: 400, type: 'SPELL_ABSORBED', src: 2, dst: 1, absorbed: 999 },
    { t: 500, type: 'SPELL_ABSORBED', src: 2, dst: 102, absorbed: 999 },
    { t: 600, type: 'SPELL_ABSORBED', src: 100, dst: 101, absorbed: 999 },
    { t: 700, type: 'SPELL_DAMAGE', src: 2, dst: 100, absorbed: 999 },
  ];
  it.each([
    ['all enemies', '', { 'Ayla-Realm': 500, 'Mira-Realm': 50 }],
    ['the chosen NPC ids only (zero and junk skipped)', '500, 0 x', { 'Ayla-Realm': 500 }],
  ])('%s: pets count for their owner; players, owned units and enemy sources are left out', (_, enemies, want) => {
    load('builtin-shield-damage', 'en');
    const r = resultBlocks(analyze(usePull(events, actors), { enemies }));
    expect(r.data).toEqual(want);
    expect(r.blocks[0]).toMatchObject({ type: 'bars', title: 'Shield damage', format: 'amount' });
  });

  it('summarize adds the pulls up under the German title', () => {
    load('builtin-shield-damage', 'de');
    const pull = usePull(events, actors);
    const one = resultBlocks(analyze(pull, { enemies: '' }));
    const r = resultBlocks(summarize([{ pull: {}, data: one.data, view: one.blocks }, { pull: {}, data: one.data, view: one.blocks }], { enemies: '' }));
    expect(r.data).toEqual({ 'Ayla-Realm': 1000, 'Mira-Realm': 100 });
    expect(r.blocks[0].title).toBe('Schildschaden, alle Pulls');
  });
});

describe('Unnerving Fixation', () => {
  const FIX = 1285911;
  const FRONTAL = 1307959;
  const TAKEOVER = 1297445;
  const ECHO = 1310744;
  const actors: Actor[] = [
    { actor_id: 1, name: 'Ayla-Realm', unit_type: 'player' },
    { actor_id: 2, name: 'Mira-Realm', unit_type: 'player' },
    { actor_id: 100, name: 'Add', unit_type: 'npc', npc_id: 9 },
  ];
  const at = (t: number, who: number, x: number, y: number, facing: number): Ev => ({ t, type: 'SPELL_CAST_SUCCESS', src: who, dst: 0, advActor: who, x, y, facing });
  // Ayla faces the add and it runs into its frontal; Mira looks away the whole time and is reached.
  // One echo hits both at 3 s: Mira is blamed, Ayla innocent.
  const events: Ev[] = [
    at(1000, 100, 0, 0, 0),
    { t: 1000, type: 'SPELL_AURA_APPLIED', src: 100, dst: 1, spell: FIX },
    { t: 2000, type: 'SPELL_AURA_APPLIED', src: 100, dst: 2, spell: FIX },
    ...[1000, 2000, 2900, 4000].map((t) => at(t, 1, 10, 0, Math.PI)),
    ...[2000, 2900, 4000, 5000].map((t) => at(t, 2, 0, 10, Math.PI / 2)),
    { t: 3000, type: 'SPELL_AURA_APPLIED', src: 100, dst: 1, spell: ECHO },
    { t: 3100, type: 'SPELL_AURA_APPLIED', src: 100, dst: 2, spell: ECHO },
    { t: 5000, type: 'SPELL_AURA_REMOVED', src: 100, dst: 1, spell: FIX },
    { t: 5100, type: 'SPELL_AURA_APPLIED', src: 100, dst: 100, spell: FRONTAL },
    { t: 6000, type: 'SPELL_AURA_REMOVED', src: 100, dst: 2, spell: FIX },
    { t: 6200, type: 'SPELL_AURA_APPLIED', src: 100, dst: 2, spell: TAKEOVER },
  ];
  const params = { angle: 60, maxGapS: 2 };
  interface Data {
    counts: Record<string, number>;
    rows: Record<string, unknown>[];
  }

  it('judges outcomes, time looking away and the blame of a collision', () => {
    load('builtin-coiled-altar-fixation', 'en');
    const r = resultBlocks(analyze(usePull(events, actors), params));
    const data = r.data as Data;
    expect(data.counts).toEqual({ fixations: 2, frontal: 1, reached: 1, collisions: 1 });
    const row = (name: string) => data.rows.find((x) => x.player === name)!;
    expect(row('Ayla-Realm')).toMatchObject({ fixated: 1, reached: 0, blamed: 0, innocent: 1, unclear: 0, walked: 0, awayS: 0 });
    expect(row('Mira-Realm')).toMatchObject({ fixated: 1, reached: 1, blamed: 1, innocent: 0, awayS: 3 });
    expect(r.blocks.map((b) => b.type)).toEqual(['stats', 'table']);
  });

  it('a wider angle clears Mira: nobody looked away, so the collision is unclear for both', () => {
    load('builtin-coiled-altar-fixation', 'en');
    const data = resultBlocks(analyze(usePull(events, actors), { ...params, angle: 180 })).data as Data;
    expect(data.rows.map((x) => [x.player, x.blamed, x.innocent, x.unclear])).toEqual([
      ['Ayla-Realm', 0, 0, 1],
      ['Mira-Realm', 0, 0, 1],
    ]);
  });

  it('over several pulls: a series per pull and a matrix of each player\'s worst problem, in German', () => {
    load('builtin-coiled-altar-fixation', 'de');
    const pull = usePull(events, actors);
    const one = resultBlocks(analyze(pull, params));
    const results = [1, 2].map((n) => ({ pull: { recordingId: `r${n}`, pull: n }, data: one.data, view: one.blocks }));
    const r = resultBlocks(summarize(results, params));
    const series = r.blocks.find((b) => b.type === 'series') as unknown as { points: { label: string; value: number; pull: unknown }[] };
    expect(series.points.map((p) => [p.label, p.value])).toEqual([
      ['#1', 2],
      ['#2', 2],
    ]);
    const matrix = r.blocks.find((b) => b.type === 'matrix') as unknown as { rows: string[]; cells: { row: string; col: string; text: string; tone: string }[] };
    expect(matrix.rows).toEqual(['Mira-Realm', 'Ayla-Realm']);
    expect(matrix.cells).toEqual([
      { row: 'Mira-Realm', col: 'p0', text: 'E', tone: 'bad' },
      { row: 'Mira-Realm', col: 'p1', text: 'E', tone: 'bad' },
    ]);
    expect((r.data as Data).counts).toEqual({ fixations: 4, frontal: 2, reached: 2, collisions: 2 });
  });
});
