// Grouping of the list into pull sessions and day sections, the filters, the
// facets and the sorts of the library's list.
import { i18n } from '../../i18n';
import { dateLocale } from '../format';
import type { RunDetailInfo, RunEntry } from './runs';

export type Sort = 'recent' | 'oldest' | 'name' | 'keyDesc' | 'keyAsc' | 'time' | 'best';
export const SORTS: readonly Sort[] = ['recent', 'oldest', 'name', 'keyDesc', 'keyAsc', 'time', 'best'];
export type Category = 'all' | 'raid' | 'mplus' | 'pvp' | 'manual' | 'clip' | 'saved';
export const CATEGORIES: readonly Category[] = ['all', 'raid', 'mplus', 'pvp', 'manual', 'clip', 'saved'];

export interface Facets {
  diffs: string[];
  results: string[];
  boss: string;
  dungeon: string;
  minKey: number;
}
export const defaultFacets = (): Facets => ({ diffs: [], results: [], boss: '', dungeon: '', minKey: 0 });

export interface PullSession {
  sessionKey: string;
  name: string;
  pulls: RunEntry[];
  pullNumbers: Map<string, number>;
  effectivePullCount: number;
  killed: boolean;
  bestPercent: number | null;
  totalFightTime: number;
  lastActivity: number;
}
export type SectionItem = { kind: 'session'; session: PullSession } | { kind: 'run'; run: RunEntry };
export interface DaySection {
  key: string;
  label: string;
  items: SectionItem[];
  totalPulls: number;
  lastTs: number;
  guildId: number | null;
  startTs: number;
  endTs: number;
  bosses: number;
  kills: number;
}

const HOUR = 3_600_000;

export function inCategory(run: RunEntry, category: Category): boolean {
  switch (category) {
    case 'all':
      return true;
    case 'saved':
      return run.permanent;
    case 'pvp':
      return run.mode === 'arena' || run.mode === 'bg';
    default:
      return run.mode === category;
  }
}

const keyLevel = (r: RunEntry): number => r.detail.lvl ?? 0;
const dungeonOf = (name: string): string => name.split(',')[0].trim();

function resultKey(r: RunEntry): string | null {
  if (r.mode === 'raid') return r.detail.result === 'kill' ? 'kill' : r.detail.result === 'wipe' ? 'wipe' : null;
  if (r.mode === 'mplus') return r.detail.inTime === undefined ? null : r.detail.inTime ? 'inTime' : 'depleted';
  if (r.mode === 'arena' || r.mode === 'bg') {
    return r.detail.pvpResult === 'win' ? 'win' : r.detail.pvpResult === 'loss' ? 'loss' : null;
  }
  return null;
}

// `raidEncounters` maps a raid id to its encounter ids ("raid:" boss values).
export function applyFacets(runs: RunEntry[], f: Facets, raidEncounters: Map<string, number[]> = new Map()): RunEntry[] {
  return runs.filter((r) => {
    if (f.diffs.length && !f.diffs.includes(r.lvl)) return false;
    if (f.boss) {
      if (f.boss.startsWith('raid:')) {
        const ids = raidEncounters.get(f.boss.slice(5)) ?? [];
        if (r.mode !== 'raid' || r.detail.encounterId === null || !ids.includes(r.detail.encounterId)) return false;
      } else if (r.name !== f.boss) return false;
    }
    if (f.dungeon && dungeonOf(r.name) !== f.dungeon) return false;
    if (f.minKey > 0 && keyLevel(r) < f.minKey) return false;
    if (f.results.length) {
      const k = resultKey(r);
      if (k === null || !f.results.includes(k)) return false;
    }
    return true;
  });
}

export const facetsActive = (f: Facets): boolean =>
  f.diffs.length > 0 || f.results.length > 0 || f.boss !== '' || f.dungeon !== '' || f.minKey > 0;

// Stable sorts of the list.
export function sortRuns(runs: RunEntry[], sort: Sort, locale: string): RunEntry[] {
  const out = [...runs];
  const collator = new Intl.Collator(locale);
  switch (sort) {
    case 'recent':
      return out.sort((a, b) => b.startedAt - a.startedAt);
    case 'oldest':
      return out.sort((a, b) => a.startedAt - b.startedAt);
    case 'name':
      return out.sort((a, b) => collator.compare(a.name, b.name));
    case 'keyDesc':
      return out.sort((a, b) => keyLevel(b) - keyLevel(a));
    case 'keyAsc':
      return out.sort((a, b) => keyLevel(a) - keyLevel(b));
    case 'time': {
      const d = (r: RunEntry) => (r.detail.dur > 0 ? r.detail.dur : Infinity);
      return out.sort((a, b) => (d(a) === d(b) ? 0 : d(a) - d(b)));
    }
    case 'best': {
      const rank = (r: RunEntry) => (r.resultClass === 'killc' ? 0 : r.pct !== undefined ? 1 : 2);
      return out.sort((a, b) => rank(a) - rank(b) || (rank(a) === 1 ? (a.pct ?? 0) - (b.pct ?? 0) : 0));
    }
  }
}

// Fight length in seconds: fight end − fight start when both exist and the end is later, else the duration.
export function fightSecs(r: RunEntry): number {
  const { fightStartedAt: a, fightEndedAt: b } = r.detail;
  if (a !== undefined && b !== undefined && b > a) return (b - a) / 1000;
  return r.detail.dur;
}

// A pull's length wherever the library writes one: a raid pull's fight, else
// the recording's own duration (a key's timer for Mythic+).
export function pullSecs(r: RunEntry): number {
  return detailPullSecs(r.detail);
}

// The same length read from a run's detail alone.
export function detailPullSecs(d: RunDetailInfo): number {
  if (d.type !== 'raid') return d.dur;
  const { fightStartedAt: a, fightEndedAt: b } = d;
  return a !== undefined && b !== undefined && b > a ? (b - a) / 1000 : d.dur;
}

// A wipe under 30 s above 95 % (or, without a percent, a raid wipe under 30 s).
export function isResetPull(r: RunEntry): boolean {
  if (r.resultClass !== 'wipec' || fightSecs(r) >= 30) return false;
  return r.pct !== undefined ? r.pct > 95 : r.mode === 'raid';
}

function sessionKeyOf(r: RunEntry): string | null {
  if (r.mode === 'mplus' && r.name) return `mplus:${r.name}`;
  if (r.mode === 'raid' && (r.detail.encounterId ?? 0) > 0) {
    const diff = r.detail.diff ? `${r.detail.diff}${r.detail.diffN !== undefined ? r.detail.diffN : ''}` : r.lvl;
    return `${r.detail.encounterId}:${diff}`;
  }
  return null;
}

const endOf = (r: RunEntry): number => r.startedAt + r.detail.dur * 1000;

function finishSession(key: string, pulls: RunEntry[]): PullSession {
  const ordered = [...pulls].sort((a, b) => a.startedAt - b.startedAt);
  const pullNumbers = new Map(ordered.map((r, i) => [r.id, i + 1]));
  let effective = 0;
  let fight = 0;
  let best: RunEntry | null = null;
  for (const r of ordered) {
    if (isResetPull(r)) continue;
    effective++;
    fight += pullSecs(r);
    if (r.resultClass === 'wipec' && r.pct !== undefined && (best === null || r.pct < (best.pct ?? Infinity))) best = r;
  }
  return {
    sessionKey: key,
    name: ordered[0].name,
    pulls: ordered.reverse(),
    pullNumbers,
    effectivePullCount: effective,
    killed: pulls.some((r) => r.resultClass === 'killc'),
    bestPercent: best ? best.stagePct ?? best.pct ?? null : null,
    totalFightTime: fight,
    lastActivity: Math.max(...pulls.map(endOf)),
  };
}

// The sessions among `runs`, and the runs that belong to none.
export function buildSessions(runs: RunEntry[]): { sessions: PullSession[]; singles: RunEntry[] } {
  const ascending = [...runs].sort((a, b) => a.startedAt - b.startedAt);
  const open = new Map<string, { key: string; pulls: RunEntry[] }>();
  const all: { key: string; pulls: RunEntry[] }[] = [];
  const singles: RunEntry[] = [];
  for (const r of ascending) {
    const key = sessionKeyOf(r);
    if (key === null) {
      singles.push(r);
      continue;
    }
    const current = open.get(key);
    const last = current?.pulls[current.pulls.length - 1];
    if (current && last && r.startedAt <= endOf(last) + 3 * HOUR) {
      current.pulls.push(r);
    } else {
      const s = { key: `${key}:${r.startedAt}`, pulls: [r] };
      open.set(key, s);
      all.push(s);
    }
  }
  return { sessions: all.map((s) => finishSession(s.key, s.pulls)), singles };
}

// "Today", "Yesterday", else short weekday with day and month; six hours earlier.
export function dayLabel(ms: number, lang: string, now = new Date()): string {
  const shift = (d: Date) => new Date(d.getTime() - 6 * HOUR);
  const d = shift(new Date(ms));
  const n = shift(now);
  const same = (a: Date, b: Date) =>
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  const t = i18n().global.t;
  if (same(d, n)) return t('date.today');
  const y = new Date(n);
  y.setDate(y.getDate() - 1);
  if (same(d, y)) return t('date.yesterday');
  return d.toLocaleDateString(dateLocale(lang), { weekday: 'short', day: '2-digit', month: '2-digit' });
}

function mostCommon(ids: (number | null)[]): number | null {
  const counts = new Map<number, number>();
  let best: number | null = null;
  for (const id of ids) {
    if (id === null) continue;
    const c = (counts.get(id) ?? 0) + 1;
    counts.set(id, c);
    if (best === null || c > (counts.get(best) ?? 0)) best = id;
  }
  return best;
}

// The guild of an entry for grouping: the scope's guild when it carries it, else its first cloud guild.
function guildOf(r: RunEntry, scopeGuild: number | null): number | null {
  if (scopeGuild !== null && r.cloudGuildIds.includes(scopeGuild)) return scopeGuild;
  return r.cloudGuildIds[0] ?? null;
}

export function buildSections(
  runs: RunEntry[],
  sort: Sort,
  lang: string,
  scopeGuild: number | null = null,
  now = new Date(),
): DaySection[] {
  if (sort !== 'recent' && sort !== 'oldest') {
    return [
      {
        key: '_all',
        label: '',
        items: runs.map((run) => ({ kind: 'run', run })),
        totalPulls: runs.length,
        lastTs: 0,
        guildId: null,
        startTs: 0,
        endTs: 0,
        bosses: 0,
        kills: 0,
      },
    ];
  }
  const { sessions, singles } = buildSessions(runs);
  interface Item {
    item: SectionItem;
    start: number;
    end: number;
    activity: number;
    guild: number | null;
    pulls: RunEntry[];
  }
  const items: Item[] = [
    ...sessions.map((s) => {
      const pulls = s.pulls;
      return {
        item: { kind: 'session' as const, session: s },
        start: pulls[pulls.length - 1].startedAt,
        end: s.lastActivity,
        activity: s.lastActivity,
        guild: mostCommon(pulls.map((p) => guildOf(p, scopeGuild))),
        pulls,
      };
    }),
    ...singles.map((r) => ({
      item: { kind: 'run' as const, run: r },
      start: r.startedAt,
      end: endOf(r),
      activity: r.startedAt,
      guild: guildOf(r, scopeGuild),
      pulls: [r],
    })),
  ].sort((a, b) => a.start - b.start);

  interface Building extends DaySection {
    built: Item[];
  }
  const sections: Building[] = [];
  const labels = new Map<string, string>();
  const labelOf = (ms: number) => {
    const d = new Date(ms - 6 * HOUR);
    const key = `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
    let label = labels.get(key);
    if (label === undefined) {
      label = dayLabel(ms, lang, now);
      labels.set(key, label);
    }
    return label;
  };
  for (const it of items) {
    const label = labelOf(it.start);
    const cur = sections[sections.length - 1];
    const fresh =
      !cur ||
      cur.label !== label ||
      it.start - cur.endTs > 2 * HOUR ||
      (it.guild !== null && cur.guildId !== null && it.guild !== cur.guildId);
    if (fresh) {
      sections.push({
        key: `${label}:${it.start}`,
        label,
        items: [],
        built: [it],
        totalPulls: it.pulls.length,
        lastTs: it.activity,
        guildId: it.guild,
        startTs: it.start,
        endTs: it.end,
        bosses: 0,
        kills: 0,
      });
    } else {
      cur.built.push(it);
      cur.totalPulls += it.pulls.length;
      cur.lastTs = Math.max(cur.lastTs, it.activity);
      cur.endTs = Math.max(cur.endTs, it.end);
      if (cur.guildId === null) cur.guildId = it.guild;
    }
  }
  const asc = sort === 'oldest';
  const order = (a: number, b: number) => (asc ? a - b : b - a);
  return sections
    .map(({ built, ...s }) => {
      const raidSessions = built.filter((b) => b.item.kind === 'session' && b.pulls[0].mode === 'raid');
      return {
        ...s,
        bosses: raidSessions.length,
        kills: raidSessions.filter((b) => b.item.kind === 'session' && b.item.session.killed).length,
        items: built.sort((a, b) => order(a.activity, b.activity)).map((b) => b.item),
      };
    })
    .sort((a, b) => order(a.lastTs, b.lastTs));
}
