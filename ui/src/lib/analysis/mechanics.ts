// The mechanics review of one pull: circle checks at their impact and the
// listed instances with their outcome, as table rows and summary chips.
import {
  classKey,
  markerAt,
  mechanicAnchor,
  mechanicImpactAt,
  mechanicLandsAtEnd,
  mechanicRadiusAt,
  mechanicSpotAt,
  shortName,
  trackStateAt,
  type Instance,
  type Mechanic,
  type ReplayTrack,
  type Rule,
} from '../../replay/geometry';
import { classColor } from '../colors';
import type { Window } from './meters';

export const OTHER_COLOR = '#c9d1cc';

export interface Cause {
  fail?: boolean;
  label: string;
  labels?: Record<string, string>;
}
export interface InsideUnit {
  player: boolean;
  name: string;
  color: string;
  marker: number;
}
export interface MechRow {
  key: string;
  time: number;
  mech: string;
  mechanic: string;
  color: string;
  anchor: string;
  anchorColor: string;
  anchorMarker: number;
  failMarkers: number[];
  ok: boolean | null;
  failed: string;
  note: string;
  by: string;
  inside: InsideUnit[];
  circle: boolean;
}
export interface Chip {
  key: string;
  mech: string;
  label: string;
  color: string;
  text: string;
  bad: boolean;
}
// The texts the review needs, in the interface language.
export interface MechTexts {
  lang: string;
  label: (m: Mechanic) => string;
  avoidFail: string;
  kickedBy: (name: string) => string;
  notKicked: string;
  stopped: string;
  lasted: (s: number) => string;
  noCause: (s: number) => string;
  died: string;
  subject: Record<'players' | 'other_players' | 'enemies', string>;
}
export interface MechInput {
  tracks: ReplayTrack[];
  instances: Instance[];
  roles: Map<number, string>;
}

type FullRule = Rule & { per_unit?: number };
interface Surplus {
  actor: number;
  hits: number;
  max?: number;
}

const inScope = (secs: number, scope: Window | null) => !scope || (secs >= scope[0] && secs <= scope[1]);

// Minutes, seconds and three-digit milliseconds of fight ms.
export function clockMs(ms: number): string {
  const v = Math.max(0, Math.round(ms));
  const m = Math.floor(v / 60_000);
  const s = Math.floor((v % 60_000) / 1000);
  return `${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}.${String(v % 1000).padStart(3, '0')}`;
}

// The moment a circle is judged: its impact, or just before the end for one that lands there.
export function checkMoment(inst: Instance): number {
  const impact = mechanicImpactAt(inst);
  return mechanicLandsAtEnd(inst) ? Math.max(inst.start, impact - 1) : impact;
}

function isCircleCheck(inst: Instance): boolean {
  const m = inst.mech;
  const tt = m.trigger?.type;
  return m.shape?.type === 'circle' && (m.rules?.length ?? 0) > 0 && m.place?.type !== 'points' && tt !== 'pull' && tt !== 'unit' && tt !== 'death';
}

function ruleMatches(rule: FullRule, tr: ReplayTrack, anchor: number | null | undefined): boolean {
  const player = tr.kind === 'player';
  if (rule.who === 'players') return player;
  if (rule.who === 'other_players') return player && tr.actor !== anchor;
  return !player && (!rule.npc_ids?.length || rule.npc_ids.includes(tr.npcId ?? -1));
}

// One rule's check over the units inside; the failure text when it fails.
export function checkRule(
  rule: FullRule,
  inside: ReplayTrack[],
  anchor: number | null | undefined,
  surplus: Surplus[],
  tracks: ReplayTrack[],
  subject: MechTexts['subject'],
): { ok: boolean; text: string; over: Surplus[] } {
  const matching = inside.filter((tr) => ruleMatches(rule, tr, anchor));
  const over = rule.per_unit !== undefined ? surplus.filter((s) => matching.some((tr) => tr.actor === s.actor)) : [];
  const count = matching.filter((tr) => !over.some((s) => s.actor === tr.actor)).length;
  const ok = (rule.min == null || count >= rule.min) && (rule.max == null || count <= rule.max);
  if (ok) return { ok, text: '', over: [] };
  const named = rule.npc_ids?.length ? tracks.find((tr) => rule.npc_ids!.includes(tr.npcId ?? -1)) : undefined;
  const who = named ? shortName(named.name) : subject[rule.who];
  let text: string;
  if (over.length) text = over.map((s) => `${who} ${s.hits}/${rule.per_unit}`).join(' · ');
  else if (rule.min == null) text = `${who} ${count} (max ${rule.max})`;
  else if (rule.max != null && rule.max !== rule.min) text = `${who} ${count}/${rule.min}-${rule.max}`;
  else text = `${who} ${count}/${rule.min}`;
  return { ok, text, over };
}

function unitColor(tr: ReplayTrack | undefined): string {
  return tr?.kind === 'player' ? classColor(classKey(tr.class)) : OTHER_COLOR;
}
const nameOf = (tr: ReplayTrack | undefined) => (tr ? shortName(tr.name) || '?' : '?');

// Every row of the review within the scope, circle checks and listed instances together, by time.
export function mechanicRows(data: MechInput, scope: Window | null, tx: MechTexts): MechRow[] {
  const byActor = new Map(data.tracks.map((tr) => [tr.actor, tr]));
  const visible = data.tracks.filter((tr) => !(tr.kind !== 'player' && data.roles.get(tr.npcId ?? -1) === 'hide'));
  const rows: MechRow[] = [];
  data.instances.forEach((inst, i) => {
    const m = inst.mech;
    if (!isCircleCheck(inst)) return;
    const impact = mechanicImpactAt(inst);
    if (!inScope(impact / 1000, scope)) return;
    const at = checkMoment(inst);
    const spot = mechanicSpotAt(inst, byActor, at);
    const r = mechanicRadiusAt(inst, at);
    if (!spot || r === null || !(r > 0)) return;
    const inside = visible.filter((tr) => {
      const s = trackStateAt(tr, at);
      return !!s && !s.dead && (!s.map || !spot.map || s.map === spot.map) && Math.hypot(s.x - spot.x, s.y - spot.y) <= r;
    });
    const anchorId = mechanicAnchor(inst);
    const surplus = (inst.surplus as Surplus[] | undefined) ?? [];
    const rules = (m.rules ?? []) as FullRule[];
    const checks = rules.map((rule) => checkRule(rule, inside, anchorId, surplus, data.tracks, tx.subject));
    const ok = checks.every((c) => c.ok);
    const failMarkers = [
      ...new Set(
        checks
          .flatMap((c) => c.over)
          .map((s) => {
            const tr = byActor.get(s.actor);
            return tr ? markerAt(tr, at) : 0;
          })
          .filter((x) => x > 0),
      ),
    ];
    const enemyRules = rules.filter((rule) => rule.who === 'enemies');
    const enemies = inside.filter((tr) => tr.kind !== 'player' && enemyRules.some((rule) => ruleMatches(rule, tr, anchorId)));
    const players = inside.filter((tr) => tr.kind === 'player');
    const anchor = anchorId === null || anchorId === undefined ? undefined : byActor.get(anchorId);
    rows.push({
      key: `c${i}`,
      time: impact / 1000,
      mech: m.id,
      mechanic: tx.label(m),
      color: m.color ?? OTHER_COLOR,
      anchor: nameOf(anchor),
      anchorColor: unitColor(anchor),
      anchorMarker: anchor ? markerAt(anchor, at) : 0,
      failMarkers,
      ok,
      failed: checks.filter((c) => !c.ok).map((c) => c.text).join(' · '),
      note: '',
      by: '',
      inside: [...enemies, ...players].map((tr) => ({ player: tr.kind === 'player', name: nameOf(tr), color: unitColor(tr), marker: markerAt(tr, at) })),
      circle: true,
    });
  });
  rows.sort((a, b) => a.time - b.time);

  const listed: MechRow[] = [];
  data.instances.forEach((inst, i) => {
    const m = inst.mech;
    if (m.list !== true) return;
    if (m.avoid && !inst.avoidFail) return;
    const listAt = m.list_at === 'end' ? inst.end : inst.start;
    if (!inScope(listAt / 1000, scope)) return;
    const out = outcomeOf(inst, tx, listAt, (a) => nameOf(byActor.get(a)));
    const dst = inst.dst === null || inst.dst === undefined ? undefined : byActor.get(inst.dst);
    const src = inst.src === null || inst.src === undefined ? undefined : byActor.get(inst.src);
    const anchor = m.kicks ? src : (dst ?? src);
    const kick = inst.kick as { result?: string; by?: number | null } | undefined;
    const byTr = kick?.by === null || kick?.by === undefined ? undefined : byActor.get(kick.by);
    listed.push({
      key: `l${i}`,
      time: listAt / 1000,
      mech: m.id,
      mechanic: tx.label(m),
      color: m.color ?? OTHER_COLOR,
      anchor: nameOf(anchor),
      anchorColor: unitColor(anchor),
      anchorMarker: anchor ? markerAt(anchor, listAt) : 0,
      failMarkers: [],
      ok: out.ok,
      failed: out.ok === true ? '' : out.text,
      note: out.ok === true ? out.text : '',
      by: byTr ? nameOf(byTr) : '',
      inside: [],
      circle: false,
    });
  });
  listed.sort((a, b) => a.time - b.time);
  return [...rows, ...listed];
}

// What became of a listed instance: ok (true, false or null for neutral) and its text.
export function outcomeOf(inst: Instance, tx: MechTexts, listAt: number, actorName: (actor: number) => string = () => '?'): { ok: boolean | null; text: string } {
  const m = inst.mech;
  const withMs = (text: string) => (m.list_ms === true ? `${text} · ${clockMs(listAt)}` : text);
  const secs = Math.max(1, Math.round((inst.end - inst.start) / 1000));
  if (m.avoid) return { ok: false, text: withMs(tx.avoidFail) };
  const kick = inst.kick as { result?: string; by?: number | null } | undefined;
  if (m.kicks && kick?.result) {
    if (kick.result === 'interrupted') return { ok: true, text: withMs(tx.kickedBy(kick.by === null || kick.by === undefined ? '?' : actorName(kick.by))) };
    if (kick.result === 'completed') return { ok: false, text: withMs(tx.notKicked) };
    return { ok: null, text: withMs(tx.stopped) };
  }
  const causes = (m.causes as Cause[] | undefined) ?? [];
  const failAuras = (m.fail_auras as Cause[] | undefined) ?? [];
  if (!causes.length && !failAuras.length) return { ok: null, text: withMs(tx.lasted(secs)) };
  const cause = typeof inst.cause === 'number' ? causes[inst.cause] : undefined;
  const aura = typeof inst.failAura === 'number' ? failAuras[inst.failAura] : undefined;
  if (!cause && !aura && !inst.died) return { ok: null, text: withMs(tx.noCause(secs)) };
  const label = (c: Cause) => c.labels?.[tx.lang] || c.label;
  const parts: string[] = [];
  if (inst.died) parts.push(tx.died);
  if (cause?.fail) parts.push(label(cause));
  if (aura) parts.push(label(aura));
  if (!parts.length) return { ok: true, text: withMs(cause ? label(cause) : tx.lasted(secs)) };
  return { ok: false, text: withMs(parts.join(' · ')) };
}

// One chip per mechanic of the circle checks, then one per listed mechanic.
export function mechanicChips(rows: MechRow[], mechanics: Mechanic[], label: (m: Mechanic) => string): Chip[] {
  const byId = new Map(mechanics.map((m) => [m.id, m]));
  const out: Chip[] = [];
  for (const circle of [true, false]) {
    const groups = new Map<string, MechRow[]>();
    for (const r of rows) if (r.circle === circle) groups.set(r.mech, [...(groups.get(r.mech) ?? []), r]);
    for (const [id, list] of groups) {
      const m = byId.get(id);
      const passed = list.filter((r) => r.ok === true).length;
      const failed = list.some((r) => r.ok === false);
      const plain = !circle && !!m && !m.kicks && !((m.causes as unknown[] | undefined)?.length) && !((m.fail_auras as unknown[] | undefined)?.length);
      const avoid = !circle && !!m?.avoid;
      out.push({
        key: `${circle ? 'c' : 'l'}:${id}`,
        mech: id,
        label: (m && label(m)) || id,
        color: m?.color ?? OTHER_COLOR,
        text: avoid || plain ? String(list.length) : `${passed}/${list.length}`,
        bad: avoid || (!plain && failed),
      });
    }
  }
  return out;
}

// Rows a player takes part in: as the anchor, the interrupter or inside the circle.
export const rowHasPlayer = (r: MechRow, name: string): boolean => {
  const short = shortName(name);
  return r.anchor === short || r.by === short || r.inside.some((u) => u.name === short);
};

// Index of the phase a fight second belongs to; past the last end, the last one.
export function phaseIndexAt(phases: { start: number; end: number }[], secs: number): number {
  for (let i = 0; i < phases.length; i++) if (phases[i].start <= secs && secs < phases[i].end) return i;
  return phases.length && secs >= phases[phases.length - 1].end ? phases.length - 1 : -1;
}
