// Spell details behind the spell tooltips, asked of the service in batches:
// every spell missing from the cache is queued once per language and
// specialisation, and one flush 30 ms after the first miss asks for the
// whole queue, at most 200 ids per request.
import { shallowReactive } from 'vue';
import { cloudGamedataSpells } from '../api';
import { currentLang, knownSpellName, spellName } from './tables';

export interface SpellInfo {
  name: string;
  subtext: string;
  desc: string;
  aura: string;
}
export interface SpellTooltip {
  title: string;
  sub: string;
  text: string;
}

export const FLUSH_DELAY_MS = 30;
export const CHUNK_SIZE = 200;

// "lang:spec:spell" -> details, or null when the service has none.
const cache = shallowReactive(new Map<string, SpellInfo | null>());
const waiting = new Set<string>();
// "lang:spec" -> spell ids to ask for.
const queue = new Map<string, Set<number>>();
let flushTimer: ReturnType<typeof setTimeout> | null = null;

const validId = (id: unknown): id is number => typeof id === 'number' && Number.isInteger(id) && id > 0;

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function readInfo(v: unknown): SpellInfo | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  return { name: text(r.name), subtext: text(r.subtext), desc: text(r.desc), aura: text(r.aura) };
}

// The cached details; undefined while not known yet (the spell is then asked for).
export function spellInfo(spellId: number, spec: number | null = 0): SpellInfo | null | undefined {
  if (!validId(spellId)) return undefined;
  const lang = currentLang();
  const specKey = spec || 0;
  const key = `${lang}:${specKey}:${spellId}`;
  if (cache.has(key)) return cache.get(key);
  if (!waiting.has(key)) {
    waiting.add(key);
    const group = `${lang}:${specKey}`;
    let ids = queue.get(group);
    if (!ids) queue.set(group, (ids = new Set()));
    ids.add(spellId);
    if (!flushTimer) flushTimer = setTimeout(() => void flush(), FLUSH_DELAY_MS);
  }
  return undefined;
}

async function flush(): Promise<void> {
  flushTimer = null;
  const groups = [...queue];
  queue.clear();
  const requests: Promise<void>[] = [];
  for (const [group, idSet] of groups) {
    const [lang, specText] = group.split(':');
    const spec = Number(specText);
    const ids = [...idSet];
    for (let i = 0; i < ids.length; i += CHUNK_SIZE) {
      requests.push(askChunk(lang, spec, ids.slice(i, i + CHUNK_SIZE)));
    }
  }
  await Promise.all(requests);
}

async function askChunk(lang: string, spec: number, ids: number[]): Promise<void> {
  const keyOf = (id: number) => `${lang}:${spec}:${id}`;
  try {
    const answer = await cloudGamedataSpells<Record<string, unknown> | null>(ids, lang, spec || null);
    for (const id of ids) {
      cache.set(keyOf(id), readInfo(answer?.[String(id)]));
      waiting.delete(keyOf(id));
    }
  } catch {
    // forgotten, so a later request asks again
    for (const id of ids) waiting.delete(keyOf(id));
  }
}

// The name lists and tooltips use: spell 0 is read as 1 (the melee swing).
export function spellLabel(spellId: number): string {
  return spellName(spellId === 0 ? 1 : spellId);
}

export function spellTooltip(spellId: number | null | undefined, spec: number | null = 0): SpellTooltip | null {
  if (!spellId) return null;
  const info = spellInfo(spellId, spec);
  const title = info?.name || knownSpellName(spellId);
  if (!title) return null;
  return { title, sub: info?.subtext ?? '', text: info?.desc || info?.aura || '' };
}

// For tests: nothing cached, queued or scheduled.
export function resetSpellInfo(): void {
  cache.clear();
  waiting.clear();
  queue.clear();
  if (flushTimer) clearTimeout(flushTimer);
  flushTimer = null;
}
