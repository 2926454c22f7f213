// The numbers of the meter tabs: the pull's time scope, the rows a tab reads,
// the per-player table, the per-ability breakdown, the activity share and the
// per-second chart buckets. Pure functions over the rows of get_meter_events.
import { formatCompact } from '../format';

export interface MeterEvent {
  t: number;
  ms?: number;
  source: string;
  target: number;
  spell_id: number;
  kind: string;
  amount: number;
  over?: number;
  pet?: boolean;
  pet_name?: string;
  crit?: boolean;
  absorbed?: number;
  miss?: string;
  raw?: number;
  victim?: string;
  shield?: boolean;
  n?: number;
}
export interface Cast {
  spell_id: number;
  source: string;
  t?: number;
  ms: number;
  dur?: number;
  success?: boolean;
  pet?: boolean;
  hostile?: boolean;
  n?: number;
}
export type Window = [number, number];
export const ENVIRONMENT = 4294967295;
export const BAR_SCALE = 86;
export const ACTIVITY_GAP_MS = 5000;

export const TAKEN_KINDS = ['taken', 'taken_absorb', 'taken_split'];

// Rows grouped by kind, once per load.
export function groupByKind(rows: MeterEvent[]): Map<string, MeterEvent[]> {
  const out = new Map<string, MeterEvent[]>();
  // Rows of one kind come in runs: the list of the previous row is kept at hand.
  let kind: string | null = null;
  let list: MeterEvent[] = [];
  for (const r of rows) {
    if (r.kind !== kind) {
      kind = r.kind;
      let found = out.get(kind);
      if (!found) out.set(kind, (found = []));
      list = found;
    }
    list.push(r);
  }
  return out;
}

// The rows of a kind; "taken" reads the three taken kinds together.
export function rowsOfKind(byKind: Map<string, MeterEvent[]>, kind: string): MeterEvent[] {
  if (kind !== 'taken') return byKind.get(kind) ?? [];
  return TAKEN_KINDS.flatMap((k) => byKind.get(k) ?? []);
}

// Each successful cast as a row of kind "casts".
export function castRows(casts: Cast[]): MeterEvent[] {
  const out: MeterEvent[] = [];
  for (const c of casts) {
    if (c.success === false) continue;
    out.push({ t: Math.floor(c.ms / 1000), ms: c.ms, source: c.source, target: 0, spell_id: c.spell_id, kind: 'casts', amount: c.n ?? 1, pet: c.pet });
  }
  return out;
}

export interface ScopeInput {
  multi: boolean;
  selActive: boolean;
  selStart: number;
  selEnd: number;
  leadIn: number;
  phase: Window | null;
  deathLimit: number;
  // fight seconds of the counted deaths
  deaths: number[];
}

// The n-th counted death's time, when the limit is set and reached.
export function deathCut(limit: number, deaths: number[], multi: boolean): number | null {
  if (multi || limit <= 0) return null;
  const sorted = [...deaths].sort((a, b) => a - b);
  return sorted.length >= limit ? sorted[limit - 1] : null;
}

export function scopeOf(s: ScopeInput): Window | null {
  let win: Window | null = null;
  if (s.selActive && !s.multi) win = [Math.max(0, s.selStart - s.leadIn), Math.max(0, s.selEnd - s.leadIn)];
  else if (s.phase) win = [s.phase[0], s.phase[1]];
  const cut = deathCut(s.deathLimit, s.deaths, s.multi);
  if (cut === null) return win;
  if (!win) return [0, cut];
  return [win[0], Math.min(win[1], cut)];
}

export function rateDivisor(scope: Window | null, fightSecs: number | null, duration: number, leadIn: number): number {
  if (scope) return Math.max(1, scope[1] - scope[0]);
  if (fightSecs !== null && fightSecs > 0) return fightSecs;
  const d = duration - leadIn;
  return d > 0 ? d : 1;
}

export function chartLength(duration: number, leadIn: number): number {
  return Math.max(1, Math.round(duration - leadIn));
}

export interface Filters {
  scope: Window | null;
  target: number;
  group: number[] | null;
  spell: number;
  withOver: boolean;
  noPets: boolean;
  expr?: ((r: MeterEvent) => boolean) | null;
}

export function inScope(t: number, scope: Window | null): boolean {
  return !scope || (t >= scope[0] && t <= scope[1]);
}

// A dispel row carries the removed aura in `target` and the dispelling spell in
// `spell_id`; the meters treat the removed aura as its ability and give it no enemy.
export const abilityOf = (r: MeterEvent) => (r.kind === 'dispel' ? r.target : r.spell_id);
export const enemyOf = (r: MeterEvent) => (r.kind === 'dispel' ? 0 : r.target);

// The rows the filters let through; the list itself when no filter is set
// (a long pull has millions of rows: callers only read the result).
export function filterRows(rows: MeterEvent[], f: Filters): MeterEvent[] {
  if (!f.scope && !f.target && !f.group && !f.spell && !f.noPets && !f.expr) return rows;
  return rows.filter(
    (r) =>
      inScope(r.t, f.scope) &&
      (!f.target || enemyOf(r) === f.target) &&
      (!f.group || f.group.includes(enemyOf(r))) &&
      (!f.spell || abilityOf(r) === f.spell) &&
      (!f.noPets || !r.pet) &&
      (!f.expr || f.expr(r)),
  );
}

// The enemy casts at a player ("enemy_cast" rows of the player or without a
// player) under the scope, target and target-group filters.
export function enemyCastsAt(byKind: Map<string, MeterEvent[]>, player: string, f: Filters): MeterEvent[] {
  return (byKind.get('enemy_cast') ?? []).filter(
    (r) =>
      (r.source === player || r.source === '') &&
      inScope(r.t, f.scope) &&
      (!f.target || r.target === f.target) &&
      (!f.group || f.group.includes(r.target)),
  );
}

// The enemy ids (without 0) and the spell ids of the rows, each in order of
// first appearance, in one pass.
export function presentIds(rows: MeterEvent[]): { targets: number[]; spells: number[] } {
  const targets = new Set<number>();
  const spells = new Set<number>();
  for (const r of rows) {
    const enemy = enemyOf(r);
    if (enemy !== 0) targets.add(enemy);
    spells.add(abilityOf(r));
  }
  return { targets: [...targets], spells: [...spells] };
}

// Per source the summed value of its rows, as the player table sums them,
// without the table's other columns (the player picker's amounts).
export function sourceSums(rows: MeterEvent[], withOver: boolean): { key: string; value: number }[] {
  const sums = new Map<string, number>();
  for (const r of rows) sums.set(r.source, (sums.get(r.source) ?? 0) + rowValue(r, withOver));
  return [...sums].map(([key, value]) => ({ key, value })).sort((a, b) => b.value - a.value);
}

export const rowValue = (r: MeterEvent, withOver: boolean) => r.amount + (withOver ? (r.over ?? 0) : 0);
export const rowCount = (r: MeterEvent) => r.n ?? 1;

// Share of the scope a player was active: gaps of at most 5 s between
// neighbouring events count.
export function activityShare(times: number[], scopeMs: number): number {
  if (times.length === 0 || scopeMs <= 0) return 0;
  const sorted = [...times].sort((a, b) => a - b);
  let active = 0;
  for (let i = 1; i < sorted.length; i++) {
    const gap = sorted[i] - sorted[i - 1];
    if (gap <= ACTIVITY_GAP_MS) active += gap;
  }
  return Math.min(100, Math.round((active / scopeMs) * 100));
}

export interface PlayerRow {
  key: string;
  value: number;
  own: number;
  plain: number;
  raw: number | null;
  rate: number;
  share: number;
  active: number | null;
  mitigated: number | null;
  bar: number;
  ownBar: number;
  restBar: number;
  times: number[];
}

const oneDec = (v: number) => Math.round(v * 10) / 10;

export interface TableOptions {
  withOver: boolean;
  divisor: number;
  // the key of a row: its source, or in the enemy view the enemy's name
  keyOf?: (r: MeterEvent) => string;
  activity: boolean;
  scopeMs: number;
  mitigation: boolean;
}

export function playerTable(rows: MeterEvent[], o: TableOptions): PlayerRow[] {
  const keyOf = o.keyOf ?? ((r: MeterEvent) => r.source);
  const groups = new Map<string, PlayerRow>();
  let total = 0;
  for (const r of rows) {
    const key = keyOf(r);
    let g = groups.get(key);
    if (!g) {
      g = { key, value: 0, own: 0, plain: 0, raw: null, rate: 0, share: 0, active: null, mitigated: null, bar: 0, ownBar: 0, restBar: 0, times: [] };
      groups.set(key, g);
    }
    const v = rowValue(r, o.withOver);
    g.value += v;
    g.plain += r.amount;
    if (!r.pet && r.kind !== 'taken_absorb' && r.kind !== 'taken_split') g.own += v;
    if (r.raw !== undefined) g.raw = (g.raw ?? 0) + r.raw;
    g.times.push(r.ms ?? r.t * 1000);
    total += v;
  }
  if (total === 0) total = 1;
  const list = [...groups.values()];
  for (const g of list) {
    g.rate = g.value / o.divisor;
    g.share = oneDec((g.value / total) * 100);
    g.active = o.activity ? activityShare(g.times, o.scopeMs) : null;
    g.mitigated = o.mitigation && g.raw ? oneDec((1 - g.plain / g.raw) * 100) : null;
  }
  list.sort((a, b) => b.value - a.value);
  const top = list[0]?.value || 1;
  for (const g of list) {
    const full = (g.value / top) * BAR_SCALE;
    const ownPart = g.value ? g.own / g.value : 1;
    g.bar = oneDec(full);
    g.ownBar = oneDec(full * ownPart);
    g.restBar = oneDec(full - full * ownPart);
  }
  return list;
}

// The figures of an ability row and of each of its parts.
interface AbilityFigures {
  spellId: number;
  value: number;
  hits: number;
  crits: number;
  absorbed: number;
  raw: number;
  misses: number;
  rate: number;
  avgHit: number | null;
  critPct: number | null;
  missPct: number | null;
  // 1 − value ÷ raw in percent, where the damage before mitigation is known
  mitigatedPct: number | null;
  share: number;
}

export interface AbilityRow extends AbilityFigures {
  key: string;
  label: string;
  casts: number;
  cancels: number;
  avgCast: number | null;
  bar: number;
  parts: AbilityPart[];
}

// One spell id (and pet) of an ability row.
export interface AbilityPart extends AbilityFigures {
  pet: string;
}

export interface BreakdownOptions {
  withOver: boolean;
  divisor: number;
  label: (spellId: number) => string;
  school: (spellId: number) => number;
  casts: Cast[];
  misses: MeterEvent[];
  tab: string;
  scope: Window | null;
  // friendly taken tab: the enemy casts at the drilled player (already under
  // the scope and target filters); they fill the casts column instead of `casts`
  enemyCasts?: MeterEvent[] | null;
}

// Shield soaks and split damage add to the amount, not to the hits.
function add(x: AbilityFigures, r: MeterEvent, v: number) {
  x.value += v;
  if (r.raw !== undefined) x.raw += r.raw;
  if (r.kind === 'taken_absorb') x.absorbed += r.amount;
  if (r.kind !== 'taken_absorb' && r.kind !== 'taken_split') {
    x.hits += rowCount(r);
    if (r.crit) x.crits += rowCount(r);
  }
}

function derive(x: AbilityFigures, divisor: number, total: number) {
  x.rate = x.value / divisor;
  x.avgHit = x.hits ? x.value / x.hits : null;
  x.critPct = x.hits ? oneDec((x.crits / x.hits) * 100) : null;
  x.missPct = x.hits + x.misses ? oneDec((x.misses / (x.hits + x.misses)) * 100) : null;
  x.mitigatedPct = x.raw > 0 ? oneDec((1 - x.value / x.raw) * 100) : null;
  x.share = oneDec((x.value / total) * 100);
}

const petLabel = (r: MeterEvent) => (r.pet ? (r.pet_name ?? 'Pets') : '');

function partOf(g: AbilityRow, r: MeterEvent): AbilityPart {
  const pet = petLabel(r);
  let part = g.parts.find((p) => p.spellId === r.spell_id && p.pet === pet);
  if (!part) {
    part = { spellId: r.spell_id, pet, value: 0, hits: 0, crits: 0, absorbed: 0, raw: 0, misses: 0, rate: 0, avgHit: null, critPct: null, missPct: null, mitigatedPct: null, share: 0 };
    g.parts.push(part);
  }
  return part;
}

export function abilityBreakdown(rows: MeterEvent[], o: BreakdownOptions): AbilityRow[] {
  const groups = new Map<string, AbilityRow>();
  const get = (spellId: number) => {
    const label = o.label(spellId);
    const key = `${label}|${o.school(spellId)}`;
    let g = groups.get(key);
    if (!g) {
      g = { key, spellId, label, value: 0, hits: 0, crits: 0, absorbed: 0, raw: 0, misses: 0, casts: 0, cancels: 0, rate: 0, avgHit: null, avgCast: null, critPct: null, missPct: null, mitigatedPct: null, share: 0, bar: 0, parts: [] };
      groups.set(key, g);
    }
    return g;
  };
  let total = 0;
  for (const r of rows) {
    const g = get(r.spell_id);
    const v = rowValue(r, o.withOver);
    total += v;
    add(g, r, v);
    add(partOf(g, r), r, v);
  }
  for (const m of o.misses) {
    const g = groups.get(`${o.label(m.spell_id)}|${o.school(m.spell_id)}`);
    if (!g) continue;
    g.misses += rowCount(m);
    const part = g.parts.find((p) => p.spellId === m.spell_id && p.pet === petLabel(m)) ?? g.parts.find((p) => p.spellId === m.spell_id);
    if (part) part.misses += rowCount(m);
  }
  if (o.enemyCasts) {
    const byLabel = new Map<string, AbilityRow[]>();
    for (const g of groups.values()) byLabel.set(g.label, [...(byLabel.get(g.label) ?? []), g]);
    for (const r of o.enemyCasts) {
      const list = byLabel.get(o.label(r.spell_id));
      if (!list) continue;
      const g = list.find((x) => x.parts.some((p) => p.spellId === r.spell_id)) ?? list.reduce((a, b) => (b.value > a.value ? b : a));
      g.casts += rowCount(r);
    }
  }
  for (const c of o.enemyCasts ? [] : o.casts) {
    if (!inScope(c.ms / 1000, o.scope)) continue;
    if (o.tab === 'dmg' && c.hostile === false) continue;
    if (o.tab === 'heal' && c.hostile === true) continue;
    const g = groups.get(`${o.label(c.spell_id)}|${o.school(c.spell_id)}`);
    if (!g) continue;
    if (c.success === false) g.cancels += 1;
    else g.casts += c.n ?? 1;
  }
  if (total === 0) total = 1;
  const list = [...groups.values()];
  for (const g of list) {
    if (g.spellId === 0) g.casts = g.hits + g.misses;
    derive(g, o.divisor, total);
    g.avgCast = g.casts ? g.value / g.casts : null;
    for (const p of g.parts) derive(p, o.divisor, total);
    g.parts.sort((a, b) => b.value - a.value || a.spellId - b.spellId);
  }
  list.sort((a, b) => b.value - a.value);
  const top = list[0]?.value || 1;
  for (const g of list) g.bar = (g.value / top) * BAR_SCALE;
  return list;
}

export interface AbilityPlayer {
  key: string;
  value: number;
  hits: number;
  share: number;
  avgHit: number | null;
  bar: number;
}

// Enemy view: the players one enemy ability involved (the rows of that enemy
// whose spell is among the ability's parts), largest first.
export function abilityPlayers(rows: MeterEvent[], spellIds: Set<number>, withOver: boolean): AbilityPlayer[] {
  const by = new Map<string, { value: number; hits: number }>();
  let total = 0;
  for (const r of rows) {
    if (!spellIds.has(r.spell_id)) continue;
    const v = rowValue(r, withOver);
    const g = by.get(r.source) ?? { value: 0, hits: 0 };
    g.value += v;
    if (r.kind !== 'taken_absorb' && r.kind !== 'taken_split') g.hits += rowCount(r);
    by.set(r.source, g);
    total += v;
  }
  const list = [...by].map(([key, g]) => ({ key, ...g })).sort((a, b) => b.value - a.value || a.key.localeCompare(b.key));
  const top = list[0]?.value || 1;
  return list.map((g) => ({ ...g, share: oneDec((g.value / (total || 1)) * 100), avgHit: g.hits ? g.value / g.hits : null, bar: oneDec((g.value / top) * 100) }));
}

export interface DispelRow {
  key: string;
  // the removed aura
  spellId: number;
  label: string;
  value: number;
  share: number;
  bar: number;
  // players (or units) whose aura was removed, most often first
  victims: { name: string; count: number }[];
  // the spells that removed it, most often first
  with: { spellId: number; label: string; count: number }[];
  // the single dispels in time order
  parts: { ms: number; victim: string; spellId: number }[];
}

// A dispeller's dispels per removed aura. Dispel rows name the removed aura
// in `target` and the dispelling spell in `spell_id`.
export function dispelBreakdown(rows: MeterEvent[], label: (spellId: number) => string): DispelRow[] {
  const groups = new Map<number, DispelRow>();
  const tally = <K>(m: Map<K, number>, k: K, n: number) => m.set(k, (m.get(k) ?? 0) + n);
  const victims = new Map<number, Map<string, number>>();
  const spells = new Map<number, Map<number, number>>();
  let total = 0;
  for (const r of rows) {
    const aura = r.target;
    let g = groups.get(aura);
    if (!g) {
      groups.set(aura, (g = { key: `dispel:${aura}`, spellId: aura, label: label(aura), value: 0, share: 0, bar: 0, victims: [], with: [], parts: [] }));
      victims.set(aura, new Map());
      spells.set(aura, new Map());
    }
    const n = rowCount(r);
    g.value += n;
    total += n;
    if (r.victim) tally(victims.get(aura)!, r.victim, n);
    tally(spells.get(aura)!, r.spell_id, n);
    g.parts.push({ ms: r.ms ?? r.t * 1000, victim: r.victim ?? '', spellId: r.spell_id });
  }
  const list = [...groups.values()];
  for (const g of list) {
    g.share = oneDec((g.value / (total || 1)) * 100);
    g.victims = [...victims.get(g.spellId)!].map(([name, count]) => ({ name, count })).sort((a, b) => b.count - a.count || a.name.localeCompare(b.name));
    g.with = [...spells.get(g.spellId)!].map(([spellId, count]) => ({ spellId, label: label(spellId), count })).sort((a, b) => b.count - a.count || a.spellId - b.spellId);
    g.parts.sort((a, b) => a.ms - b.ms);
  }
  list.sort((a, b) => b.value - a.value || a.label.localeCompare(b.label));
  const top = list[0]?.value || 1;
  for (const g of list) g.bar = (g.value / top) * BAR_SCALE;
  return list;
}

// Per source, one amount per fight second (events past the end on the last).
export function chartBuckets(rows: MeterEvent[], length: number): Map<string, number[]> {
  const out = new Map<string, number[]>();
  for (const r of rows) {
    let list = out.get(r.source);
    if (!list) out.set(r.source, (list = new Array<number>(length).fill(0)));
    list[Math.max(0, Math.min(length - 1, r.t))] += r.amount;
  }
  return out;
}

// Trailing mean over up to `width` values.
export function smooth(values: number[], width = 5): number[] {
  const out = new Array<number>(values.length);
  let sum = 0;
  for (let i = 0; i < values.length; i++) {
    sum += values[i];
    if (i >= width) sum -= values[i - width];
    out[i] = sum / Math.min(i + 1, width);
  }
  return out;
}

// Amount cells: whole numbers in the count tabs, else compact.
export const countTab = (tab: string) => tab === 'casts' || tab === 'dispel';
export function amountText(tab: string, v: number): string {
  return countTab(tab) ? String(Math.round(v)) : formatCompact(v);
}
export function rateText(tab: string, v: number): string {
  return countTab(tab) ? v.toFixed(2) : formatCompact(v);
}

// Spell-school colour by the first set bit of the mask.
export function schoolColor(school: number): string {
  if (school & 1 || school & 2) return '#ffe680';
  if (school & 4) return '#ff8a3d';
  if (school & 8) return '#4ade80';
  if (school & 16) return '#7dd3fc';
  if (school & 32) return '#a78bfa';
  if (school & 64) return '#f0abfc';
  return '#c9d1cc';
}

// The colour key of a class as the package names it ("Death Knight", "Mage").
export function classKey(name: string | null | undefined): string {
  const k = (name ?? '').toLowerCase().replace(/[\s_-]/g, '');
  if (k === 'deathknight') return 'dk';
  if (k === 'demonhunter') return 'dh';
  return k;
}

export interface PlayerPick {
  name: string;
  hint?: string;
}
// The player picker's entries: the rows of the player table, largest first,
// each with its amount as the hint; without rows the given names by name.
// A chosen player missing from the rows is still offered.
export function playerPicks(rows: { key: string; value: number }[], names: string[], tab: string, chosen = ''): PlayerPick[] {
  const out: PlayerPick[] = rows.length
    ? [...rows].sort((a, b) => b.value - a.value).map((r) => ({ name: r.key, hint: amountText(tab, r.value) }))
    : [...new Set(names)].sort((a, b) => a.localeCompare(b)).map((name) => ({ name }));
  if (chosen && !out.some((p) => p.name === chosen)) out.push({ name: chosen });
  return out;
}

// ---- the side panel's compact meter ----------------------------------------------

export type PanelWindowKind = 'total' | 'live' | 'sel';
export interface PanelWindowInput {
  kind: PanelWindowKind;
  currentTime: number;
  leadIn: number;
  selStart: number;
  selEnd: number;
  active: boolean;
}
// The panel's window in fight seconds: live runs from the pull to the
// playhead, sel is the active video selection, total has none.
export function panelWindow(w: PanelWindowInput): Window | null {
  if (w.kind === 'live') return [0, Math.max(0, w.currentTime - w.leadIn)];
  if (w.kind === 'sel' && w.active) return [w.selStart - w.leadIn, w.selEnd - w.leadIn];
  return null;
}

export interface PanelRow {
  source: string;
  value: number;
  rate: number;
  infight: number;
  overall: number;
  bar: number;
  direct: number;
  absorbs: number;
  over: number;
  // overheal or overkill as a percentage of amount + over
  overShare: number;
}
export interface PanelInput {
  rows: MeterEvent[];
  kind: 'dmg' | 'heal';
  window: Window | null;
  basis: 'infight' | 'overall';
  fightSecs: number | null;
  duration: number;
  leadIn: number;
}
// Per source the sum of the kind's amounts in the window and its rate over
// the active seconds (distinct seconds of any row) or over the whole span.
export function meterPanel(p: PanelInput): { rows: PanelRow[]; span: number; active: number } {
  const win = p.window;
  const inWin = win ? p.rows.filter((r) => r.t >= win[0] && r.t <= win[1]) : p.rows;
  const span = Math.max(1, win ? win[1] - win[0] : p.fightSecs !== null && p.fightSecs > 0 ? p.fightSecs : (p.duration || 1) - p.leadIn);
  const seconds = new Set(inWin.map((r) => r.t)).size;
  const active = inWin.length ? Math.max(1, seconds) : span;
  const by = new Map<string, PanelRow>();
  for (const r of inWin) {
    if (r.kind !== p.kind) continue;
    let row = by.get(r.source);
    if (!row) by.set(r.source, (row = { source: r.source, value: 0, rate: 0, infight: 0, overall: 0, bar: 0, direct: 0, absorbs: 0, over: 0, overShare: 0 }));
    row.value += r.amount;
    if (r.shield) row.absorbs += r.amount;
    else row.direct += r.amount;
    row.over += r.over ?? 0;
  }
  const list = [...by.values()].sort((a, b) => b.value - a.value);
  const top = list[0]?.value || 1;
  for (const row of list) {
    row.infight = row.value / active;
    row.overall = row.value / span;
    row.rate = p.basis === 'infight' ? row.infight : row.overall;
    row.bar = Math.round((row.value / top) * 100);
    const base = (p.kind === 'heal' ? row.direct : row.value) + row.over;
    row.overShare = base > 0 ? Math.round((row.over / base) * 100) : 0;
  }
  return { rows: list, span, active };
}
