// The main window's view of one local recording: a library record read back
// from the back end becomes a `RunEntry` with its `RunDetailInfo`. Texts come
// from the current catalogue and game-data names, so entries are rebuilt when
// the language changes.
import { dungeonIdByName, dungeonName, dungeonTimeLimit, encounterName, affixName, spellName } from '../../gamedata';
import { i18n } from '../../i18n';
import battlegroundNames from '../../gamedata/builtin/battlegrounds.json';
import { formatCompact, formatMinSec } from '../format';

export type Mode = 'raid' | 'mplus' | 'arena' | 'bg' | 'manual' | 'clip';
export type ResultClass = 'killc' | 'wipec' | 'abrt' | 'up' | '';

// The fields of a library record this view reads; everything is optional on
// the wire, so every read is guarded.
export interface LocalRecord {
  id: string;
  content_type?: string | null;
  encounter_id?: number | null;
  difficulty?: number | null;
  started_at?: number | null;
  ended_at?: number | null;
  fight_started_at?: number | null;
  fight_ended_at?: number | null;
  title?: string | null;
  pull_number?: number | null;
  duration_secs?: number | null;
  success?: boolean | null;
  aborted?: boolean | null;
  permanent?: boolean | null;
  file_path?: string | null;
  file_size?: number | null;
  cloud_record_id?: string | number | null;
  lowest_hp_pct?: number | null;
  stage_hp_pct?: number | null;
  recorder?: string | null;
  recorder_guid?: string | null;
  lead_in_ms?: number | null;
  wcl_url?: string | null;
  advanced_logging?: boolean | null;
  source_recording_id?: string | null;
  game_version?: string | null;
  video_broken?: boolean | null;
  death_count?: number | null;
  detail_loaded?: boolean | null;
  map_id?: number | null;
  roster?: RosterMember[] | null;
  deaths?: DeathRecord[] | null;
  interrupts?: InterruptRecord[] | null;
  bosses?: { encounter_id?: number; name?: string; time: number }[] | null;
  spans?: Span[] | null;
  keystone?: {
    keystone_level?: number;
    affixes?: number[];
    map_id?: number;
    duration_ms?: number | null;
    run_rio?: number | null;
    total_rio?: number | null;
  } | null;
  pvp?: { bracket?: string; rating?: number | null; winner?: number | null } | null;
  recorder_tech?: Record<string, unknown> | null;
}

export interface RosterMember {
  guid?: string;
  name: string;
  realm?: string;
  class?: string;
  spec?: string;
  role?: string;
  faction?: number;
  spec_id?: number;
  [k: string]: unknown;
}
export interface DeathRecord {
  name: string;
  time: number;
  cause_id?: number | null;
  cause?: string | null;
  recap?: RecapRecord[] | null;
  defensives?: Record<string, unknown>[] | null;
}
export interface RecapRecord {
  secs_before?: number;
  spell_id?: number;
  spell?: string;
  source?: string;
  amount?: number;
  kind?: string;
  overkill?: boolean | number;
  periodic?: boolean;
  hp_pct?: number;
  hp?: number;
  max_hp?: number;
}
export interface InterruptRecord {
  time: number;
  source?: string;
  spell_id?: number;
  spell?: string;
}
export interface Span {
  kind: string;
  id?: number | string | null;
  name?: string | null;
  start: number;
  end: number;
  ok?: boolean | null;
}

export interface DeathRow {
  time: number;
  player: string;
  playerClass: string;
  cause: string;
  causeId: number | null;
  damage: string;
  recap: RecapLine[] | null;
  defensives: Record<string, unknown>[];
}
export interface RecapLine {
  time: string;
  secsBefore: number;
  spellId: number | null;
  source: string;
  spell: string;
  damage: string;
  amount: number;
  isKB: boolean;
  periodic: boolean;
  kind: string;
  hp: number | null;
  hpCur: number | null;
  hpMax: number | null;
}
export interface MarkerEvent {
  time: number;
  type: 'death' | 'int' | 'boss';
  label: string;
  sub: string;
  role: string;
}
export interface BossKillMark {
  name: string;
  time: number;
  start: number | null;
  fight: number | null;
  approach: number;
}
export interface Perspective {
  id: string;
  character: string;
  cls: string;
  src: string;
  isLocal: boolean;
  leadInMs: number;
  isMe: boolean;
  status?: string;
}

export interface RunDetailInfo {
  type: Mode;
  title: string;
  id: string;
  dur: number;
  startedAt: number;
  endedAt?: number;
  fightStartedAt?: number;
  fightEndedAt?: number;
  filePath: string | null;
  diff?: string;
  diffN?: number;
  pull: number;
  result?: 'aborted' | 'kill' | 'wipe' | 'in_progress';
  // An aborted recording that never had a video (its folder refused the
  // file): a failed recording, not one whose file went away.
  noVideo?: boolean;
  pct?: number;
  stagePct?: number;
  pvpBracket?: string;
  pvpRating?: number | null;
  pvpResult?: 'win' | 'loss' | 'unknown';
  pvpTeamSplit?: boolean;
  pvpWinnerTeam?: number | null;
  pvpMyTeam?: number | null;
  lvl?: number;
  rioRun?: number | null;
  rioTotal?: number | null;
  inTime?: boolean;
  par?: number;
  affixes?: string[];
  bosses?: BossKillMark[];
  deaths: DeathRow[];
  deathCount: number;
  detailLoaded: boolean;
  interrupts: { time: number; source: string; spell: string }[];
  events: MarkerEvent[];
  spans: Span[];
  hp?: { time: number; hp: number }[];
  serverPhase?: { id: number | string; name: string } | null;
  roster: RosterMember[];
  perspectives: Perspective[];
  permanent: boolean;
  fileSize: number | null;
  videoBroken: boolean;
  encounterId: number | null;
  wclUrl: string | null;
  cloudRecordId: string | null;
  thumbnailUrl?: string | null;
  uploaderName?: string;
  clientRecordingId?: string | null;
  advancedLogging: boolean | null;
  noLogData: boolean;
  recorderTech: Record<string, unknown> | null;
  sourceRecordingId: string | null;
}

export interface RunEntry {
  id: string;
  mode: Mode;
  lvl: string;
  name: string;
  subtext: string;
  result: string;
  resultClass: ResultClass;
  resultSub: string;
  startedAt: number;
  pull: number;
  gameVersion: string;
  pct?: number;
  stagePct?: number;
  permanent: boolean;
  source: 'local' | 'cloud';
  guildId?: number;
  cloudGuildIds: number[];
  perspectives: Perspective[];
  detail: RunDetailInfo;
}

export interface Identity {
  name?: string | null;
  guid?: string | null;
}

// Texts without arguments are looked up once per language: a list of
// thousands asks for the same few.
const plain = new Map<string, string>();
function t(key: string, args?: Record<string, unknown>): string {
  const g = i18n().global;
  if (args) return g.t(key, args);
  const memo = `${g.locale.value}\u0000${key}`;
  let text = plain.get(memo);
  if (text === undefined) {
    text = g.t(key);
    plain.set(memo, text);
  }
  return text;
}

export function modeOf(contentType: string | null | undefined): Mode {
  switch (contentType) {
    case 'raid':
    case 'arena':
    case 'manual':
    case 'clip':
      return contentType;
    case 'mythic_plus':
    case 'mplus':
      return 'mplus';
    case 'battleground':
    case 'bg':
      return 'bg';
    default:
      return 'raid';
  }
}

const RAID_LVL: Record<number, string> = { 14: 'N', 15: 'H', 16: 'M', 17: 'LFR', 233: 'M' };
const RAID_DIFF: Record<number, string> = {
  14: 'difficulty.normal',
  15: 'difficulty.heroic',
  16: 'difficulty.mythic',
  17: 'difficulty.lfr',
  233: 'difficulty.mythic',
};

export function raidLvl(difficulty: number | null | undefined): string {
  if (difficulty === null || difficulty === undefined) return '?';
  return RAID_LVL[difficulty] ?? `D${difficulty}`;
}

// The key and arguments of a difficulty label.
export function difficultyLabel(difficulty: number | null | undefined): { key: string; n?: number } {
  if (difficulty === null || difficulty === undefined) return { key: 'difficulty.unknown' };
  const key = RAID_DIFF[difficulty];
  return key ? { key } : { key: 'difficulty.n', n: difficulty };
}

// The title the back end stores for every manual recording; shown by the
// catalogue's name.
const MANUAL_TITLE = 'Manuelle Aufnahme';

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// "MM:SS" of a duration, "—" when it is unknown.
export const durText = (secs: number | null | undefined): string => (isNum(secs) ? formatMinSec(secs) : '—');

function two(n: number): string {
  return String(n).padStart(2, '0');
}
// Midnight of the day of `now` and of the day before, computed once per day.
let dayStarts: { key: number; today: number; yesterday: number; tomorrow: number } | null = null;
function startsOf(now: Date) {
  const key = now.getFullYear() * 400 + now.getMonth() * 32 + now.getDate();
  if (dayStarts?.key !== key) {
    const today = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
    const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1).getTime();
    const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).getTime();
    dayStarts = { key, today, yesterday, tomorrow };
  }
  return dayStarts;
}

// "Today 21:04", "Yesterday 23:10" or "03.11. 20:15".
export function startText(ms: number, now = new Date()): string {
  const d = new Date(ms);
  const time = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const days = startsOf(now);
  if (ms >= days.today && ms < days.tomorrow) return `${t('date.today')} ${time}`;
  if (ms >= days.yesterday && ms < days.today) return `${t('date.yesterday')} ${time}`;
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}. ${time}`;
}

export function bracketLabel(bracket: string | null | undefined): string {
  if (bracket === 'Solo Shuffle') return t('pvp.soloShuffle');
  if (bracket === 'Battleground') return t('pvp.battleground');
  return bracket ?? '';
}

// Upgrades of an in-time key: 3 within 60 % of the limit, 2 within 80 %, else 1.
export function keyUpgrades(durSecs: number, limitSecs: number): number {
  const r = durSecs / limitSecs;
  return r <= 0.6 ? 3 : r <= 0.8 ? 2 : 1;
}

// "1.2M", "340k", "12.5": the formatted absolute amount.
export const amountText = (v: number): string => formatCompact(v);

function recapLine(r: RecapRecord): RecapLine {
  const secs = isNum(r.secs_before) ? r.secs_before : 0;
  const heal = r.kind === 'heal';
  const amount = Math.abs(isNum(r.amount) ? r.amount : 0);
  const spellId = isNum(r.spell_id) ? r.spell_id : null;
  return {
    time: secs > 0 ? `-${secs}s` : '0s',
    secsBefore: secs,
    spellId,
    source: r.source ?? '',
    spell: spellName(spellId, r.spell ?? '') || t(heal ? 'recap.healing' : 'recap.damage'),
    damage: `${heal ? '+' : '−'}${amountText(amount)}`,
    amount,
    isKB: !!r.overkill,
    periodic: !!r.periodic,
    kind: r.kind ?? '',
    hp: isNum(r.hp_pct) ? r.hp_pct : null,
    hpCur: isNum(r.hp) ? r.hp : null,
    hpMax: isNum(r.max_hp) ? r.max_hp : null,
  };
}

function defensiveLine(d: Record<string, unknown>): Record<string, unknown> {
  const id = d.spell_id as number;
  return {
    spellId: id,
    name: spellName(id, String(d.name ?? '')),
    kind: d.kind,
    status: d.status,
    secsAgo: d.secs_ago ?? null,
    caster: d.caster ?? null,
    requiresWarlock: d.requires_warlock ?? false,
    duration: d.duration_secs ?? 0,
  };
}

export function deathRows(deaths: DeathRecord[], roster: RosterMember[]): DeathRow[] {
  const cls = new Map(roster.map((m) => [m.name, m.class ?? '']));
  return deaths.map((d) => {
    const recap = (d.recap ?? []).map(recapLine);
    const kb = recap.find((r) => r.isKB);
    return {
      time: d.time,
      player: d.name,
      playerClass: cls.get(d.name) ?? '',
      cause: spellName(d.cause_id, d.cause ?? ''),
      causeId: d.cause_id ?? null,
      damage: kb ? `−${amountText(kb.amount)}` : '—',
      recap: recap.length ? recap : null,
      defensives: (d.defensives ?? []).map(defensiveLine),
    };
  });
}

export function bossKillMarks(
  kills: { encounter_id?: number; name?: string; time: number }[],
  spans: Span[],
): BossKillMark[] {
  let prev: number | null = null;
  return kills.map((k) => {
    const candidates = spans.filter((s) => s.kind === 'boss' && (k.encounter_id === undefined || Number(s.id) === k.encounter_id));
    let start: number | null = null;
    let best = Infinity;
    for (const s of candidates) {
      const gap = Math.abs(s.end - k.time);
      if (gap < best) {
        best = gap;
        start = s.start;
      }
    }
    const name = encounterName(k.encounter_id, k.name ?? '');
    const mark: BossKillMark = {
      name,
      time: k.time,
      start,
      fight: start !== null ? k.time - start : null,
      approach: prev === null ? 0 : (start ?? k.time) - prev,
    };
    prev = k.time;
    return mark;
  });
}

export function markerEvents(
  deaths: DeathRow[],
  interrupts: { time: number; source: string; spell: string }[],
  kills: BossKillMark[],
  roster: RosterMember[],
): MarkerEvent[] {
  const role = new Map(roster.map((m) => [m.name, m.role ?? '']));
  const out: MarkerEvent[] = [
    ...deaths.map((d) => ({ time: d.time, type: 'death' as const, label: d.player, sub: d.cause, role: role.get(d.player) ?? '' })),
    ...interrupts.map((i) => ({ time: i.time, type: 'int' as const, label: `${i.source}: ${i.spell}`, sub: '', role: '' })),
    ...kills.map((k) => ({ time: k.time, type: 'boss' as const, label: k.name, sub: '', role: '' })),
  ];
  return out.sort((a, b) => a.time - b.time);
}

export interface ResultParts {
  result: string;
  resultClass: ResultClass;
  resultSub: string;
}

// Result texts of a local record.
export function localResult(r: LocalRecord, mode: Mode, dur: number | null, limit: number): ResultParts {
  if (r.aborted) return { result: t(r.file_path ? 'result.aborted' : 'result.recordingFailed'), resultClass: 'abrt', resultSub: '—' };
  if ((r.success === null || r.success === undefined) && !isNum(r.ended_at)) {
    return { result: t('result.inProgress'), resultClass: 'up', resultSub: '...' };
  }
  if (mode === 'mplus') {
    const inTime = mplusInTime(r, dur, limit);
    const sub =
      inTime && limit > 0 && isNum(dur) ? `+${keyUpgrades(dur, limit)} · ${durText(dur)}` : durText(dur);
    return inTime
      ? { result: t('result.inTime'), resultClass: 'killc', resultSub: sub }
      : { result: t('result.depleted'), resultClass: 'wipec', resultSub: sub };
  }
  if (mode === 'arena' || mode === 'bg') {
    const bracket = bracketLabel(r.pvp?.bracket);
    const rating = r.pvp?.rating;
    const parts = [bracket, isNum(rating) ? String(rating) : ''].filter(Boolean);
    const sub = parts.length ? parts.join(' · ') : durText(dur);
    if (r.success === true) return { result: t('result.win'), resultClass: 'killc', resultSub: sub };
    if (r.success === false) return { result: t('result.loss'), resultClass: 'wipec', resultSub: sub };
    return { result: '—', resultClass: '', resultSub: sub };
  }
  if (r.success === true) return { result: t('result.kill'), resultClass: 'killc', resultSub: durText(dur) };
  if (r.success === false) return { result: t('result.wipe'), resultClass: 'wipec', resultSub: durText(dur) };
  return { result: '—', resultClass: '', resultSub: durText(dur) };
}

// In time when the key succeeded and its gained rating, when known, is above
// 0, else its duration is within the dungeon's known time limit; a key with
// neither is depleted.
function mplusInTime(r: LocalRecord, dur: number | null, limit: number): boolean {
  if (r.success !== true) return false;
  const rio = r.keystone?.run_rio;
  if (isNum(rio)) return rio > 0;
  return limit > 0 && isNum(dur) && dur <= limit;
}

// No log data unless manual, a clip, a battleground, still recording, or with a roster.
export function hasNoLogData(mode: Mode, recording: boolean, rosterSize: number): boolean {
  if (mode === 'manual' || mode === 'clip' || mode === 'bg' || recording) return false;
  return rosterSize === 0;
}

function mplusMapId(r: LocalRecord): number | null {
  return r.keystone?.map_id ?? r.map_id ?? (r.title ? dungeonIdByName(r.title.split(',')[0]) : null) ?? null;
}

// One entry of the list from one local record.
export function localEntry(r: LocalRecord, identity: Identity | null, now = new Date()): RunEntry {
  const mode = modeOf(r.content_type);
  const roster = r.roster ?? [];
  const spans = r.spans ?? [];
  const recording = !r.aborted && (r.success === null || r.success === undefined) && !isNum(r.ended_at);
  const keystone = r.keystone ?? null;
  const mapId = mode === 'mplus' ? mplusMapId(r) : null;
  const limit = mode === 'mplus' && mapId !== null ? dungeonTimeLimit(mapId) : 0;
  const keyDur = keystone && isNum(keystone.duration_ms) ? Math.round(keystone.duration_ms / 1000) : null;
  const durRaw = isNum(r.duration_secs) ? r.duration_secs : null;
  const dur = mode === 'mplus' && keyDur !== null ? keyDur : durRaw;
  const level = keystone?.keystone_level ?? (mode === 'mplus' ? r.difficulty ?? undefined : undefined);
  const title = r.title ?? '';

  let name = title;
  if (mode === 'manual' && (title === MANUAL_TITLE || !title)) name = t('tries.manualTitle');
  else if (mode === 'mplus' && mapId !== null) name = dungeonName(mapId, title);
  else if (mode === 'raid') name = encounterName(r.encounter_id, title) || title;
  // A battleground is stored under the game's English name of its map.
  else if (mode === 'bg') name = (battlegroundNames as Record<string, Record<string, string>>)[String(i18n().global.locale.value)]?.[title] ?? title;

  let lvl: string;
  if (mode === 'raid') lvl = raidLvl(r.difficulty);
  else if (mode === 'mplus') lvl = isNum(level) ? `+${level}` : '?';
  else if (mode === 'manual') lvl = 'MAN';
  else if (mode === 'clip') lvl = 'CLIP';
  else lvl = bracketLabel(r.pvp?.bracket) || t('pvp.pvp');

  const diff = difficultyLabel(r.difficulty);
  const diffText = diff.n === undefined ? t(diff.key) : t(diff.key, { n: diff.n });
  let kind: string;
  if (mode === 'mplus') kind = `Key ${isNum(level) ? level : '?'}`;
  else if (mode === 'clip') kind = 'Clip';
  else if (mode === 'arena' || mode === 'bg') kind = bracketLabel(r.pvp?.bracket) || t('pvp.pvp');
  else kind = diffText;

  const startedAt = isNum(r.started_at) ? r.started_at : 0;
  const res = localResult(r, mode, dur, limit);
  const failed = r.success === false && mode !== 'arena' && mode !== 'bg';

  const deaths = deathRows(r.deaths ?? [], roster);
  const interrupts = (r.interrupts ?? []).map((i) => ({
    time: i.time,
    source: i.source ?? '',
    spell: spellName(i.spell_id, i.spell ?? ''),
  }));
  const kills = bossKillMarks(r.bosses ?? [], spans);
  const character = r.recorder || identity?.name || t('perspective.me');
  const me = roster.find((m) => (r.recorder_guid && m.guid === r.recorder_guid) || m.name === r.recorder);
  const perspectives: Perspective[] = [
    {
      id: r.id,
      character,
      cls: me?.class ?? '',
      src: r.file_path ?? '',
      isLocal: true,
      leadInMs: isNum(r.lead_in_ms) ? r.lead_in_ms : 0,
      isMe: true,
    },
  ];

  let result: RunDetailInfo['result'];
  if (r.aborted) result = 'aborted';
  else if (recording) result = 'in_progress';
  else if (mode !== 'mplus' && mode !== 'arena' && mode !== 'bg') {
    result = r.success === true ? 'kill' : r.success === false ? 'wipe' : undefined;
  }

  const pvp = mode === 'arena' || mode === 'bg';
  const split = mode === 'arena' && r.pvp?.bracket !== 'Solo Shuffle';
  const myTeam = split
    ? (roster.find((m) => r.recorder_guid && m.guid === r.recorder_guid) ?? roster.find((m) => m.name === r.recorder))?.faction ?? null
    : undefined;

  const detail: RunDetailInfo = {
    type: mode,
    title: name,
    id: r.id,
    dur: dur ?? 0,
    startedAt,
    endedAt: isNum(r.ended_at) ? r.ended_at : undefined,
    fightStartedAt: isNum(r.fight_started_at) ? r.fight_started_at : undefined,
    fightEndedAt: isNum(r.fight_ended_at) ? r.fight_ended_at : undefined,
    filePath: r.file_path ?? null,
    noVideo: !!r.aborted && !r.file_path,
    diff: mode === 'mplus' ? undefined : diff.key,
    diffN: diff.n,
    pull: isNum(r.pull_number) ? r.pull_number : 1,
    result,
    pct: failed && isNum(r.lowest_hp_pct) ? r.lowest_hp_pct : undefined,
    stagePct: failed && isNum(r.stage_hp_pct) ? r.stage_hp_pct : undefined,
    deaths,
    // An index record brings an empty death list and the stored count.
    deathCount: r.detail_loaded === false && isNum(r.death_count) ? r.death_count : r.deaths ? deaths.length : isNum(r.death_count) ? r.death_count : 0,
    detailLoaded: r.detail_loaded !== false,
    interrupts,
    events: markerEvents(deaths, interrupts, kills, roster),
    spans,
    roster,
    perspectives,
    permanent: !!r.permanent,
    fileSize: isNum(r.file_size) ? r.file_size : null,
    videoBroken: !!r.video_broken,
    encounterId: isNum(r.encounter_id) ? r.encounter_id : null,
    wclUrl: r.wcl_url ?? null,
    cloudRecordId: r.cloud_record_id !== null && r.cloud_record_id !== undefined ? String(r.cloud_record_id) : null,
    advancedLogging: r.advanced_logging ?? null,
    // Only a finished row's slice can tell: during the lead-out the row has
    // its result but not yet its roster.
    noLogData: hasNoLogData(mode, recording || !isNum(r.ended_at), roster.length) && r.advanced_logging !== true,
    recorderTech: r.recorder_tech ?? null,
    sourceRecordingId: r.source_recording_id ?? null,
  };
  if (pvp) {
    detail.pvpBracket = bracketLabel(r.pvp?.bracket);
    detail.pvpRating = r.pvp?.rating ?? null;
    detail.pvpResult = r.success === true ? 'win' : r.success === false ? 'loss' : 'unknown';
    if (split) {
      detail.pvpTeamSplit = true;
      detail.pvpWinnerTeam = r.pvp?.winner ?? null;
      detail.pvpMyTeam = myTeam;
    }
  }
  if (mode === 'mplus') {
    detail.lvl = isNum(level) ? level : undefined;
    detail.rioRun = keystone?.run_rio ?? null;
    detail.rioTotal = keystone?.total_rio ?? null;
    detail.inTime = mplusInTime(r, dur, limit);
    if (limit > 0) detail.par = limit;
    detail.affixes = (keystone?.affixes ?? []).map((a) => affixName(a));
    if (kills.length) detail.bosses = kills;
  }

  return runEntry(detail, {
    lvl,
    subtext: `${startText(startedAt, now)} · ${kind}`,
    ...res,
    gameVersion: r.game_version ?? '',
    source: 'local',
    cloudGuildIds: [],
  });
}

// What a list entry shows beside its detail.
export interface EntryParts extends ResultParts {
  lvl: string;
  subtext: string;
  gameVersion: string;
  source: RunEntry['source'];
  // the library of a cloud entry (a local entry has none of its own)
  guildId?: number;
  cloudGuildIds: number[];
}

// The list entry of a run: the parts it shows, and the facts of its detail
// (id, kind, name, start, pull, percentages, lock, perspectives) repeated.
export function runEntry(detail: RunDetailInfo, parts: EntryParts): RunEntry {
  return {
    id: detail.id,
    mode: detail.type,
    lvl: parts.lvl,
    name: detail.title,
    subtext: parts.subtext,
    result: parts.result,
    resultClass: parts.resultClass,
    resultSub: parts.resultSub,
    startedAt: detail.startedAt,
    pull: detail.pull,
    gameVersion: parts.gameVersion,
    pct: detail.pct,
    stagePct: detail.stagePct,
    permanent: detail.permanent,
    source: parts.source,
    ...(parts.source === 'cloud' ? { guildId: parts.guildId } : {}),
    cloudGuildIds: parts.cloudGuildIds,
    perspectives: detail.perspectives,
    detail,
  };
}
