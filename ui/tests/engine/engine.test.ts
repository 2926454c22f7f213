// The engine's cases on its modules and on the bundled script the program
// embeds; the script host runs the same cases (tests/scripting).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { DLEngine } from '../../src/engine/index.js';
import cases from './cases.json';
import { mismatch } from './pattern';

type Engine = Record<string, unknown> & { API: number; VERSION: string };
type Case = { name: string; fn: string; input: unknown; expect: unknown };

function call(engine: Engine, c: Case): unknown {
  const fn = engine[c.fn] as (input: unknown) => unknown;
  // Through JSON both ways, as the host passes values.
  return JSON.parse(JSON.stringify(fn(JSON.parse(JSON.stringify(c.input)))));
}

function bundled(): { text: string; engine: Engine } {
  const dir = mkdtempSync(join(tmpdir(), 'engine-'));
  const out = join(dir, 'engine.js');
  const root = join(__dirname, '..', '..', '..');
  execFileSync('python3', [join(root, 'scripts', 'build-engine'), join(root, 'ui', 'src', 'engine'), out]);
  const text = readFileSync(out, 'utf8');
  return { text, engine: new Function(`${text}\nreturn DLEngine;`)() as Engine };
}

describe('engine cases on the modules', () => {
  for (const c of cases as Case[]) {
    it(`${c.fn}: ${c.name}`, () => {
      expect(mismatch(c.expect, call(DLEngine as unknown as Engine, c))).toBeNull();
    });
  }
});

describe('the bundled engine', () => {
  const { text, engine } = bundled();
  it('has the fixed head, one global and the version line', () => {
    const lines = text.split('\n');
    expect(lines[0]).toBe('// Generiert von scripts/build-engine aus src/engine. Nicht von Hand aendern.');
    expect(lines[1]).toBe('"use strict";');
    expect(text.match(/VERSION = "([^"]*)"/)?.[1]).toBe('1.0.2');
    expect(text).toContain('var VERSION = "1.0.2";');
    expect(engine.API).toBe(1);
    expect(Object.keys(engine).sort()).toEqual(['API', 'VERSION', 'phaseRequests', 'phases', 'replay', 'requests', 'validate']);
  });
  for (const c of cases as Case[]) {
    it(`${c.fn}: ${c.name}`, () => {
      expect(call(engine, c)).toEqual(call(DLEngine as unknown as Engine, c));
    });
  }
});
