// Cloud recordings in the list: one entry from a group of service records of
// the same pull (its representative first, the others as perspectives), and
// the cloud information a local entry gets from its own cloud copy and the
// other members' recordings of the pull.
import { affixName, dungeonIdByName, dungeonName, dungeonTimeLimit, encounterName } from '../../gamedata';
import { i18n } from '../../i18n';
import type { Recording } from '../../stores/cloudLibrary';
import {
  bossKillMarks,
  deathRows,
  durText,
  keyUpgrades,
  markerEvents,
  modeOf,
  runEntry,
  startText,
  type DeathRecord,
  type InterruptRecord,
  type Mode,
  type Perspective,
  type ResultParts,
  type RosterMember,
  type RunDetailInfo,
  type RunEntry,
  type Span,
} from './runs';
import { spellName } from '../../gamedata';

// The pull records a detail answer carries in `meta`.
export interface CloudMeta {
  roster?: RosterMember[] | null;
  deaths?: DeathRecord[] | null;
  interrupts?: InterruptRecord[] | null;
  boss_hp?: { t?: number; time?: number; hp: number }[] | null;
  spans?: Span[] | null;
  bosses?: { encounter_id?: number; name?: string; time: number }[] | null;
  keystone?: { keystone_level?: number; affixes?: number[]; map_id?: number; duration_ms?: number | null; run_rio?: number | null } | null;
  pull_number?: number | null;
  recorder_tech?: Record<string, unknown> | null;
  source_client_recording_id?: string | null;
  lead_in_ms?: number | null;
}

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const t = (key: string, args?: Record<string, unknown>): string =>
  args ? i18n().global.t(key, args) : i18n().global.t(key);

export function metaOf(r: Recording | null | undefined): CloudMeta | null {
  const m = r?.meta;
  return m && typeof m === 'object' ? (m as CloudMeta) : null;
}

// A start time: epoch milliseconds above 10^10, epoch seconds above 10^9,
// else a date text; 0 when unreadable.
export function cloudTime(v: unknown): number {
  if (typeof v === 'number') return v > 1e10 ? v : v > 1e9 ? v * 1000 : 0;
  if (typeof v === 'string' && v.trim() !== '') {
    const ms = Date.parse(v);
    return Number.isFinite(ms) ? ms : 0;
  }
  return 0;
}
export const cloudStart = (r: Recording): number => cloudTime(r.started_at) || cloudTime(r.pov_started_at);

const CLOUD_LVL: Record<string, string> = { lfr: 'LFR', normal: 'N', heroic: 'H', mythic: 'M' };
const CLOUD_DIFF: Record<string, string> = {
  lfr: 'difficulty.lfr',
  normal: 'difficulty.normal',
  heroic: 'difficulty.heroic',
  mythic: 'difficulty.mythic',
};

// The badge of a cloud raid: "lfr" → "LFR", ..., other text unchanged, none "?".
export function cloudRaidLvl(difficulty: unknown): string {
  const d = text(difficulty);
  if (!d) return '?';
  return CLOUD_LVL[d] ?? d;
}

// Result texts of a cloud record, from its `result` word.
export function cloudResult(result: unknown, mode: Mode, dur: number | null, limit: number): ResultParts {
  const r = text(result);
  const sub = durText(dur);
  if (mode === 'mplus') {
    if (r === 'in_time') {
      const up = limit > 0 && isNum(dur) && dur <= limit ? `+${keyUpgrades(dur, limit)} · ${sub}` : sub;
      return { result: t('result.inTime'), resultClass: 'killc', resultSub: up };
    }
    if (r === 'depleted') return { result: t('result.depleted'), resultClass: 'wipec', resultSub: sub };
    return { result: '—', resultClass: '', resultSub: sub };
  }
  if (mode === 'arena' || mode === 'bg') {
    if (r === 'win' || r === 'kill') return { result: t('result.win'), resultClass: 'killc', resultSub: sub };
    if (r === 'loss' || r === 'wipe') return { result: t('result.loss'), resultClass: 'wipec', resultSub: sub };
    return { result: '—', resultClass: '', resultSub: sub };
  }
  if (r === 'kill') return { result: t('result.kill'), resultClass: 'killc', resultSub: sub };
  if (r === 'wipe') return { result: t('result.wipe'), resultClass: 'wipec', resultSub: sub };
  return { result: '—', resultClass: '', resultSub: sub };
}

// One perspective of a cloud record: its uploader, the class from the roster
// by that name, else the record's own class.
export function cloudPerspective(r: Recording, roster: RosterMember[], meId: number | null, leadInMs = 0): Perspective {
  const character = text(r.uploader_name);
  const fromRoster = character ? roster.find((m) => m.name === character)?.class : undefined;
  return {
    id: r.id,
    character,
    cls: fromRoster || text(r.recorder_class),
    src: '',
    isLocal: false,
    leadInMs,
    isMe: meId !== null && r.user_id === meId,
    status: text(r.status) || undefined,
  };
}

function hpSamples(meta: CloudMeta | null): { time: number; hp: number }[] | undefined {
  const list = meta?.boss_hp;
  if (!Array.isArray(list) || !list.length) return undefined;
  return list
    .map((s) => ({ time: isNum(s.time) ? s.time : isNum(s.t) ? s.t : NaN, hp: s.hp }))
    .filter((s) => Number.isFinite(s.time) && isNum(s.hp));
}

function mplusMapId(r: Recording, meta: CloudMeta | null): number | null {
  const keyMap = meta?.keystone?.map_id;
  if (isNum(keyMap) && keyMap > 0) return keyMap;
  if (isNum(r.map_id) && r.map_id > 0) return r.map_id;
  const title = text(r.title);
  return title ? dungeonIdByName(title.split(',')[0]) ?? null : null;
}

// One entry of the list from a cloud record (with its cached detail when
// there is one) and the other records of its group.
export function cloudEntry(
  rep: Recording,
  detail: Recording | null,
  others: readonly Recording[],
  meId: number | null,
  now = new Date(),
): RunEntry {
  const r = detail ? { ...rep, ...detail } : rep;
  const meta = metaOf(detail) ?? metaOf(rep);
  const mode = modeOf(text(r.content_type) || null);
  const roster = meta?.roster ?? [];
  const spans = meta?.spans ?? [];
  const keystone = meta?.keystone ?? null;
  const mapId = mode === 'mplus' ? mplusMapId(r, meta) : null;
  const limit = mode === 'mplus' && mapId !== null ? dungeonTimeLimit(mapId) : 0;
  const keyDur = keystone && isNum(keystone.duration_ms) ? Math.round(keystone.duration_ms / 1000) : null;
  const msDur = isNum(r.duration_ms) ? Math.round(r.duration_ms / 1000) : null;
  const dur = mode === 'mplus' && keyDur !== null ? keyDur : msDur;
  const level = isNum(keystone?.keystone_level) ? keystone!.keystone_level : isNum(r.key_level) ? (r.key_level as number) : undefined;
  const title = text(r.title);
  const encounterId = isNum(r.encounter_id) ? (r.encounter_id as number) : null;

  let name = title;
  if (mode === 'mplus' && mapId !== null) name = dungeonName(mapId, title);
  else if (mode === 'raid') name = encounterName(encounterId, title) || title;

  let lvl: string;
  if (mode === 'raid') lvl = cloudRaidLvl(r.difficulty);
  else if (mode === 'mplus') lvl = isNum(level) ? `+${level}` : '?';
  else if (mode === 'manual') lvl = 'MAN';
  else if (mode === 'clip') lvl = 'CLIP';
  else lvl = t('pvp.pvp');

  const diffKey = mode === 'raid' ? CLOUD_DIFF[text(r.difficulty)] ?? 'difficulty.unknown' : undefined;
  const kind = mode === 'mplus' ? `Key ${isNum(level) ? level : '?'}` : t(diffKey ?? 'difficulty.unknown');
  const startedAt = cloudStart(r);
  const res = cloudResult(r.result, mode, dur, limit);
  const word = text(r.result);
  const pvp = mode === 'arena' || mode === 'bg';
  const failed = !pvp && (word === 'wipe' || word === 'depleted');
  const hp = hpSamples(meta);
  const lowest = isNum(r.lowest_hp_pct) ? (r.lowest_hp_pct as number) : hp?.length ? Math.min(...hp.map((s) => s.hp)) : undefined;

  const deaths = deathRows(meta?.deaths ?? [], roster);
  const interrupts = (meta?.interrupts ?? []).map((i) => ({ time: i.time, source: i.source ?? '', spell: spellName(i.spell_id, i.spell ?? '') }));
  const kills = bossKillMarks(meta?.bosses ?? [], spans);
  const leadIn = isNum(meta?.lead_in_ms) ? (meta!.lead_in_ms as number) : 0;
  const perspectives = [cloudPerspective(r, roster, meId, leadIn), ...others.map((o) => cloudPerspective(o, roster, meId))];
  const advanced = typeof r.advanced_combatlog_enabled === 'boolean' ? (r.advanced_combatlog_enabled as boolean) : null;
  const clip = mode === 'clip';
  const pull = isNum(r.pull_number) ? (r.pull_number as number) : isNum(meta?.pull_number) ? (meta!.pull_number as number) : 1;
  const phase = r.phase && typeof r.phase === 'object' ? (r.phase as { id: number | string; name?: string }) : null;

  let result: RunDetailInfo['result'];
  if (mode === 'mplus') result = word === 'in_time' ? 'kill' : word === 'depleted' ? 'wipe' : undefined;
  else if (!pvp) result = word === 'kill' ? 'kill' : word === 'wipe' ? 'wipe' : undefined;

  const detailInfo: RunDetailInfo = {
    type: mode,
    title: name,
    id: r.id,
    dur: dur ?? 0,
    startedAt,
    endedAt: startedAt && dur !== null ? startedAt + dur * 1000 : undefined,
    fightStartedAt: cloudTime(r.fight_started_at) || undefined,
    fightEndedAt: cloudTime(r.fight_ended_at) || undefined,
    filePath: null,
    diff: diffKey,
    pull,
    result,
    pct: failed ? lowest : undefined,
    stagePct: failed && isNum(r.stage_hp_pct) ? (r.stage_hp_pct as number) : undefined,
    deaths,
    deathCount: meta ? deaths.length : isNum(r.death_count) ? (r.death_count as number) : 0,
    detailLoaded: meta !== null,
    interrupts,
    events: markerEvents(deaths, interrupts, kills, roster),
    spans,
    hp,
    serverPhase: phase ? { id: phase.id, name: text(phase.name) } : null,
    roster,
    perspectives,
    permanent: false,
    fileSize: null,
    videoBroken: false,
    encounterId,
    wclUrl: text(r.wcl_url) || null,
    thumbnailUrl: text(r.thumbnail_url) || null,
    cloudRecordId: r.id,
    uploaderName: text(r.uploader_name),
    advancedLogging: advanced,
    noLogData: !(mode === 'manual' || clip || mode === 'bg' || roster.length > 0 || advanced === true),
    recorderTech: meta?.recorder_tech ?? null,
    clientRecordingId: clip ? null : text(r.client_recording_id) || null,
    sourceRecordingId: clip
      ? text(r.source_recording_id) || text(meta?.source_client_recording_id) || text(r.client_recording_id) || null
      : null,
  };
  if (pvp) detailInfo.pvpResult = res.resultClass === 'killc' ? 'win' : res.resultClass === 'wipec' ? 'loss' : 'unknown';
  if (mode === 'mplus') {
    detailInfo.lvl = level;
    detailInfo.rioRun = keystone?.run_rio ?? null;
    detailInfo.rioTotal = null;
    detailInfo.inTime = word === 'in_time';
    if (limit > 0) detailInfo.par = limit;
    detailInfo.affixes = (keystone?.affixes ?? []).map((a) => affixName(a));
    if (kills.length) detailInfo.bosses = kills;
  }
  const guildIds = [...new Set([r, ...others].map((x) => x.guild_id).filter((g): g is number => isNum(g)))];
  return runEntry(detailInfo, {
    lvl,
    subtext: `${startText(startedAt, now)} · ${kind}`,
    ...res,
    gameVersion: text(r.game_version),
    source: 'cloud',
    guildId: isNum(r.guild_id) ? (r.guild_id as number) : undefined,
    cloudGuildIds: guildIds,
  });
}

// A local entry with what the cloud knows of its pull: the linked own record
// and the other recordings of the same pull as further perspectives.
export function withCloud(entry: RunEntry, own: Recording | null, others: readonly Recording[], meId: number | null): RunEntry {
  if (!own && !others.length) return entry;
  const local = entry.perspectives[0];
  const roster = entry.detail.roster;
  const perspectives: Perspective[] = [local];
  if (own) {
    perspectives.push({ ...cloudPerspective(own, roster, meId, local?.leadInMs ?? 0), character: local?.character ?? '', cls: local?.cls ?? '', isMe: true });
  }
  for (const o of others) perspectives.push(cloudPerspective(o, roster, meId));
  const guildIds = [...new Set([own, ...others].map((x) => x?.guild_id).filter((g): g is number => isNum(g)))];
  const pull = own && isNum(own.pull_number) ? (own.pull_number as number) : entry.pull;
  const detail: RunDetailInfo = {
    ...entry.detail,
    pull,
    perspectives,
    wclUrl: entry.detail.wclUrl ?? (text(own?.wcl_url) || null),
    thumbnailUrl: own ? text(own.thumbnail_url) || null : null,
  };
  return {
    ...entry,
    pull,
    guildId: own && isNum(own.guild_id) ? (own.guild_id as number) : undefined,
    cloudGuildIds: guildIds,
    perspectives,
    detail,
  };
}
