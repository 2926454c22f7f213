// The cast stream beside the video: whose casts it follows and which of
// them it shows at a pull time.
import { spellName } from '../../gamedata';
import type { Cast } from '../analysis/meters';

export interface CastSource {
  name: string;
  count: number;
}

// The casters of the pull by their number of casts (pets not counted).
export function castSources(casts: Cast[]): CastSource[] {
  const counts = new Map<string, number>();
  for (const c of casts) if (!c.pet) counts.set(c.source, (counts.get(c.source) ?? 0) + 1);
  return [...counts].map(([name, count]) => ({ name, count })).sort((a, b) => b.count - a.count || a.name.localeCompare(b.name));
}

// The chosen player, else the perspective's character when it cast, else the one with most casts.
export function streamPlayer(casts: Cast[], chosen: string | null | undefined, povCharacter: string | null | undefined): string {
  if (chosen) return chosen;
  const sources = castSources(casts);
  if (povCharacter && sources.some((s) => s.name === povCharacter)) return povCharacter;
  return sources[0]?.name ?? '';
}

export interface ShownCast {
  cast: Cast;
  age: number;
  opacity: number;
  fresh: boolean;
}

// The player's last `limit` casts at or before the pull time (seconds),
// oldest first, faded from `faint` to full opacity.
export function shownCasts(casts: Cast[], player: string, pullSecs: number, limit: number, faint: number): ShownCast[] {
  const nowMs = pullSecs * 1000;
  const mine = casts.filter((c) => c.source === player && !c.pet && c.ms <= nowMs).sort((a, b) => a.ms - b.ms);
  const last = mine.slice(-limit);
  return last.map((cast, i) => {
    const age = (nowMs - cast.ms) / 1000;
    const opacity = last.length > 1 ? faint + ((1 - faint) * i) / (last.length - 1) : 1;
    return { cast, age, opacity, fresh: age < 0.8 };
  });
}

// "now" under a second, else "-" and the whole seconds and "s".
export function castAge(age: number, now: string): string {
  return age < 1 ? now : `-${Math.floor(age)}s`;
}

// Casts per minute so far; 0 in the first 5 s.
export function castsPerMinute(casts: Cast[], player: string, pullSecs: number): number {
  if (pullSecs < 5) return 0;
  const n = casts.filter((c) => c.source === player && !c.pet && c.ms <= pullSecs * 1000).length;
  return Math.round((n / pullSecs) * 60);
}

// A box position in percent kept so that the box (its size in percent of the picture) stays inside.
export function keepInside(x: number, y: number, w: number, h: number): { x: number; y: number } {
  const clamp = (v: number, size: number) => Math.min(Math.max(0, 100 - size), Math.max(0, v));
  return { x: clamp(x, w), y: clamp(y, h) };
}

// The spell names the pull's log gives, by id, from the analysis's spell list.
export function logSpellNames(spells: unknown): Map<number, string> {
  const names = new Map<number, string>();
  if (!Array.isArray(spells)) return names;
  for (const s of spells as { spell_id?: unknown; name?: unknown }[]) {
    if (typeof s?.spell_id === 'number' && typeof s.name === 'string' && s.name) names.set(s.spell_id, s.name);
  }
  return names;
}

// A cast's spell name: the game data's, else the log's, else "#" and the id.
export const castSpellName = (id: number, logNames: Map<number, string>): string => spellName(id, logNames.get(id) ?? '');
