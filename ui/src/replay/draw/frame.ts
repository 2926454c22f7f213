// One frame of the replay picture: the canvas, the view, the units' states
// and the component's lookups every draw pass reads. The passes add label
// requests to `asks` (and boxes labels keep clear of to `blocked`); the last
// pass lays them out.
import type { Boost, Jump, NpcCast } from '../data';
import type { Instance, ReplayMap, ReplayTrack, Rule, UnitState } from '../geometry';
import type { LabelAsk, LabelBox } from '../labels';
import type { ReplaySettings } from '../settings';
import { angelAt } from './scene';
import type { Tones } from './style';

export interface View {
  // layout pixels per map pixel, and the offset of the map's origin
  s: number;
  ox: number;
  oy: number;
}

export interface Frame {
  g: CanvasRenderingContext2D;
  // layout size
  w: number;
  h: number;
  t: number;
  map: ReplayMap;
  settings: ReplaySettings;
  compact: boolean;
  view: View;
  // layout pixels per yard
  yd: number;
  // a map position in layout pixels
  at: (x: number, y: number) => [number, number];
  onMap: (map: number | null | undefined) => boolean;
  unitR: number;
  fontSize: number;
  // label line height
  line: number;
  tones: Tones;
  tracks: ReplayTrack[];
  byActor: Map<number, ReplayTrack>;
  bosses: Set<number>;
  // the states of the units on the shown map at t
  states: Map<number, UnitState>;
  instances: Instance[];
  // the instances active at t
  active: Instance[];
  landed: Map<string, { actor: number; t: number }[]>;
  jumps: Jump[];
  boosts: Boost[];
  casts: NpcCast[];
  roles: Map<number, string>;
  kicks: Map<number, number[]>;
  selected: number | null;
  hovered: number | null;
  asks: LabelAsk[];
  blocked: LabelBox[];
  previousOffsets: Map<string, [number, number]>;
  // lookups of the component: images load in the background (null until then)
  image: (src: string) => HTMLImageElement | null;
  spellImage: (spell: number | null | undefined) => HTMLImageElement | null;
  darkImage: (src: string) => HTMLCanvasElement | null;
  portraitOf: (track: ReplayTrack) => string;
  unitColor: (track: ReplayTrack) => string;
  visible: (track: ReplayTrack, st: UnitState, t: number) => boolean;
  isHide: (track: ReplayTrack) => boolean;
  labelFor: (inst: Instance) => string;
  ruleWord: (who: Rule['who']) => string;
  tr: (key: string, params?: Record<string, unknown>) => string;
  textWidth: (g: CanvasRenderingContext2D, text: string) => number;
}

// A mechanic shown under the settings.
export const mechanicDrawn = (f: Frame, inst: Instance): boolean => f.settings.showMechanics && !f.settings.hiddenMechanics.includes(inst.mech.id);

// A unit's state at t when it is alive (or a player in their angel form).
export function liveState(f: Frame, actor: number | null | undefined): UnitState | null {
  if (actor == null) return null;
  const st = f.states.get(actor);
  const track = f.byActor.get(actor);
  if (!st || !track) return null;
  return !st.dead || (track.kind === 'player' && angelAt(track, f.t)) ? st : null;
}

// A unit's state at t when it is drawn.
export function shownState(f: Frame, actor: number | null | undefined): UnitState | null {
  if (actor == null) return null;
  const st = f.states.get(actor);
  const track = f.byActor.get(actor);
  return st && track && f.visible(track, st, f.t) ? st : null;
}

export const unitRadius = (f: Frame, track: ReplayTrack): number => (track.kind === 'player' ? f.unitR : f.bosses.has(track.actor) ? 1.7 * f.unitR : 0.75 * f.unitR);

// An instance of the selected or hovered unit.
export function concerns(f: Frame, inst: Instance): boolean {
  const who = [f.selected, f.hovered];
  return who.some((a) => a !== null && (inst.src === a || inst.dst === a));
}

// Where a unit was drawn this frame, for what sits on it.
export interface PlacedUnit {
  x: number;
  y: number;
  r: number;
  alive: boolean;
}
