// What every tab of a pull's analysis shares: the roster, the name and class
// lookups and the filter state. FullAnalytics provides it; the tabs inject it.
import { inject, provide, type InjectionKey, type Ref } from 'vue';
import type { MeterEvent } from '../lib/analysis/meters';

export interface RosterPlayer {
  name: string;
  class: string;
  spec?: string;
  spec_id?: number;
  role?: string;
  talents?: unknown;
}

// The player filter and the filters of the meter and aura tabs; the tabs write them.
export interface PullFilter {
  player: Ref<string>;
  spell: Ref<number>;
  target: Ref<number>;
  group: Ref<number[] | null>;
  withOver: Ref<boolean>;
  noPets: Ref<boolean>;
  selfApplied: Ref<boolean>;
  // The meter tabs' expression filter with its pins (null: none).
  expr: Readonly<Ref<((r: MeterEvent) => boolean) | null>>;
}

export interface PullContext {
  roster: Readonly<Ref<RosterPlayer[]>>;
  classOf: Readonly<Ref<Record<string, string>>>;
  ilvlOf: Readonly<Ref<Record<string, number>>>;
  labelOf: (id: number) => string;
  schoolOf: (id: number) => number;
  targetLabel: (id: number) => string;
  filter: PullFilter;
  // A click on a player's name: filter on them, or clear their filter.
  togglePlayer: (name: string) => void;
}

const PULL_CONTEXT: InjectionKey<PullContext> = Symbol('pull context');

export function providePullContext(ctx: PullContext): PullContext {
  provide(PULL_CONTEXT, ctx);
  return ctx;
}

export function usePullContext(): PullContext {
  const ctx = inject(PULL_CONTEXT, null);
  if (!ctx) throw new Error('usePullContext: no pull context provided');
  return ctx;
}
