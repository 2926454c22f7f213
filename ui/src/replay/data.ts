// The replay data of a pull: fetched once per window and shared by every view.
import { ref, shallowRef, watch, type Ref } from 'vue';
import {
  analysisNpcCasts,
  analysisPackage,
  analysisPositions,
  analysisSpellEvents,
  encounterReplay,
  replayEvaluate,
  replayMaps,
} from '../api/commands';
import { spellName } from '../gamedata/tables';
import { fightSecond } from '../lib/format';
import { trackStateAt, type Instance, type Mechanic, type ReplayMap, type ReplayTrack } from './geometry';

export interface NpcCast {
  actor: number;
  spell: number;
  name: string;
  start: number;
  end: number;
  outcome: string;
}
export interface Jump {
  actor: number;
  t: number;
  spell: number | null;
  from: [number, number];
  to: [number, number];
  map: number;
}
export interface Boost {
  actor: number;
  spell: number;
  start: number;
  end: number;
}
export interface ReplayData {
  tracks: ReplayTrack[];
  map: ReplayMap | null;
  mapId: number | null;
  image: string | null;
  mechanics: Mechanic[];
  instances: Instance[];
  landed: Map<string, { actor: number; t: number }[]>;
  jumps: Jump[];
  boosts: Boost[];
  roles: Map<number, string>;
  icons: Map<number, string>;
  casts: NpcCast[];
  endMs: number;
  noPackage: boolean;
}

export const JUMP_SPELLS = [1953, 212653, 48020, 6544, 100, 781, 109132, 115008, 119996, 195072, 189110, 36554, 102401, 370665];
export const SPEED_SPELLS = [1850, 252216, 2983, 358267, 190784, 48265, 212552, 186257, 121536, 108843, 58875, 192077];

// Boosts from speed spells, jumps from jump spells and from large steps between samples.
export function movementOf(tracks: ReplayTrack[], events: { t: number; type: string; src: number; spell: number }[]): { jumps: Jump[]; boosts: Boost[] } {
  const players = new Map(tracks.filter((tr) => tr.kind === 'player').map((tr) => [tr.actor, tr]));
  const jumps: Jump[] = [];
  const boosts: Boost[] = [];
  for (const e of events) {
    if (e.type !== 'SPELL_CAST_SUCCESS') continue;
    const tr = players.get(e.src);
    if (!tr) continue;
    if (SPEED_SPELLS.includes(e.spell)) boosts.push({ actor: e.src, spell: e.spell, start: e.t, end: e.t + 4000 });
    else if (JUMP_SPELLS.includes(e.spell)) {
      const s = trackStateAt(tr, e.t);
      if (!s) continue;
      for (let i = 0; i < tr.t.length; i++) {
        if (tr.t[i] < e.t + 150) continue;
        if (tr.t[i] > e.t + 1500) break;
        if ((tr.map?.[i] ?? 0) === s.map && Math.hypot(tr.x[i] - s.x, tr.y[i] - s.y) >= 4) {
          jumps.push({ actor: e.src, t: e.t, spell: e.spell, from: [s.x, s.y], to: [tr.x[i], tr.y[i]], map: s.map });
          break;
        }
      }
    }
  }
  for (const tr of players.values()) {
    for (let i = 0; i + 1 < tr.t.length; i++) {
      const j = i + 1;
      const m = tr.map?.[i] ?? 0;
      if (tr.t[j] - tr.t[i] > 500 || (tr.map?.[j] ?? 0) !== m || tr.hp[j] === 0) continue;
      if (Math.hypot(tr.x[j] - tr.x[i], tr.y[j] - tr.y[i]) < 10) continue;
      if (jumps.some((jp) => jp.actor === tr.actor && Math.abs(jp.t - tr.t[j]) <= 1500)) continue;
      jumps.push({ actor: tr.actor, t: tr.t[i], spell: null, from: [tr.x[i], tr.y[i]], to: [tr.x[j], tr.y[j]], map: m });
    }
  }
  jumps.sort((a, b) => a.t - b.t);
  boosts.sort((a, b) => a.start - b.start);
  return { jumps, boosts };
}

// The map id holding the most samples (0 and null ignored; first seen wins a tie).
export function mostUsedMap(tracks: ReplayTrack[]): number | null {
  const counts = new Map<number, number>();
  for (const tr of tracks) for (const m of tr.map ?? []) if (m) counts.set(m, (counts.get(m) ?? 0) + 1);
  let best: number | null = null;
  let n = 0;
  for (const [m, c] of counts) if (c > n) [best, n] = [m, c];
  return best;
}

// Channels of one actor that repeat or nest in another are dropped.
export function dedupeCasts(casts: NpcCast[]): NpcCast[] {
  const dropped = new Set<NpcCast>();
  const ch = casts.filter((c) => c.outcome === 'channel');
  for (const c of ch) {
    if (dropped.has(c)) continue;
    for (const o of ch) {
      if (o === c || dropped.has(o) || o.actor !== c.actor) continue;
      const same = c.name !== '' && o.name === c.name && Math.abs(o.start - c.start) <= 500;
      const later = o.end > c.end || (o.end === c.end && c.spell > o.spell);
      const nested = o.name !== c.name && o.start > c.start && o.start < c.end && Math.abs(o.end - c.end) <= 1000;
      if ((same && later) || nested) {
        dropped.add(c);
        break;
      }
    }
  }
  return casts.filter((c) => !dropped.has(c));
}

// The bosses: by role when the encounter names any, else the big unique NPCs.
export function bossActors(tracks: ReplayTrack[], roles: Map<number, string>): Set<number> {
  const npcs = tracks.filter((tr) => tr.kind === 'npc');
  if ([...roles.values()].includes('boss')) return new Set(npcs.filter((tr) => roles.get(tr.npcId ?? -1) === 'boss').map((tr) => tr.actor));
  const top = Math.max(0, ...npcs.map((tr) => tr.maxHp));
  const per = new Map<number, number>();
  for (const tr of npcs) per.set(tr.npcId ?? -1, (per.get(tr.npcId ?? -1) ?? 0) + 1);
  return new Set(npcs.filter((tr) => top > 0 && tr.maxHp >= 0.3 * top && per.get(tr.npcId ?? -1) === 1).map((tr) => tr.actor));
}

// Every spell a mechanic refers to, in order, once each.
export function mechanicSpells(m: Mechanic): number[] {
  const out: number[] = [];
  const add = (ids: unknown) => {
    if (Array.isArray(ids)) for (const id of ids) if (typeof id === 'number') out.push(id);
  };
  const tr = m.trigger as { type?: string; spells?: number[]; waves?: { spells?: number[] }; caster_casts?: number[] } | undefined;
  add(tr?.spells);
  if (tr?.type === 'found') add(tr.waves?.spells);
  if (tr?.type === 'aura') add(tr.caster_casts);
  for (const e of (m.ends as { type?: string; spells?: number[] }[] | undefined) ?? [])
    if (e?.type === 'pickup' || e?.type === 'burned' || e?.type === 'cast') add(e.spells);
  if (m.count) {
    add(m.count.exclude_auras);
    add(m.count.damage_spells);
    if (typeof m.count.applied_aura === 'number') out.push(m.count.applied_aura);
  }
  for (const c of (m.causes as { spells?: number[] }[] | undefined) ?? []) add(c?.spells);
  for (const c of (m.fail_auras as { spells?: number[] }[] | undefined) ?? []) add(c?.spells);
  return [...new Set(out)];
}

export function mechanicLabel(m: Mechanic, lang: string, name: (id: number) => string | undefined = (id) => spellName(id) || undefined): string {
  const own = m.labels?.[lang];
  if (own) return own;
  const spells = mechanicSpells(m);
  if (lang !== 'en' && spells.length) {
    const n = name(spells[0]);
    if (n && !n.startsWith('#')) return n;
  }
  return m.label || spells.join(', ');
}

export interface LogEntry {
  t: number;
  kind: 'death' | 'mechanic' | 'pickup' | 'cast';
  who: number | null;
  from?: number | null;
  what: string;
  color?: string;
  mech?: string;
  byWho?: boolean;
}

// A log row's time, fight milliseconds as m:ss of the whole second: the
// second the pull's records and every other fight clock give the moment.
export function logClock(ms: number): string {
  const s = Math.max(0, fightSecond(ms));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The text of a log row: its message key and arguments, or the plain text
// (key null). A mechanic cast by its anchor reads "casts {what}" like a boss channel.
export function logRowText(e: LogEntry, nameOf: (actor: number | null | undefined) => string): { key: string | null; what: string; from?: string } {
  if (e.kind === 'death') return { key: 'replay.log.row.death', what: '' };
  if (e.kind === 'pickup') return { key: 'replay.log.row.pickup', what: e.what };
  if (e.from !== undefined && e.from !== null) return { key: 'replay.log.row.link', what: e.what, from: nameOf(e.from) };
  if (e.kind === 'cast' || (e.kind === 'mechanic' && e.byWho)) return { key: 'replay.log.row.cast', what: e.what };
  return { key: null, what: e.what };
}

export function replayLogEntries(data: ReplayData, hidden: string[], label: (m: Mechanic) => string): LogEntry[] {
  const out: LogEntry[] = [];
  for (const tr of data.tracks) {
    if (tr.kind !== 'player') continue;
    for (let i = 0; i < tr.hp.length; i++) if (tr.hp[i] === 0 && (i === 0 || tr.hp[i - 1] !== 0)) out.push({ t: tr.t[i], kind: 'death', who: tr.actor, what: '' });
  }
  const pickups: LogEntry[] = [];
  for (const inst of data.instances) {
    const m = inst.mech;
    const tt = m.trigger?.type;
    const sh = m.shape?.type;
    if (inst.endedBy === 'pickup' && inst.by !== null && inst.by !== undefined)
      pickups.push({ t: inst.end, kind: 'pickup', who: inst.by, what: label(m), color: m.color, mech: m.id });
    if (tt === 'pull' || tt === 'unit' || tt === 'death' || sh === 'raid' || sh === 'ground') continue;
    if (sh === 'line') out.push({ t: inst.start, kind: 'mechanic', who: inst.dst ?? null, from: inst.src ?? null, what: label(m), color: m.color, mech: m.id });
    else {
      const p = m.place?.type;
      const onDst = p === 'target' || p === 'hits';
      out.push({ t: inst.start, kind: 'mechanic', who: (onDst ? inst.dst : inst.src) ?? null, what: label(m), color: m.color, mech: m.id, byWho: !onDst });
    }
  }
  // A badge that is picked up at once shows as its pickup only.
  const badges = data.instances.filter((i) => i.mech.shape?.type === 'badge');
  const kept = out.filter(
    (e) =>
      e.kind !== 'mechanic' ||
      !badges.some((b) => b.start === e.t && (b.dst ?? b.src) === e.who && pickups.some((p) => p.who === e.who && Math.abs(p.t - e.t) <= 1000)),
  );
  kept.push(...pickups);
  const bosses = bossActors(data.tracks, data.roles);
  for (const c of data.casts) if (c.outcome === 'channel' && bosses.has(c.actor)) kept.push({ t: c.start, kind: 'cast', who: c.actor, what: c.name || `#${c.spell}` });
  return kept.filter((e) => !e.mech || !hidden.includes(e.mech)).sort((a, b) => a.t - b.t);
}

// The replay-map list, fetched at most once in ten minutes; an empty list is not kept.
let maps: { at: number; list: Record<string, unknown>[] } | null = null;
async function mapList(): Promise<Record<string, unknown>[]> {
  if (maps && Date.now() - maps.at < 600_000) return maps.list;
  const list = await replayMaps<Record<string, unknown>[]>().catch(() => []);
  maps = Array.isArray(list) && list.length ? { at: Date.now(), list } : null;
  return Array.isArray(list) ? list : [];
}

interface EncounterInfo {
  entities?: { npc_id?: number; role?: string; icon?: string }[];
  mechanics_status?: string | null;
}

async function load(id: string, enc: number | null, phases: number[], info: EncounterInfo | null): Promise<ReplayData> {
  const [pos, casts, ev, spells] = await Promise.all([
    analysisPositions<{ tracks?: ReplayTrack[] } | ReplayTrack[]>(id),
    analysisNpcCasts<NpcCast[] | { casts?: NpcCast[] }>(id).catch(() => []),
    replayEvaluate<Record<string, unknown>>(id, enc, phases),
    analysisSpellEvents<{ t: number; type: string; src: number; spell: number }[] | { events?: unknown[] }>(id, [...JUMP_SPELLS, ...SPEED_SPELLS]).catch(() => []),
  ]);
  const list = <T>(v: unknown, key: string): T[] => (Array.isArray(v) ? v : Array.isArray((v as Record<string, unknown>)?.[key]) ? (v as Record<string, T[]>)[key] : []) as T[];
  for (const line of list<string>(ev, 'logs')) console.warn(`[engine ${String(ev?.version ?? '')}] ${line}`);
  const evTracks = new Map(list<ReplayTrack>(ev, 'tracks').map((tr) => [tr.actor, tr]));
  const tracks = list<ReplayTrack>(pos, 'tracks').map((tr) => evTracks.get(tr.actor) ?? tr);
  const mechanics = list<Mechanic>(ev, 'mechanics');
  const instances: Instance[] = [];
  for (const raw of list<Record<string, unknown>>(ev, 'instances')) {
    const m = mechanics[raw.mech as number];
    if (m) instances.push({ ...(raw as unknown as Instance), mech: m });
  }
  instances.sort((a, b) => a.start - b.start);
  const landed = new Map(Object.entries((ev?.landed ?? {}) as Record<string, { actor: number; t: number }[]>));
  const endMs = Math.max(0, ...tracks.map((tr) => tr.t[tr.t.length - 1] ?? 0));
  let noPackage = false;
  if (!tracks.length) noPackage = packageState(await analysisPackage<unknown>(id).catch(() => null)) !== 'ready';
  const roles = new Map<number, string>();
  const icons = new Map<number, string>();
  for (const e of info?.entities ?? []) {
    if (e.npc_id === undefined) continue;
    if (e.role) roles.set(e.npc_id, e.role);
    if (e.icon) icons.set(e.npc_id, e.icon);
  }
  const { jumps, boosts } = movementOf(tracks, list(spells, 'events'));
  const mapId = mostUsedMap(tracks);
  let map: ReplayMap | null = null;
  let image: string | null = null;
  if (mapId !== null) {
    const entry = (await mapList()).find((m) => m.ui_map_id === mapId);
    if (entry) {
      const { ui_map_id: _a, url, version, name: _n, ...rest } = entry;
      map = { ...(rest as unknown as ReplayMap), id: mapId };
      image = `${String(url)}?v=${String(version)}`;
    }
  }
  return { tracks, map, mapId, image, mechanics, instances, landed, jumps, boosts, roles, icons, casts: dedupeCasts(list<NpcCast>(casts, 'casts')), endMs, noPackage };
}

// analysis_package answers the state as a plain text; anything else counts as missing.
export function packageState(answer: unknown): string {
  return typeof answer === 'string' && answer ? answer : 'missing';
}

// One cache slot per window: the last key and its pending load.
let slot: { key: string; load: Promise<ReplayData> } | null = null;

export function useReplayData(recordingId: Ref<string | null>, encounterId: Ref<number | null>, phaseStarts: Ref<number[]>) {
  // Shallow: the tracks are large and only ever replaced as a whole.
  const data = shallowRef<ReplayData | null>(null);
  const loading = ref(false);
  const error = ref<string | null>(null);
  const mechanicsStatus = ref<string | null>(null);
  let run = 0;
  watch(
    () => [recordingId.value, encounterId.value, phaseStarts.value.join(',')] as const,
    async ([id, enc]) => {
      data.value = null;
      error.value = null;
      mechanicsStatus.value = null;
      if (!id) return;
      const mine = ++run;
      const phases = [...phaseStarts.value];
      let info: EncounterInfo | null = null;
      if (enc !== null) info = await encounterReplay<EncounterInfo>(enc, id).catch(() => null);
      if (mine !== run) return;
      mechanicsStatus.value = info?.mechanics_status ?? null;
      const key = [id, enc ?? '', phases.join(','), JSON.stringify(info)].join('|');
      if (slot?.key !== key) slot = { key, load: load(id, enc, phases, info) };
      const mySlot = slot;
      loading.value = true;
      try {
        const d = await mySlot.load;
        // Every view of the window that waited on this load gets it; a pull
        // without a map image is loaded afresh next time (the image may come).
        if (mine === run) data.value = d;
        if (!d.map && slot === mySlot) slot = null;
      } catch (e) {
        if (mine === run) error.value = e instanceof Error ? e.message : String(e);
        if (slot === mySlot) slot = null;
      } finally {
        if (mine === run) loading.value = false;
      }
    },
    { immediate: true },
  );
  return { data, loading, error, mechanicsStatus };
}
