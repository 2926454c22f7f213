import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { sourceFiles } from './support/sources';

// The events the back end sends (its C++ sources, read as text) and the ones
// the interface types, listens to and sends between its windows.
const ROOT = resolve(import.meta.dirname, '../..');

function backEndFiles(dir = join(ROOT, 'src')): string[] {
  const files: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) files.push(...backEndFiles(path));
    else if (/\.(cpp|hpp)$/.test(name)) files.push(path);
  }
  return files;
}

// `emit("name", …)` of an app handle or of the orchestrator's forwarder, the
// name on the same line or the next.
function emittedNames(text: string): string[] {
  return [...text.matchAll(/\bemit\(\s*"([^"]+)"/g)].map((m) => m[1]);
}

// Calls through an app handle whose first argument is not a string literal:
// a name made at run time would escape the comparison.
function unnamedEmits(text: string): string[] {
  return [...text.matchAll(/\b\w*(?:app|handle)\w*->emit\(\s*([^\s")][^,)]*)/gi)].map((m) => m[1]);
}

function interfaceUse(pattern: RegExp): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const path of sourceFiles()) {
    for (const m of readFileSync(path, 'utf8').matchAll(pattern)) {
      const where = relative(join(ROOT, 'ui'), path);
      out.set(m[1], [...(out.get(m[1]) ?? []), where]);
    }
  }
  return out;
}

const eventsTs = readFileSync(join(ROOT, 'ui/src/api/events.ts'), 'utf8');
const typed = new Set(
  [.../export interface EventPayloads \{([\s\S]*?)\n\}/.exec(eventsTs)![1].matchAll(/^\s*'([^']+)':/gm)].map((m) => m[1]),
);

const sentByBackEnd = new Map<string, string[]>();
const unnamed: string[] = [];
for (const path of backEndFiles()) {
  const text = readFileSync(path, 'utf8');
  const where = relative(ROOT, path);
  for (const name of emittedNames(text)) sentByBackEnd.set(name, [...(sentByBackEnd.get(name) ?? []), where]);
  for (const arg of unnamedEmits(text)) unnamed.push(`${where}: ${arg}`);
}
// The single-instance hand-over's raw links go to the shell's deep-link
// channel; the pages take a link through `shared-link`.
const NOT_FOR_PAGES = ['deep-link://new-url'];

// useRecorderStatus's `listen` wraps listenEvent (a method `x.listen` is
// another channel's).
const listened = interfaceUse(/(?<![.\w])(?:listenEvent|listen)\(\s*'([^']+)'/g);
const sentByWindows = interfaceUse(/\bemitEvent\(\s*'([^']+)'/g);

describe('the event names of both sides agree', () => {
  it('reads emits in the back end\'s forms', () => {
    const excerpt = `
      emit("library-changed", "null");
      (void)app->emit(
          "storage-cleaned",
          fmt::format("{{}}"));
      if (ctx.app != nullptr) (void)ctx.app->emit(event, std::move(payload));
      signal->emit(boost::asio::cancellation_type::terminal);
      ::dl::log::emit(level, target, message);`;
    expect(emittedNames(excerpt)).toEqual(['library-changed', 'storage-cleaned']);
    expect(unnamedEmits(excerpt)).toEqual(['event']);
  });

  it('the back end names every event it sends as a literal', () => {
    expect(sentByBackEnd.size).toBeGreaterThan(10);
    expect(unnamed).toEqual(['src/orchestrator/orchestrator.cpp: event']);
  });

  it('every event the back end sends to the pages is typed and listened to', () => {
    const names = [...sentByBackEnd.keys()].filter((name) => !NOT_FOR_PAGES.includes(name));
    expect(names.filter((name) => !typed.has(name))).toEqual([]);
    expect(names.filter((name) => !listened.has(name))).toEqual([]);
    for (const name of NOT_FOR_PAGES) expect(sentByBackEnd.has(name), name).toBe(true);
  });

  it('every typed event is sent by the back end or by a window, and listened to', () => {
    const unsent = [...typed].filter((name) => !sentByBackEnd.has(name) && !sentByWindows.has(name));
    expect(unsent).toEqual([]);
    expect([...typed].filter((name) => !listened.has(name))).toEqual([]);
    expect([...listened.keys()].filter((name) => !typed.has(name))).toEqual([]);
    // The windows' own events stay among themselves.
    for (const name of sentByWindows.keys()) expect(sentByBackEnd.has(name), name).toBe(false);
  });
});
