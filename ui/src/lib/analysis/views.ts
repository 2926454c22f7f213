// Custom views: the record, its share string ("DLVIEW1:" + raw-DEFLATE JSON
// in base64url), reading a view from any text, the texts a view translates,
// the preamble put before its script, and the blocks of a script result.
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

export function blankView(author: string, encounterId: number | null, now = new Date()): ViewRecord {
  return {
    format: VIEW_FORMAT,
    version: 1,
    api: 1,
    id: crypto.randomUUID(),
    name: 'Neue Auswertung',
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
