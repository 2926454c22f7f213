// The deaths of one pull: the list entries with their recap sums, the
// resurrection that followed, the causes, and the sequence and figures of
// one death's detail.
import { formatMinSec } from '../format';
import { i18n } from '../../i18n';

export interface RecapEntry {
  secsBefore: number;
  spellId: number | null;
  spell: string;
  source: string;
  amount: number;
  isKB: boolean;
  periodic?: boolean;
  kind: string;
  hpCur?: number | null;
  hpMax?: number | null;
}
export interface DeathEntry {
  time: number;
  player: string;
  playerClass?: string;
  cause?: string;
  causeId?: number | null;
  recap?: RecapEntry[] | null;
  defensives?: Record<string, unknown>[];
  cheat?: { spellId: number; survived: boolean } | null;
}
export interface Resurrect {
  player: string;
  ms: number;
  by?: string | null;
  spell_id: number;
}
export interface DetailEvent {
  ms: number;
  kind: string;
  spell_id: number;
  spell?: string;
  source?: string;
  source_class?: string;
  amount: number;
  over?: number;
  absorbed?: number;
  crit?: boolean;
  periodic?: boolean;
  hp?: number | null;
  killing?: boolean;
  defensive?: boolean;
  heal_tag?: string | null;
}
export interface DetailAura {
  spell_id: number;
  spell?: string;
  source?: string;
  source_class?: string;
  debuff?: boolean;
  defensive?: boolean;
  zone?: boolean;
  from_ms: number;
  to_ms: number;
}
export interface Defensive {
  spell_id: number;
  name?: string;
  kind?: string;
  status?: string;
  secs_ago?: number | null;
  requires_warlock?: boolean;
  charges_total?: number;
  charges_available?: number;
  ready_ms?: number | null;
}
export interface DeathDetail {
  player: string;
  class?: string;
  spec?: string;
  death_ms: number;
  full_ms?: number | null;
  start_ms: number;
  max_hp: number;
  events: DetailEvent[];
  auras: DetailAura[];
  available: Defensive[];
  heal_cds: HealCd[];
}
export interface HealCd {
  spell_id: number;
  spell?: string;
  source?: string;
  source_class?: string;
  from_ms: number;
  to_ms: number;
}

export const isCounted = (d: DeathEntry): boolean => !(d.cheat && d.cheat.survived);

// One decimal in the interface language's form ("4.4" in English, "4,4" in German).
export const commaOne = (v: number): string => decimalIn(v, 1);
export function decimalIn(v: number, digits: number): string {
  const text = v.toFixed(digits);
  return i18n().global.locale.value === 'de' ? text.replace('.', ',') : text;
}

export interface LastHit {
  spell: string;
  spellId: number | null;
  n: number;
}
export interface EntrySums {
  window: string;
  damage: number;
  healing: number;
  lastHits: LastHit[];
}
export function entrySums(d: DeathEntry): EntrySums {
  const recap = d.recap ?? [];
  let damage = 0;
  let healing = 0;
  let windowSecs = 0;
  for (const r of recap) {
    if (r.kind === 'heal') healing += r.amount;
    else damage += r.amount;
    windowSecs = Math.max(windowSecs, r.secsBefore);
  }
  const lastHits: LastHit[] = [];
  for (const r of recap.filter((x) => x.kind !== 'heal').slice(-3)) {
    const prev = lastHits[lastHits.length - 1];
    if (prev && prev.spellId === r.spellId && prev.spell === r.spell) prev.n += 1;
    else lastHits.push({ spell: r.spell, spellId: r.spellId, n: 1 });
  }
  return { window: recap.length ? `${windowSecs.toFixed(1)}s` : '', damage, healing, lastHits };
}

// The deaths up to and including the n-th counted one (0: all), sorted by time.
export function limitDeaths(deaths: DeathEntry[], limit: number): DeathEntry[] {
  const sorted = [...deaths].sort((a, b) => a.time - b.time);
  if (limit <= 0) return sorted;
  const out: DeathEntry[] = [];
  let counted = 0;
  for (const d of sorted) {
    out.push(d);
    if (isCounted(d) && ++counted >= limit) break;
  }
  return out;
}

// The first resurrection of the player strictly between the death and the
// player's next counted death (times in fight seconds); none for saves.
export function resurrectionOf(d: DeathEntry, all: DeathEntry[], rezzes: Resurrect[], leadIn: number): Resurrect | null {
  if (!isCounted(d)) return null;
  const at = d.time - leadIn;
  const next = all
    .filter((o) => o !== d && o.player === d.player && isCounted(o) && o.time > d.time)
    .reduce((m, o) => Math.min(m, o.time - leadIn), Infinity);
  const hits = rezzes.filter((r) => r.player === d.player && r.ms / 1000 > at && r.ms / 1000 < next);
  hits.sort((a, b) => a.ms - b.ms);
  return hits[0] ?? null;
}

// Counted deaths per cause text: by count, then text.
export function causesOf(deaths: DeathEntry[]): { cause: string; n: number; spellId: number }[] {
  const m = new Map<string, { n: number; spellId: number }>();
  for (const d of deaths) {
    if (!isCounted(d)) continue;
    const c = m.get(d.cause ?? '') ?? { n: 0, spellId: d.causeId ?? 0 };
    c.n++;
    if (!c.spellId && d.causeId) c.spellId = d.causeId;
    m.set(d.cause ?? '', c);
  }
  return [...m].map(([cause, c]) => ({ cause, ...c })).sort((a, b) => b.n - a.n || a.cause.localeCompare(b.cause));
}

// A death's times: the clock shown (its video time, as on the video bar) and
// the fight millisecond the detail is asked for.
export function deathTimes(videoSecs: number, leadInSecs: number): { clock: string; fightMs: number } {
  return { clock: formatMinSec(videoSecs), fightMs: (videoSecs - leadInSecs) * 1000 };
}

// Where "Watch" starts, in fight seconds: the detail's start, else 5 s before the death.
export function watchStartSecs(detail: DeathDetail | null, deathMs: number): number {
  return detail ? Math.max(0, detail.start_ms / 1000) : Math.max(0, deathMs / 1000 - 5);
}

// A detail from the stored recap, for deaths without one from the package.
export function detailFromRecap(d: DeathEntry, deathMs: number, classOf: Record<string, string>): DeathDetail | null {
  const recap = d.recap ?? [];
  if (!recap.length) return null;
  const maxHp = recap[0].hpMax ?? 0;
  const events: DetailEvent[] = recap.map((r, i) => ({
    ms: deathMs - r.secsBefore * 1000 + i,
    kind: r.kind === 'heal' ? 'heal' : 'dmg',
    spell_id: r.spellId ?? 0,
    spell: r.spell,
    source: r.source,
    source_class: classOf[r.source],
    amount: r.amount,
    periodic: r.periodic,
    killing: r.isKB,
    hp: r.hpMax && r.hpMax > 0 ? (r.hpCur ?? null) : null,
  }));
  events.sort((a, b) => a.ms - b.ms);
  let full: number | null = null;
  for (const e of events) if (maxHp > 0 && e.hp !== null && e.hp !== undefined && e.hp >= maxHp) full = e.ms;
  const start = Math.min(full !== null ? full - 800 : events[0].ms - 1000, deathMs - 2000);
  return { player: d.player, class: d.playerClass, death_ms: deathMs, full_ms: full, start_ms: start, max_hp: maxHp, events, auras: [], available: [], heal_cds: [] };
}

export interface SeqRow {
  ms: number;
  kind: string;
  spellId: number;
  spell: string;
  source: string;
  sourceClass: string;
  amount: number;
  n: number;
  hp: number | null;
  crit: boolean;
  killing: boolean;
  defensive: boolean;
  external: boolean;
}
// The sequence: small heals hidden and counted, auras added at their start,
// neighbouring hits of one spell and source within 150 ms merged.
export function sequenceRows(detail: DeathDetail): { rows: SeqRow[]; hiddenHeals: number } {
  const rows: SeqRow[] = [];
  let hidden = 0;
  for (const e of detail.events) {
    const effective = e.kind === 'heal' ? Math.max(0, e.amount - (e.over ?? 0)) : e.kind === 'cast' ? 0 : e.amount;
    if (e.kind === 'heal' && effective < detail.max_hp * 0.005) {
      hidden += 1;
      continue;
    }
    rows.push({
      ms: e.ms,
      kind: e.kind,
      spellId: e.spell_id,
      spell: e.spell ?? '',
      source: e.source ?? '',
      sourceClass: e.source_class ?? '',
      amount: effective,
      n: 1,
      hp: e.hp ?? null,
      crit: !!e.crit,
      killing: !!e.killing,
      defensive: !!e.defensive,
      external: false,
    });
  }
  for (const a of detail.auras) {
    if (a.from_ms <= detail.start_ms || !(a.debuff || a.defensive)) continue;
    rows.push({
      ms: a.from_ms,
      kind: a.debuff ? 'debuff' : 'buff',
      spellId: a.spell_id,
      spell: a.spell ?? '',
      source: a.source ?? '',
      sourceClass: a.source_class ?? '',
      amount: 0,
      n: 1,
      hp: null,
      crit: false,
      killing: false,
      defensive: !!a.defensive,
      external: !!a.defensive && !!a.source && a.source !== detail.player,
    });
  }
  rows.sort((a, b) => a.ms - b.ms);
  const out: SeqRow[] = [];
  for (const r of rows) {
    const prev = out[out.length - 1];
    if (
      prev &&
      (r.kind === 'dmg' || r.kind === 'heal') &&
      !r.killing &&
      !prev.killing &&
      prev.kind === r.kind &&
      prev.spellId === r.spellId &&
      prev.source === r.source &&
      r.ms - prev.ms <= 150
    ) {
      prev.n += 1;
      prev.amount += r.amount;
      if (r.hp !== null) prev.hp = r.hp;
      prev.crit ||= r.crit;
      continue;
    }
    out.push({ ...r });
  }
  return { rows: out, hiddenHeals: hidden };
}

export interface DetailFigures {
  taken: number;
  hits: number;
  healed: number;
  absorbed: number;
  biggest: DetailEvent | null;
}
// Sums from the last moment at full health (else the start) to the death.
export function detailFigures(detail: DeathDetail): DetailFigures {
  const from = detail.full_ms ?? detail.start_ms;
  const out: DetailFigures = { taken: 0, hits: 0, healed: 0, absorbed: 0, biggest: null };
  for (const e of detail.events) {
    if (e.ms < from || e.ms > detail.death_ms) continue;
    if (e.kind === 'dmg') {
      out.taken += e.amount;
      out.hits += 1;
      out.absorbed += e.absorbed ?? 0;
      if (!out.biggest || e.amount > out.biggest.amount) out.biggest = e;
    } else if (e.kind === 'heal') out.healed += Math.max(0, e.amount - (e.over ?? 0));
  }
  return out;
}

export type DefState = 'ready' | 'active' | 'cooldown' | 'none';
export interface DefLine {
  def: Defensive;
  state: DefState;
  key: string;
  params: Record<string, string | number>;
  charges: { n: number; total: number } | null;
}
const ORDER: Record<DefState, number> = { ready: 0, active: 1, cooldown: 2, none: 3 };
// The defensives the player had at death, external ones left out, ready first.
export function defensiveLines(list: Defensive[], rosterClasses: string[]): DefLine[] {
  const hasWarlock = rosterClasses.length === 0 || rosterClasses.some((c) => c.toLowerCase() === 'warlock');
  const out: DefLine[] = [];
  for (const def of list) {
    if (def.kind === 'external') continue;
    const state: DefState =
      def.requires_warlock && !hasWarlock ? 'none' : def.status === 'available' ? 'ready' : def.status === 'active_at_death' ? 'active' : 'cooldown';
    let key = 'deathView.stCooldownNoTime';
    const params: Record<string, string | number> = {};
    if (state === 'none') key = 'deathView.stNoWarlock';
    else if (state === 'ready' && def.ready_ms !== null && def.ready_ms !== undefined && def.ready_ms < 5000) {
      key = 'deathView.stReadyLate';
      params.s = commaOne(def.ready_ms / 1000);
    } else if (state === 'ready') key = 'deathView.stReady';
    else if (state === 'active') key = 'deathView.stActive';
    else if (def.secs_ago !== null && def.secs_ago !== undefined) {
      key = 'deathView.stCooldown';
      params.s = commaOne(def.secs_ago);
    }
    const total = def.charges_total ?? 1;
    const n = def.charges_available ?? 0;
    let charges: DefLine['charges'] = null;
    if (total > 1 && state !== 'none') {
      if (state === 'ready' && n < total) key = 'deathView.stReadyCharges';
      charges = { n, total };
      params.n = n;
      params.total = total;
    }
    out.push({ def, state, key, params, charges });
  }
  return out.sort((a, b) => ORDER[a.state] - ORDER[b.state]);
}

// Effects that trigger on death: Spirit of Redemption counts as a death, the
// others are saves.
export const SPIRIT_OF_REDEMPTION = 27827;
export const CHEAT_SPELLS: Record<number, boolean> = { [SPIRIT_OF_REDEMPTION]: false, 45181: true, 87024: true, 123981: true };
export interface CheatAura {
  spell_id: number;
  target: string;
  windows: [number, number][];
}
export interface TakenRow {
  t: number;
  source: string;
  spell_id: number;
  amount: number;
}
export const cheatAurasOf = <A extends CheatAura>(auras: A[]): A[] => auras.filter((a) => a.spell_id in CHEAT_SPELLS && a.windows.length > 0);

// The log deaths with the cheat-death events: deaths inside a player's
// spirit window (and 5 s after) give way to one death per event at its
// start, whose recap is the player's last 6 hits of the 10 s before.
export function withCheatDeaths(
  deaths: DeathEntry[],
  auras: CheatAura[],
  taken: TakenRow[],
  leadIn: number,
  classOf: Record<string, string>,
  labelOf: (id: number) => string,
): DeathEntry[] {
  const events = cheatAurasOf(auras).flatMap((a) => a.windows.map(([from, to]) => ({ player: a.target, spell: a.spell_id, survived: CHEAT_SPELLS[a.spell_id], from, to })));
  const spirits = events.filter((e) => !e.survived);
  const kept = deaths.filter((d) => !spirits.some((s) => s.player === d.player && d.time >= s.from + leadIn && d.time <= s.to + leadIn + 5));
  const synthetic = events.map((e): DeathEntry => {
    const hits = taken
      .filter((r) => r.source === e.player && r.t <= e.from && r.t >= e.from - 10)
      .sort((a, b) => a.t - b.t)
      .slice(-6);
    const recap = hits.map((r, i) => ({
      secsBefore: Math.round((e.from - r.t) * 10) / 10,
      spellId: r.spell_id,
      spell: labelOf(r.spell_id),
      source: '',
      amount: r.amount,
      isKB: i === hits.length - 1,
      kind: 'dmg',
    }));
    const last = hits[hits.length - 1];
    return {
      time: e.from + leadIn,
      player: e.player,
      playerClass: classOf[e.player] ?? '',
      cause: last ? labelOf(last.spell_id) : '',
      causeId: last?.spell_id ?? null,
      recap,
      defensives: [],
      cheat: { spellId: e.spell, survived: e.survived },
    };
  });
  return [...kept, ...synthetic].sort((a, b) => a.time - b.time);
}

// Health fraction at a time: the last non-cast event with health at or
// before it; without one 1 when a full moment exists, else none.
export function hpFractionAt(d: DeathDetail, ms: number): number | null {
  if (!(d.max_hp > 0)) return null;
  let hp: number | null = null;
  for (const e of d.events) if (e.kind !== 'cast' && e.ms <= ms && e.hp !== null && e.hp !== undefined) hp = e.hp;
  if (hp === null) return d.full_ms !== null && d.full_ms !== undefined ? 1 : null;
  return Math.max(0, Math.min(1, hp / d.max_hp));
}

// The health curve: the start, every non-cast event with health, 0 at the death.
export function hpCurve(d: DeathDetail): { ms: number; f: number }[] {
  const out = [{ ms: d.start_ms, f: hpFractionAt(d, d.start_ms) ?? 1 }];
  if (!(d.max_hp > 0)) return out;
  for (const e of d.events) {
    if (e.kind === 'cast' || e.hp === null || e.hp === undefined || e.ms < d.start_ms || e.ms > d.death_ms) continue;
    out.push({ ms: e.ms, f: Math.max(0, Math.min(1, e.hp / d.max_hp)) });
  }
  out.push({ ms: d.death_ms, f: 0 });
  return out;
}

// Damage and effective healing per 250 ms from the start to the death.
export function buckets(d: DeathDetail): { dmg: number; heal: number }[] {
  const n = Math.floor((d.death_ms - d.start_ms) / 250) + 1;
  const out = Array.from({ length: Math.max(0, n) }, () => ({ dmg: 0, heal: 0 }));
  for (const e of d.events) {
    if (e.kind === 'cast' || e.ms < d.start_ms || e.ms > d.death_ms) continue;
    const b = out[Math.floor((e.ms - d.start_ms) / 250)];
    if (!b) continue;
    if (e.kind === 'dmg') b.dmg += e.amount;
    else if (e.kind === 'heal') b.heal += Math.max(0, e.amount - (e.over ?? 0));
  }
  return out;
}

// A scale that a single huge hit does not flatten: 1.25 × the 90th
// percentile of the positive values, at most the largest.
export function robustScale(values: number[]): number {
  const pos = values.filter((v) => v > 0).sort((a, b) => a - b);
  if (!pos.length) return 1;
  const p = pos[Math.floor((pos.length - 1) * 0.9)];
  const s = Math.min(pos[pos.length - 1], p * 1.25);
  return s > 0 ? s : 1;
}

// ---- the lanes of the death chart ---------------------------------------------------
export interface DamageLaneRow {
  key: string;
  spellId: number;
  label: string;
  count: number;
  source: string | null; // null: several sources
  total: number;
  hits: { ms: number; amount: number; killing: boolean }[];
  debuffs: { from: number; to: number }[];
  // the debuff auras drawn on the row
  auras: DetailAura[];
  more: number; // spells folded into a "More" row, else 0
}
const fromOf = (d: DeathDetail) => d.full_ms ?? d.start_ms;
const inRange = (d: DeathDetail, ms: number) => ms >= d.start_ms && ms <= d.death_ms + 150;

// Damage per spell: at most seven rows of at least 2 % of max health; the rest
// become one "More" row when more than one spell is left.
export function damageLane(d: DeathDetail, labelOf: (e: DetailEvent) => string): { rows: DamageLaneRow[]; sum: number } {
  const dmg = d.events.filter((e) => e.kind === 'dmg' && e.amount && inRange(d, e.ms));
  const sum = d.events.filter((e) => e.kind === 'dmg' && e.ms >= fromOf(d) && e.ms <= d.death_ms).reduce((a, e) => a + e.amount, 0);
  const by = new Map<number, DetailEvent[]>();
  for (const e of dmg) by.set(e.spell_id, [...(by.get(e.spell_id) ?? []), e]);
  const rows: DamageLaneRow[] = [...by].map(([id, list]) => {
    const sources = new Set(list.map((e) => e.source ?? ''));
    const label = labelOf(list[0]);
    const auras = d.auras.filter((a) => a.debuff && (a.spell_id === id || (a.spell === label && sources.has(a.source ?? ''))));
    return {
      key: `s${id}`,
      spellId: id,
      label,
      count: list.length,
      source: sources.size > 1 ? null : [...sources][0] || '',
      total: list.reduce((a, e) => a + e.amount, 0),
      hits: list.map((e) => ({ ms: e.ms, amount: e.amount, killing: !!e.killing })),
      debuffs: auras.map((a) => ({ from: a.from_ms, to: a.to_ms })),
      auras,
      more: 0,
    };
  });
  rows.sort((a, b) => b.total - a.total);
  const min = 0.02 * (d.max_hp || 0);
  const shown = rows.filter((r) => r.total >= min).slice(0, 7);
  const rest = rows.filter((r) => !shown.includes(r));
  if (rest.length === 1) shown.push(rest[0]);
  else if (rest.length > 1)
    shown.push({
      key: 'more',
      spellId: 0,
      label: '',
      count: rest.reduce((a, r) => a + r.count, 0),
      source: null,
      total: rest.reduce((a, r) => a + r.total, 0),
      hits: rest.flatMap((r) => r.hits),
      debuffs: [],
      auras: [],
      more: rest.length,
    });
  return { rows: shown, sum };
}

export interface DebuffLaneRow {
  key: string;
  spellId: number;
  label: string;
  source: string;
  spans: { from: number; to: number }[];
}

// Debuffs on the player within the chart's range that no damage row draws,
// one row per spell and source, in order of their first start.
export function debuffLane(d: DeathDetail, damageRows: DamageLaneRow[], labelOf: (a: DetailAura) => string): DebuffLaneRow[] {
  const drawn = new Set(damageRows.flatMap((r) => r.auras));
  const by = new Map<string, DebuffLaneRow>();
  const list = d.auras.filter((a) => a.debuff && !drawn.has(a) && a.to_ms >= d.start_ms && a.from_ms <= d.death_ms + 150);
  for (const a of [...list].sort((x, y) => x.from_ms - y.from_ms)) {
    const key = `${a.spell_id}|${a.source ?? ''}`;
    let row = by.get(key);
    if (!row) by.set(key, (row = { key, spellId: a.spell_id, label: labelOf(a), source: a.source ?? '', spans: [] }));
    row.spans.push({ from: a.from_ms, to: a.to_ms });
  }
  return [...by.values()];
}

// The player's own casts within the chart's range, oldest first.
export function castLane(d: DeathDetail): { ms: number; spellId: number; label: string; defensive: boolean }[] {
  return d.events
    .filter((e) => e.kind === 'cast' && inRange(d, e.ms))
    .sort((a, b) => a.ms - b.ms)
    .map((e) => ({ ms: e.ms, spellId: e.spell_id, label: e.spell || `#${e.spell_id}`, defensive: !!e.defensive }));
}

export interface HealLaneRow {
  key: string;
  healer: string;
  cls?: string;
  spells: number;
  total: number;
  ticks: { ms: number; amount: number }[];
  // consumable and cooldown heals, drawn with their icon
  tagged: { ms: number; spellId: number; tag: string }[];
  spans: { from: number; to: number; lane: number; spellId: number }[];
  lanes: number;
  more: string[]; // healers of a "More" row
  top: { label: string; amount: number }[];
  cds: string[]; // the healer's healing cooldowns
  idleCds: string[]; // those that healed nothing on the player
}
const effective = (e: DetailEvent) => Math.max(0, e.amount - (e.over ?? 0));

// The tooltip lines of a healer: the top 8 spells, the rest as one "More" line.
export function healTipLines(r: HealLaneRow): { top: { label: string; amount: number; share: number }[]; more: { n: number; amount: number } | null } {
  const first = r.top[0]?.amount || 1;
  const top = r.top.slice(0, 8).map((x) => ({ ...x, share: x.amount / first }));
  const rest = r.top.slice(8);
  return { top, more: rest.length ? { n: rest.length, amount: rest.reduce((a, x) => a + x.amount, 0) } : null };
}

// Healing per healer (healers of heals and of healing cooldowns): shown when
// it healed at least 2 % of max health or has a cooldown, at most eight rows,
// the rest as one "More" row.
export function healLane(d: DeathDetail, labelOf: (e: DetailEvent) => string): { rows: HealLaneRow[]; sum: number } {
  const heals = d.events.filter((e) => e.kind === 'heal' && effective(e) > 0 && inRange(d, e.ms));
  const sum = d.events.filter((e) => e.kind === 'heal' && e.ms >= fromOf(d) && e.ms <= d.death_ms).reduce((a, e) => a + effective(e), 0);
  const by = new Map<string, DetailEvent[]>();
  for (const e of heals) by.set(e.source ?? '', [...(by.get(e.source ?? '') ?? []), e]);
  const cdsOf = new Map<string, HealCd[]>();
  for (const c of d.heal_cds ?? []) {
    const who = c.source ?? '';
    cdsOf.set(who, [...(cdsOf.get(who) ?? []), c]);
    if (!by.has(who)) by.set(who, []);
  }
  const rows: HealLaneRow[] = [...by].map(([healer, list]) => {
    const cds = cdsOf.get(healer) ?? [];
    const spans = [
      ...d.auras.filter((a) => !a.debuff && (a.source ?? '') === healer && healer !== '' && healer !== d.player).map((a) => ({ from: a.from_ms, to: a.to_ms, spellId: a.spell_id })),
      ...cds.map((c) => ({ from: c.from_ms, to: c.to_ms, spellId: c.spell_id })),
    ].sort((a, b) => a.from - b.from);
    const ends: number[] = [];
    const packed = spans.map((a) => {
      let lane = ends.findIndex((end) => end <= a.from);
      if (lane < 0) lane = ends.push(a.to) - 1;
      else ends[lane] = a.to;
      return { ...a, lane };
    });
    const per = new Map<string, number>();
    for (const e of list) per.set(labelOf(e), (per.get(labelOf(e)) ?? 0) + effective(e));
    const cdName = (c: HealCd) => c.spell || `#${c.spell_id}`;
    return {
      key: `h${healer}`,
      healer,
      cls: list[0]?.source_class ?? cds[0]?.source_class,
      spells: new Set(list.map((e) => e.spell_id)).size,
      total: list.reduce((a, e) => a + effective(e), 0),
      ticks: list.filter((e) => !e.periodic).map((e) => ({ ms: e.ms, amount: effective(e) })),
      tagged: list.filter((e) => e.heal_tag === 'consumable' || e.heal_tag === 'cd').map((e) => ({ ms: e.ms, spellId: e.spell_id, tag: e.heal_tag as string })),
      spans: packed,
      lanes: ends.length,
      more: [],
      top: [...per].map(([label, amount]) => ({ label, amount })).sort((a, b) => b.amount - a.amount),
      cds: [...new Set(cds.map(cdName))],
      idleCds: [...new Set(cds.filter((c) => !list.some((e) => e.spell_id === c.spell_id)).map(cdName))],
    };
  });
  rows.sort((a, b) => b.total - a.total);
  const min = 0.02 * (d.max_hp || 0);
  const shown = rows.filter((r) => r.total >= min || r.cds.length).slice(0, 8);
  const rest = rows.filter((r) => !shown.includes(r));
  if (rest.length)
    shown.push({
      key: 'more',
      healer: '',
      spells: 0,
      total: rest.reduce((a, r) => a + r.total, 0),
      ticks: rest.flatMap((r) => r.ticks),
      tagged: rest.flatMap((r) => r.tagged),
      spans: [],
      lanes: 0,
      more: rest.map((r) => r.healer),
      top: [],
      cds: [],
      idleCds: [],
    });
  return { rows: shown, sum };
}

// The spells of a player's learned talents: each talent's entry looked up in
// the talent tree of the player's specialisation. The tree lists its nodes
// (as a list or under `nodes`), each with its `entries`; an entry names its
// spell as `spell_id`, `spellId` or `spell` (a number or an object with an
// `id`). Unknown entries and unlearned talents give nothing.
export function talentSpellIds(tree: unknown, talents: unknown): number[] {
  if (!tree || !Array.isArray(talents)) return [];
  const t = tree as { nodes?: unknown };
  const nodes = Array.isArray(tree) ? tree : Array.isArray(t.nodes) ? t.nodes : t.nodes && typeof t.nodes === 'object' ? Object.values(t.nodes) : [];
  const spellOf = new Map<number, number>();
  for (const node of nodes as { entries?: unknown }[]) {
    if (!node || !Array.isArray(node.entries)) continue;
    for (const e of node.entries as Record<string, unknown>[]) {
      if (!e || typeof e !== 'object') continue;
      const raw = e.spell_id ?? e.spellId ?? e.spell;
      const spell = typeof raw === 'object' && raw !== null ? Number((raw as { id?: unknown }).id) : Number(raw);
      const id = Number(e.id);
      if (Number.isFinite(id) && Number.isFinite(spell) && spell > 0) spellOf.set(id, spell);
    }
  }
  const out: number[] = [];
  for (const entry of talents) {
    if (!Array.isArray(entry) || entry.length < 3 || !(Number(entry[2]) > 0)) continue;
    const spell = spellOf.get(Number(entry[1]));
    if (spell !== undefined && !out.includes(spell)) out.push(spell);
  }
  return out;
}
