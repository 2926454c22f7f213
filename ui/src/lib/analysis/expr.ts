// The small filter language of the meter tabs: comparisons of an event's
// fields joined by and, or, not and parentheses. Parsing never throws; an
// error carries its code and the offending word.
import type { MeterEvent } from './meters';

export const FIELDS = ['amount', 'absorbed', 'overkill', 'crit', 'pet', 'spell', 'target', 'source', 't', 'miss'] as const;
export type Field = (typeof FIELDS)[number];
const ALIASES: Record<string, Field> = {
  absorbeddamage: 'absorbed',
  overheal: 'overkill',
  overhealing: 'overkill',
  iscritical: 'crit',
  critical: 'crit',
  spellid: 'spell',
  ability: 'spell',
  abilityid: 'spell',
  npc: 'target',
  npcid: 'target',
  player: 'source',
  time: 't',
  hittype: 'miss',
  misstype: 'miss',
};
export const COMPARISONS = ['=', '==', '!=', '>', '>=', '<', '<='];

export function fieldOf(word: string): Field | null {
  const w = word.toLowerCase();
  if ((FIELDS as readonly string[]).includes(w)) return w as Field;
  return ALIASES[w] ?? null;
}

export type Token =
  | { kind: 'num'; value: number; text: string }
  | { kind: 'str'; value: string; text: string }
  | { kind: 'op'; value: string; text: string }
  | { kind: 'paren'; value: '(' | ')'; text: string }
  | { kind: 'word'; value: string; text: string };
export interface ExprError {
  code: 'unknown' | 'value' | 'close' | 'trailing';
  word: string;
}
type Value = number | string | boolean;
export type Node =
  | { type: 'or' | 'and'; parts: Node[] }
  | { type: 'not'; inner: Node }
  | { type: 'field'; field: Field }
  | { type: 'cmp'; field: Field; op: string; value: Value };

const OPS = ['>=', '<=', '!=', '==', '&&', '||', '=', '>', '<', '!'];

export function tokenize(text: string): { tokens: Token[]; error: ExprError | null } {
  const tokens: Token[] = [];
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (/\s/.test(c)) {
      i++;
      continue;
    }
    const rest = text.slice(i);
    const num = /^(\d+(?:\.\d+)?)([km])?(?![\w.])/i.exec(rest);
    if (num) {
      const mult = num[2] ? (num[2].toLowerCase() === 'k' ? 1e3 : 1e6) : 1;
      tokens.push({ kind: 'num', value: Number(num[1]) * mult, text: num[0] });
      i += num[0].length;
      continue;
    }
    if (c === '"' || c === "'") {
      const end = text.indexOf(c, i + 1);
      const stop = end < 0 ? text.length : end;
      tokens.push({ kind: 'str', value: text.slice(i + 1, stop), text: text.slice(i, Math.min(text.length, stop + 1)) });
      i = stop + 1;
      continue;
    }
    const op = OPS.find((o) => rest.startsWith(o));
    if (op) {
      tokens.push({ kind: 'op', value: op, text: op });
      i += op.length;
      continue;
    }
    if (c === '(' || c === ')') {
      tokens.push({ kind: 'paren', value: c, text: c });
      i++;
      continue;
    }
    const word = /^[A-Za-z_][\w.]*/.exec(rest);
    if (word) {
      tokens.push({ kind: 'word', value: word[0], text: word[0] });
      i += word[0].length;
      continue;
    }
    return { tokens, error: { code: 'unknown', word: rest.split(/\s/)[0] } };
  }
  return { tokens, error: null };
}

const isWord = (t: Token | undefined, ...w: string[]) => t?.kind === 'word' && w.includes(t.value.toLowerCase());
const isOp = (t: Token | undefined, ...o: string[]) => t?.kind === 'op' && o.includes(t.value);

export function parse(text: string): { node: Node | null; error: ExprError | null } {
  const { tokens, error } = tokenize(text);
  if (error) return { node: null, error };
  if (!tokens.length) return { node: null, error: null };
  let pos = 0;
  const wordAt = (p: number) => tokens[p]?.text ?? '…';
  class Fail {
    constructor(public e: ExprError) {}
  }
  const or = (): Node => {
    const parts = [and()];
    while (isWord(tokens[pos], 'or') || isOp(tokens[pos], '||')) {
      pos++;
      parts.push(and());
    }
    return parts.length === 1 ? parts[0] : { type: 'or', parts };
  };
  const and = (): Node => {
    const parts = [not()];
    while (isWord(tokens[pos], 'and') || isOp(tokens[pos], '&&')) {
      pos++;
      parts.push(not());
    }
    return parts.length === 1 ? parts[0] : { type: 'and', parts };
  };
  const not = (): Node => {
    if (isWord(tokens[pos], 'not') || isOp(tokens[pos], '!')) {
      pos++;
      return { type: 'not', inner: not() };
    }
    return atom();
  };
  const atom = (): Node => {
    const tk = tokens[pos];
    if (tk?.kind === 'paren' && tk.value === '(') {
      pos++;
      const inner = or();
      if (!(tokens[pos]?.kind === 'paren' && tokens[pos].value === ')')) throw new Fail({ code: 'close', word: wordAt(pos) });
      pos++;
      return inner;
    }
    if (tk?.kind !== 'word') throw new Fail({ code: 'value', word: wordAt(pos) });
    const field = fieldOf(tk.value);
    if (!field) throw new Fail({ code: 'unknown', word: tk.text });
    pos++;
    const op = tokens[pos];
    if (!(op?.kind === 'op' && COMPARISONS.includes(op.value))) return { type: 'field', field };
    pos++;
    const v = tokens[pos];
    let value: Value;
    if (v?.kind === 'num' || v?.kind === 'str') value = v.value;
    else if (v?.kind === 'word') {
      const lw = v.value.toLowerCase();
      value = lw === 'true' ? true : lw === 'false' ? false : v.value;
    } else throw new Fail({ code: 'value', word: wordAt(pos) });
    pos++;
    return { type: 'cmp', field, op: op.value, value };
  };
  try {
    const node = or();
    if (pos < tokens.length) return { node: null, error: { code: 'trailing', word: wordAt(pos) } };
    return { node, error: null };
  } catch (e) {
    if (e instanceof Fail) return { node: null, error: e.e };
    throw e;
  }
}

export function fieldValue(r: MeterEvent, f: Field): Value {
  switch (f) {
    case 'amount':
      return r.amount;
    case 'absorbed':
      return r.absorbed ?? 0;
    case 'overkill':
      return r.over ?? 0;
    case 'crit':
      return !!r.crit;
    case 'pet':
      return !!r.pet;
    case 'spell':
      return r.spell_id;
    case 'target':
      return r.target;
    case 'source':
      return r.source;
    case 't':
      return r.t;
    case 'miss':
      return r.miss ?? '';
  }
}

const textKey = (v: Value) => String(v).split('-')[0].trim().toLowerCase();
const asNumber = (v: Value) => (typeof v === 'boolean' ? (v ? 1 : 0) : Number(v));

export function compare(a: Value, op: string, b: Value): boolean {
  if (typeof a === 'string' || typeof b === 'string') {
    const x = textKey(a);
    const y = textKey(b);
    if (op === '=' || op === '==') return x === y;
    if (op === '!=') return x !== y;
    return false;
  }
  const x = asNumber(a);
  const y = asNumber(b);
  switch (op) {
    case '=':
    case '==':
      return x === y;
    case '!=':
      return x !== y;
    case '>':
      return x > y;
    case '>=':
      return x >= y;
    case '<':
      return x < y;
    case '<=':
      return x <= y;
  }
  return false;
}

export function evaluate(node: Node, r: MeterEvent): boolean {
  switch (node.type) {
    case 'or':
      return node.parts.some((p) => evaluate(p, r));
    case 'and':
      return node.parts.every((p) => evaluate(p, r));
    case 'not':
      return !evaluate(node.inner, r);
    case 'field': {
      const v = fieldValue(r, node.field);
      return typeof v === 'string' ? v.length > 0 : !!v;
    }
    case 'cmp':
      return compare(fieldValue(r, node.field), node.op, node.value);
  }
}

// The row test of several texts together; texts that are empty or do not parse are skipped.
export function combinedFilter(texts: string[]): ((r: MeterEvent) => boolean) | null {
  const nodes = texts
    .filter((x) => x.trim())
    .map((x) => parse(x).node)
    .filter((n): n is Node => n !== null);
  if (!nodes.length) return null;
  return (r) => nodes.every((n) => evaluate(n, r));
}

export interface Pin {
  id: string;
  expr: string;
  tab: string;
  on: boolean;
}
export const PINS_KEY = 'analysis.meterPins';
export function readPins(text: string | null): Pin[] {
  try {
    const list = JSON.parse(text ?? '[]');
    if (!Array.isArray(list)) return [];
    return list
      .filter((p) => p && typeof p.expr === 'string' && typeof p.tab === 'string')
      .map((p) => ({ id: typeof p.id === 'string' ? p.id : pinId(), expr: p.expr, tab: p.tab, on: p.on !== false }));
  } catch {
    return [];
  }
}
export function pinId(now = Date.now()): string {
  let tail = '';
  for (let i = 0; i < 4; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return `${now.toString(36)}${tail}`;
}

export interface Suggestion {
  label: string;
  insert: string;
  hint?: string;
  icon?: number;
  color?: string;
}
export interface SuggestContext {
  spells: { id: number; name: string }[];
  npcs: { id: number; name: string }[];
  players: { name: string; color: string }[];
}
const MISS_REASONS = ['ABSORB', 'MISS', 'DODGE', 'PARRY', 'IMMUNE', 'RESIST', 'BLOCK', 'DEFLECT', 'EVADE', 'REFLECT'];
const JOINERS = ['and', 'or', 'not', '(', '&&', '||', '!'];

// The entries offered at the caret and the range an accepted one replaces.
export function suggest(text: string, caret: number, ctx: SuggestContext): { from: number; to: number; prefix: string; list: Suggestion[] } {
  const before = text.slice(0, caret);
  let from = caret;
  const quotes = (before.match(/["']/g) ?? []).length;
  if (quotes % 2 === 1) from = Math.max(before.lastIndexOf('"'), before.lastIndexOf("'"));
  else while (from > 0 && /[\w.]/.test(text[from - 1])) from--;
  let to = caret;
  while (to < text.length && /[\w.]/.test(text[to])) to++;
  const prefix = text.slice(from, caret).replace(/^["']/, '');
  const low = prefix.toLowerCase();
  const prev = tokenize(text.slice(0, from)).tokens.at(-1);
  const prevField = tokenize(text.slice(0, from)).tokens.at(-2);
  const starts = (s: string) => s.toLowerCase().startsWith(low);
  let list: Suggestion[] = [];
  if (prev?.kind === 'op' && COMPARISONS.includes(prev.value) && prevField?.kind === 'word') {
    const field = fieldOf(prevField.value);
    if (field === 'spell')
      list = ctx.spells.filter((s) => s.name.toLowerCase().includes(low) || String(s.id).startsWith(prefix)).map((s) => ({ label: s.name, hint: String(s.id), insert: String(s.id), icon: s.id }));
    else if (field === 'target')
      list = ctx.npcs.filter((s) => s.name.toLowerCase().includes(low) || String(s.id).startsWith(prefix)).map((s) => ({ label: s.name, hint: String(s.id), insert: String(s.id) }));
    else if (field === 'source') list = ctx.players.filter((p) => p.name.toLowerCase().includes(low)).map((p) => ({ label: p.name, insert: `"${p.name}"`, color: p.color }));
    else if (field === 'miss') list = MISS_REASONS.filter(starts).map((m) => ({ label: m, insert: m }));
    else if (field === 'crit' || field === 'pet') list = ['true', 'false'].filter(starts).map((v) => ({ label: v, insert: v }));
  } else if (prev?.kind === 'word' && fieldOf(prev.value)) {
    list = [...COMPARISONS, 'and', 'or'].filter(starts).map((v) => ({ label: v, insert: v }));
  } else if (prev && !JOINERS.includes(prev.text.toLowerCase())) {
    list = ['and', 'or'].filter(starts).map((v) => ({ label: v, insert: v }));
  } else {
    list = [...FIELDS, 'not'].filter(starts).map((v) => ({ label: v, insert: v }));
  }
  list = list.filter((s) => s.hint !== undefined || s.insert.toLowerCase() !== low).slice(0, 8);
  return { from, to, prefix, list };
}

// The text with the range replaced by the insertion and one space, and the caret after it.
export function accept(text: string, from: number, to: number, insert: string): { text: string; caret: number } {
  const rest = text.slice(to).replace(/^\s+/, '');
  const head = `${text.slice(0, from)}${insert} `;
  return { text: head + rest, caret: head.length };
}
