// The boss picker's model: what was pulled of every boss, the raids of the
// encounter database grouped by expansion, the texts of a boss's result and
// the search over boss and raid names.
import type { RunEntry } from './runs';

export interface BossStats {
  name: string;
  encounterId: number | null;
  pulls: number;
  kills: number;
  // The lowest percent among pulls that were not kills, when any had one.
  best: number | null;
  latest: number;
}
export interface RaidInfo {
  id: number;
  name?: string | null;
  expansion?: string | null;
  current?: boolean;
  encounter_ids?: number[];
}
export interface PickerBoss {
  encounterId: number | null;
  name: string;
  icon: string;
  stats: BossStats | null;
  // The filter value, only for pulled bosses.
  value: string | null;
}
export interface PickerRaid {
  id: number;
  name: string;
  bosses: PickerBoss[];
  pulls: number;
  killed: number;
  latest: number;
  current: boolean;
}
export interface PickerExpansion {
  name: string;
  short: string;
  raids: PickerRaid[];
}

export function bossStats(runs: readonly RunEntry[]): { byName: Map<string, BossStats>; byEncounter: Map<number, BossStats> } {
  const byName = new Map<string, BossStats>();
  for (const r of runs) {
    if (r.mode !== 'raid') continue;
    const s = byName.get(r.name) ?? { name: r.name, encounterId: r.detail.encounterId, pulls: 0, kills: 0, best: null, latest: 0 };
    s.pulls++;
    if (r.resultClass === 'killc') s.kills++;
    else if (r.pct !== undefined && (s.best === null || r.pct < s.best)) s.best = r.pct;
    s.latest = Math.max(s.latest, r.startedAt);
    if (s.encounterId === null) s.encounterId = r.detail.encounterId;
    byName.set(r.name, s);
  }
  const byEncounter = new Map<number, BossStats>();
  for (const s of byName.values()) if (s.encounterId !== null && !byEncounter.has(s.encounterId)) byEncounter.set(s.encounterId, s);
  return { byName, byEncounter };
}

const SHORT: Record<string, string> = {
  midnight: 'MN',
  'the war within': 'TWW',
  dragonflight: 'DF',
  shadowlands: 'SL',
  'battle for azeroth': 'BfA',
  legion: 'Legion',
  'warlords of draenor': 'WoD',
  'mists of pandaria': 'MoP',
  cataclysm: 'Cata',
  'wrath of the lich king': 'WotLK',
  'burning crusade': 'TBC',
  'the burning crusade': 'TBC',
  classic: 'Classic',
};
// The short name of an expansion: known ones by name, others the initials of
// their words without "of" and "the".
export function expansionShort(name: string): string {
  const key = name.trim().toLowerCase();
  if (SHORT[key]) return SHORT[key];
  return key
    .split(/\s+/)
    .filter((w) => w && w !== 'of' && w !== 'the')
    .map((w) => w[0].toUpperCase())
    .join('');
}

// Two letters for a boss without an icon: the initials of its first two words.
export const bossInitials = (name: string): string =>
  name
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => w[0].toUpperCase())
    .join('');

export function buildExpansions(
  raids: readonly RaidInfo[],
  stats: { byName: Map<string, BossStats>; byEncounter: Map<number, BossStats> },
  icons: Record<string, string>,
  encounterName: (id: number) => string,
): { expansions: PickerExpansion[]; other: PickerBoss[] } {
  const order: string[] = [];
  const byExp = new Map<string, PickerRaid[]>();
  const placed = new Set<BossStats>();
  for (const raid of raids) {
    const exp = (raid.expansion ?? '').trim() || '?';
    if (!byExp.has(exp)) {
      byExp.set(exp, []);
      order.push(exp);
    }
    const bosses = (raid.encounter_ids ?? []).map((id): PickerBoss => {
      const s = stats.byEncounter.get(id) ?? null;
      if (s) placed.add(s);
      return { encounterId: id, name: s?.name || encounterName(id), icon: icons[String(id)] ?? '', stats: s, value: s ? s.name : null };
    });
    byExp.get(exp)!.push({
      id: raid.id,
      name: raid.name || `#${raid.id}`,
      bosses,
      pulls: bosses.reduce((n, b) => n + (b.stats?.pulls ?? 0), 0),
      killed: bosses.filter((b) => (b.stats?.kills ?? 0) > 0).length,
      latest: Math.max(0, ...bosses.map((b) => b.stats?.latest ?? 0)),
      current: raid.current === true,
    });
  }
  const other = [...stats.byName.values()]
    .filter((s) => !placed.has(s))
    .sort((a, b) => a.name.localeCompare(b.name))
    .map((s) => ({ encounterId: s.encounterId, name: s.name, icon: s.encounterId !== null ? icons[String(s.encounterId)] ?? '' : '', stats: s, value: s.name }));
  return { expansions: order.map((name) => ({ name, short: expansionShort(name), raids: byExp.get(name)! })), other };
}

// The raid the picker opens on: the one of the current value, else the one
// with the latest pull, else one marked current, else the first.
export function openingRaid(expansions: readonly PickerExpansion[], value: string): PickerRaid | null {
  const all = expansions.flatMap((e) => e.raids);
  if (value.startsWith('raid:')) {
    const hit = all.find((r) => String(r.id) === value.slice(5));
    if (hit) return hit;
  } else if (value) {
    const hit = all.find((r) => r.bosses.some((b) => b.value === value));
    if (hit) return hit;
  }
  const latest = all.filter((r) => r.latest > 0).sort((a, b) => b.latest - a.latest)[0];
  return latest ?? all.find((r) => r.current) ?? all[0] ?? null;
}

// "✓", "✓ 3", the best percent ("4.5 %", "37 %"), or "–".
export function bossResultText(s: BossStats | null): string {
  if (!s || !s.pulls) return '–';
  if (s.kills === 1) return '✓';
  if (s.kills > 1) return `✓ ${s.kills}`;
  if (s.best === null) return '–';
  return `${s.best < 10 ? s.best.toFixed(1) : Math.round(s.best)} %`;
}
// The width of a pulled boss's bar without a kill: max(2, 100 − best) %.
export const bossBarWidth = (s: BossStats | null): number | null =>
  s && s.pulls && !s.kills && s.best !== null ? Math.max(2, 100 - s.best) : null;

// Bosses and raids whose names contain the text, latest pull first, at most 40.
export function searchPicker(
  expansions: readonly PickerExpansion[],
  other: readonly PickerBoss[],
  text: string,
): { kind: 'raid' | 'boss'; raid: PickerRaid | null; boss: PickerBoss | null; latest: number }[] {
  const q = text.trim().toLowerCase();
  if (!q) return [];
  const out: { kind: 'raid' | 'boss'; raid: PickerRaid | null; boss: PickerBoss | null; latest: number }[] = [];
  for (const e of expansions) {
    for (const raid of e.raids) {
      if (raid.name.toLowerCase().includes(q)) out.push({ kind: 'raid', raid, boss: null, latest: raid.latest });
      for (const boss of raid.bosses) {
        if (boss.name.toLowerCase().includes(q)) out.push({ kind: 'boss', raid, boss, latest: boss.stats?.latest ?? 0 });
      }
    }
  }
  for (const boss of other) if (boss.name.toLowerCase().includes(q)) out.push({ kind: 'boss', raid: null, boss, latest: boss.stats?.latest ?? 0 });
  return out.sort((a, b) => b.latest - a.latest).slice(0, 40);
}
