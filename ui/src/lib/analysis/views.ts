// Custom views: the record, its share string ("DLVIEW1:" + raw-DEFLATE JSON
// in base64url), reading a view from any text, the texts a view translates,
// the preamble put before its script, and the blocks of a script result.
import { toApiError } from '../../api/errors';
export interface ViewParam {
  key: string;
  label: string;
  type: 'number' | 'boolean' | 'text' | 'npcs' | 'players';
  default: unknown;
  min?: number;
  max?: number;
}
export interface ViewRecord {
  format: 'dusklanterns.view';
  version: number;
  api: number;
  id: string;
  name: string;
  description: string;
  author: string;
  rev: number;
  encounters: number[];
  params: ViewParam[];
  source: string;
  updated_at: string;
  strings?: Record<string, Record<string, string>>;
  builtin?: boolean;
  origin?: { guildId: string | number; guildName: string; publishedBy: string | null };
}
export const VIEW_FORMAT = 'dusklanterns.view';
export const SHARE_PREFIX = 'DLVIEW1:';
export const BLOCK_TYPES = ['stats', 'table', 'events', 'text', 'matrix', 'series', 'bars'];

export function viewKey(v: ViewRecord): string {
  if (v.builtin) return `b:${v.id}`;
  if (v.origin) return `g${v.origin.guildId}:${v.id}`;
  return v.id;
}

// The record as stored and shared: without the interface-only fields.
export function storedForm(v: ViewRecord): ViewRecord {
  const out = { ...v };
  delete out.builtin;
  delete out.origin;
  return out;
}

async function pipe(bytes: Uint8Array, stream: CompressionStream | DecompressionStream): Promise<Uint8Array> {
  const out = new Response(new Blob([bytes as BlobPart]).stream().pipeThrough(stream));
  return new Uint8Array(await out.arrayBuffer());
}
function toBase64Url(bytes: Uint8Array): string {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}
function fromBase64Url(text: string): Uint8Array {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
  const bin = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
  return Uint8Array.from(bin, (c) => c.charCodeAt(0));
}

export async function shareString(v: ViewRecord): Promise<string> {
  const json = new TextEncoder().encode(JSON.stringify(storedForm(v)));
  return SHARE_PREFIX + toBase64Url(await pipe(json, new CompressionStream('deflate-raw')));
}

export class NotAView extends Error {
  constructor() {
    super('not_a_view');
  }
}

// A view from a share string, JSON text or parsed object; throws NotAView.
export async function readView(input: string | unknown): Promise<ViewRecord> {
  let value: unknown = input;
  if (typeof input === 'string') {
    const text = input.trim();
    try {
      const json = text.startsWith(SHARE_PREFIX)
        ? new TextDecoder('utf-8', { fatal: true }).decode(await pipe(fromBase64Url(text.slice(SHARE_PREFIX.length)), new DecompressionStream('deflate-raw')))
        : text;
      value = JSON.parse(json);
    } catch {
      throw new NotAView();
    }
  }
  return normaliseView(value);
}

export function normaliseView(value: unknown): ViewRecord {
  const o = value as Record<string, unknown> | null;
  if (!o || typeof o !== 'object' || Array.isArray(o) || o.format !== VIEW_FORMAT) throw new NotAView();
  if (typeof o.source !== 'string' || typeof o.id !== 'string' || typeof o.name !== 'string') throw new NotAView();
  const rev = Number(o.rev);
  const out = {
    ...(o as unknown as ViewRecord),
    description: typeof o.description === 'string' ? o.description : '',
    author: typeof o.author === 'string' ? o.author : '',
    rev: Number.isFinite(rev) && rev !== 0 ? rev : 1,
    encounters: Array.isArray(o.encounters) ? o.encounters.filter((e): e is number => Number.isInteger(e)) : [],
    params: Array.isArray(o.params) ? (o.params as ViewParam[]) : [],
    builtin: false,
  };
  delete out.origin;
  return out;
}

// Texts passed as the first argument of t(…) or dl.t(…), each once.
export function scriptTexts(source: string): string[] {
  const out: string[] = [];
  const re = /(^|[^A-Za-z0-9_$.]|dl\.)t\(\s*(['"`])((?:\\.|(?!\2)[^\\])*)\2\s*[,)]/g;
  for (const m of source.matchAll(re)) {
    if (m[2] === '`' && m[3].includes('${')) continue;
    const text = m[3].replace(/\\(.)/g, '$1');
    if (!out.includes(text)) out.push(text);
  }
  return out;
}

export function translatableTexts(v: ViewRecord): string[] {
  const out: string[] = [];
  for (const s of [v.name, v.description, ...v.params.map((p) => p.label), ...scriptTexts(v.source)]) if (s && !out.includes(s)) out.push(s);
  return out;
}

// The script as it runs: the translations of `lang`, dl.t with {name}
// placeholders, and a global t unless the script has its own.
export function preparedSource(v: ViewRecord, lang: string): string {
  const strings = JSON.stringify(v.strings?.[lang] ?? {});
  return [
    `var __dlStrings = ${strings};`,
    'var dl = typeof dl === "object" && dl ? dl : {};',
    'dl.t = function (text, vars) { var s = Object.prototype.hasOwnProperty.call(__dlStrings, text) ? __dlStrings[text] : text;',
    '  return String(s).replace(/\\{(\\w+)\\}/g, function (m, k) { return vars && k in vars ? String(vars[k]) : m; }); };',
    'if (typeof t === "undefined") { var t = dl.t; }',
    v.source,
  ].join('\n');
}

// What a failed run names as missing from the script engine, or null;
// `flag` for the regular expression flag v, which has a text of its own.
const NOT_AVAILABLE = /\((.+?) is not available in this script engine\)/;
export function missingFeature(error: string | null | undefined): { name: string; flag: boolean } | null {
  const m = error ? NOT_AVAILABLE.exec(error.split('\n')[0]) : null;
  if (!m) return null;
  return m[1] === 'the RegExp flag v' ? { name: 'v', flag: true } : { name: m[1], flag: false };
}

export interface ViewBlock {
  type: string;
  title?: string;
  [k: string]: unknown;
}
export function resultBlocks(result: unknown): { blocks: ViewBlock[]; data: unknown } {
  const keep = (list: unknown) =>
    (Array.isArray(list) ? list : []).filter((b): b is ViewBlock => !!b && typeof b === 'object' && BLOCK_TYPES.includes((b as ViewBlock).type));
  if (Array.isArray(result)) return { blocks: keep(result), data: null };
  if (result && typeof result === 'object') {
    const o = result as { view?: unknown; data?: unknown };
    return { blocks: keep(o.view), data: o.data ?? null };
  }
  return { blocks: [], data: null };
}

export const TEMPLATE = `// analyze(pull, params) runs once per pull and returns { data, view }:
// data is what summarize() gets back for several pulls, view the blocks shown.
// Wrap shown texts in t('…') so they can be translated.
function analyze(pull, params) {
  const deaths = pull.find({ type: 'UNIT_DIED' }).filter((e) => pull.players.some((p) => p.id === e.dst));
  return {
    data: deaths.length,
    view: [
      { type: 'stats', items: [{ label: t('Deaths'), value: deaths.length, tone: deaths.length > 0 ? 'bad' : 'good' }] },
      { type: 'events', title: t('Deaths'), items: deaths.map((e) => ({ t: e.t, player: pull.name(e.dst), label: t('dies'), kind: 'bad' })) },
    ],
  };
}

// summarize(results, params) runs once over several pulls.
function summarize(results, params) {
  const total = results.reduce((s, r) => s + (r.data || 0), 0);
  return { data: total, view: [{ type: 'stats', items: [{ label: t('Deaths total'), value: total }] }] };
}
`;

// The name a new view is stored with, in every language; the interface
// shows it by the catalogue's name (shownName).
export const BLANK_VIEW_NAME = 'Neue Auswertung';

export function blankView(author: string, encounterId: number | null, now = new Date()): ViewRecord {
  return {
    format: VIEW_FORMAT,
    version: 1,
    api: 1,
    id: crypto.randomUUID(),
    name: BLANK_VIEW_NAME,
    description: '',
    author,
    rev: 0,
    encounters: encounterId ? [encounterId] : [],
    params: [],
    source: TEMPLATE,
    updated_at: now.toISOString(),
  };
}

// A deep copy of a view (also of a reactive one).
export function cloneView(v: ViewRecord): ViewRecord {
  return JSON.parse(JSON.stringify(v)) as ViewRecord;
}

// ---- shown texts ------------------------------------------------------------------

// "builtin-coiled-altar-fixation" → "coiledAltarFixation": the catalogue key of a built-in.
export function builtinKey(id: string): string {
  return id.replace(/^builtin-/, '').replace(/-([a-zA-Z])/g, (_, c: string) => c.toUpperCase());
}
// The name a view is shown by: `blankName` (the catalogue's) for the stored
// name of a new view, else its translation, else the name.
export function shownName(v: ViewRecord, lang: string, blankName: string): string {
  return v.name === BLANK_VIEW_NAME ? blankName : viewText(v, lang, v.name);
}
// A text of the view in `lang`: its translation, else the text.
export function viewText(v: ViewRecord, lang: string, text: string): string {
  const s = v.strings?.[lang]?.[text];
  return typeof s === 'string' && s ? s : text;
}

// ---- settings -----------------------------------------------------------------------

export type ParamValues = Record<string, unknown>;
export function defaultParams(v: ViewRecord): ParamValues {
  return Object.fromEntries(v.params.map((p) => [p.key, p.default ?? (p.type === 'boolean' ? false : p.type === 'number' ? 0 : '')]));
}
// The items of a stored list: split at commas, semicolons and line breaks, trimmed, each once.
export function listItems(text: unknown): string[] {
  const out: string[] = [];
  for (const s of String(text ?? '').split(/[,;\r\n]+/)) {
    const item = s.trim();
    if (item && !out.includes(item)) out.push(item);
  }
  return out;
}
export const joinList = (items: string[]) => listItems(items.join(',')).join(', ');
// NPC ids typed into the field: split at spaces and commas; "0" and ids already chosen skipped.
export function addNpcIds(current: unknown, typed: string): string {
  const items = listItems(current);
  for (const s of typed.split(/[\s,]+/)) {
    const id = s.trim();
    if (id && id !== '0' && !items.includes(id)) items.push(id);
  }
  return joinList(items);
}
export const shortName = (name: string) => name.split('-')[0];

// ---- result tables ---------------------------------------------------------------------------

// An entry inside a table cell: a text or a player, coloured by the player or
// the tone; with `t` (fight ms) it seeks there, in `pull` when it names another.
export interface CellEntry {
  text?: string;
  player?: string;
  tone?: string;
  t?: number;
  tip?: string;
  pull?: Record<string, unknown>;
}
function asEntry(x: unknown): CellEntry | null {
  if (!x || typeof x !== 'object' || Array.isArray(x)) return null;
  const o = x as Record<string, unknown>;
  const text = typeof o.text === 'string' || typeof o.text === 'number' ? String(o.text) : undefined;
  const player = typeof o.player === 'string' && o.player !== '' ? o.player : undefined;
  if (text === undefined && player === undefined) return null;
  const out: CellEntry = {};
  if (text !== undefined) out.text = text;
  if (player !== undefined) out.player = player;
  if (typeof o.tone === 'string') out.tone = o.tone;
  if (typeof o.t === 'number' && Number.isFinite(o.t)) out.t = o.t;
  if (typeof o.tip === 'string' && o.tip !== '') out.tip = o.tip;
  if (o.pull && typeof o.pull === 'object' && !Array.isArray(o.pull)) out.pull = o.pull as Record<string, unknown>;
  return out;
}
// The entries a cell holds: one entry, or a non-empty list of nothing but
// entries; null for any other value, which is then formatted by the column's kind.
export function cellEntries(value: unknown): CellEntry[] | null {
  if (Array.isArray(value)) {
    if (!value.length) return null;
    const list = value.map(asEntry);
    return list.every((e): e is CellEntry => e !== null) ? list : null;
  }
  const one = asEntry(value);
  return one ? [one] : null;
}
// What an entry shows: its text, else the player's short name.
export const entryText = (e: CellEntry) => e.text ?? shortName(e.player ?? '');
// The order of a table column: numbers by difference, everything else (entries
// by what they show) as text in the locale's order, absent values as empty text.
export function compareCells(a: unknown, b: unknown, locale?: string): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  const text = (v: unknown) => {
    const list = cellEntries(v);
    return list ? list.map(entryText).join('|') : v === undefined || v === null ? '' : String(v);
  };
  return text(a).localeCompare(text(b), locale);
}

// ---- runs -------------------------------------------------------------------------------

export interface ScriptAnswer {
  ok: boolean;
  result: unknown;
  error: string | null;
  logs: string[];
  ms: number;
}
// h = h × 31 + character code, wrapped to 32 bits.
export function sourceHash(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return h;
}
export const hasSummarize = (source: string) => /\bfunction\s*\*?\s*summarize\s*\(|\b(?:var|let|const)\s+summarize\s*=/.test(source);

export interface PullCounts {
  used: number;
  total: number;
  noPackage: number;
  failed: number;
  cancelled: number;
}
export interface GatheredPulls {
  results: { pull: Record<string, unknown>; data: unknown; view: ViewBlock[] }[];
  counts: PullCounts;
  // Set when no pull succeeded: what the run shows instead of a summary.
  failure: ScriptAnswer | null;
  // Logs of the failures other than a missing package or a cancel.
  otherLogs: string[];
}
// The answers of a run over several pulls (in the order of `contexts`).
export function gatherPulls(contexts: Record<string, unknown>[], answers: ScriptAnswer[]): GatheredPulls {
  const counts: PullCounts = { used: 0, total: contexts.length, noPackage: 0, failed: 0, cancelled: 0 };
  const results: GatheredPulls['results'] = [];
  let firstOther: ScriptAnswer | null = null;
  const otherLogs: string[] = [];
  contexts.forEach((context, i) => {
    const a = answers[i];
    if (a?.ok) {
      counts.used += 1;
      const r = resultBlocks(a.result);
      results.push({ pull: context, data: r.data ?? null, view: r.blocks });
    } else if (a?.error === 'no_package') counts.noPackage += 1;
    else if (a?.error === 'cancelled') counts.cancelled += 1;
    else {
      counts.failed += 1;
      const failed = a ?? { ok: false, result: null, error: 'failed', logs: [], ms: 0 };
      firstOther ??= failed;
      otherLogs.push(...(failed.logs ?? []));
    }
  });
  const failure = results.length ? null : (firstOther ?? { ok: false, result: null, error: 'no_package', logs: [], ms: 0 });
  return { results, counts, failure, otherLogs };
}
// The note line under a run over several pulls.
export function pullsNote(c: PullCounts, t: (key: string, vars: Record<string, unknown>) => string): string {
  const parts = [t('views.pullsUsed', { n: c.used, total: c.total })];
  if (c.noPackage) parts.push(t('views.pullsNoPackage', { n: c.noPackage }));
  if (c.failed) parts.push(t('views.pullsFailed', { n: c.failed }));
  if (c.cancelled) parts.push(t('views.pullsCancelled', { n: c.cancelled }));
  return parts.join(' · ');
}

// ---- translations ------------------------------------------------------------------------

// The translations kept on save: per language only texts still translatable
// and non-empty, trimmed; empty languages and an empty object dropped.
export function cleanStrings(v: ViewRecord): Record<string, Record<string, string>> | undefined {
  const texts = translatableTexts(v);
  const out: Record<string, Record<string, string>> = {};
  for (const [lang, map] of Object.entries(v.strings ?? {})) {
    const kept: Record<string, string> = {};
    for (const [text, tr] of Object.entries(map ?? {})) if (texts.includes(text) && typeof tr === 'string' && tr.trim()) kept[text] = tr.trim();
    if (Object.keys(kept).length) out[lang] = kept;
  }
  return Object.keys(out).length ? out : undefined;
}

// ---- scope ------------------------------------------------------------------------------------

export interface PhaseSpan {
  name: string;
  start: number;
  end: number;
}
export interface ViewScope {
  fromMs?: number;
  toMs?: number;
  targets?: number[];
}
// The scope handed to a pull's script: the chosen phase found by name among
// the pull's own spans (a pull without it gets an empty window at the largest
// safe integer) and the chosen NPC target; undefined for the whole fight.
export function pullScope(phase: PhaseSpan | null, spans: PhaseSpan[], target: number): ViewScope | undefined {
  if (!phase && !target) return undefined;
  const out: ViewScope = {};
  if (phase) {
    const own = spans.find((s) => s.name === phase.name);
    out.fromMs = own ? Math.round(own.start * 1000) : Number.MAX_SAFE_INTEGER;
    out.toMs = own ? Math.round(own.end * 1000) : Number.MAX_SAFE_INTEGER;
  }
  if (target) out.targets = [target];
  return out;
}

// The message of a refused publish: a "conflict" naming the guild's revision
// says so, everything else is the general failure.
export function publishFailure(rejection: unknown): { key: string; rev?: string } {
  const e = toApiError(rejection);
  const rev = e?.details?.rev;
  if (e?.code === 'conflict' && (typeof rev === 'number' || (typeof rev === 'string' && rev !== ''))) return { key: 'views.publishOlder', rev: String(rev) };
  return { key: 'views.publishFailed' };
}

export interface PullsRunner {
  runPulls: (runId: string, pulls: { id: string; context: Record<string, unknown> }[], source: string, params: ParamValues) => Promise<ScriptAnswer[]>;
  runSummary: (source: string, results: GatheredPulls['results'], params: ParamValues) => Promise<ScriptAnswer>;
  now: () => number;
}
export interface PullsOutcome {
  answer: ScriptAnswer;
  note: string;
  // False when pulls were cancelled: the outcome is shown but not cached.
  keep: boolean;
}
// A view over several pulls: each pull in the script host, then summarize()
// over the successful ones. `rawSource` decides whether there is a summarize.
export async function runOverPulls(
  runner: PullsRunner,
  run: { runId: string; pulls: { id: string; context: Record<string, unknown> }[]; source: string; rawSource: string; params: ParamValues },
  t: (key: string, vars: Record<string, unknown>) => string,
): Promise<PullsOutcome> {
  const fail = (error: string): ScriptAnswer => ({ ok: false, result: null, error, logs: [], ms: 0 });
  if (!hasSummarize(run.rawSource)) return { answer: fail('no_summarize'), note: '', keep: false };
  const started = runner.now();
  const answers = await runner.runPulls(run.runId, run.pulls, run.source, run.params);
  const got = gatherPulls(
    run.pulls.map((p) => p.context),
    Array.isArray(answers) ? answers : [],
  );
  const note = pullsNote(got.counts, t);
  if (got.failure) return { answer: got.failure, note, keep: false };
  const summary = await runner.runSummary(run.source, got.results, run.params);
  return {
    answer: { ...summary, logs: [...got.otherLogs, ...(summary.logs ?? [])], ms: Math.round(runner.now() - started) },
    note,
    keep: got.counts.cancelled === 0,
  };
}
