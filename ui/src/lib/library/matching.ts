// Which local pulls are which cloud pulls. The service is asked with
// `cloud_match_pulls` for the local recordings that are not linked; runs are
// chained one after another. Cloud pulls that arrive near an unmatched local
// pull stay hidden (pending) until a run two seconds later has looked at them,
// so a member's recording of the user's own pull does not flash up as an
// entry of its own.
import type { LocalRecord } from './runs';

export const PENDING_DELAY_MS = 2000;
const HOUR = 3_600_000;

export interface MatchPorts {
  signedIn(): boolean;
  // The answer of cloud_match_pulls: {matches: [...]} or the list itself.
  send(items: { local_id: string }[]): Promise<unknown>;
  // The matched map and the pending set changed (both replaced as a whole).
  changed(matched: ReadonlyMap<string, string>, pending: ReadonlySet<string>): void;
  log(line: string, error: unknown): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

// A local recording the service may know: not linked, ended, no clip, not manual.
export function isMatchCandidate(r: LocalRecord): boolean {
  return (r.cloud_record_id === null || r.cloud_record_id === undefined || r.cloud_record_id === '') &&
    typeof r.ended_at === 'number' &&
    r.content_type !== 'clip' &&
    r.content_type !== 'manual';
}

// The matches of an answer, as local id → pull id.
export function matchesOf(answer: unknown): { local_id: string; pull_id: string }[] {
  const list = Array.isArray(answer)
    ? answer
    : answer && typeof answer === 'object' && Array.isArray((answer as { matches?: unknown }).matches)
      ? (answer as { matches: unknown[] }).matches
      : [];
  const out: { local_id: string; pull_id: string }[] = [];
  for (const m of list) {
    const o = m as { local_id?: unknown; pull_id?: unknown };
    if (o && o.local_id !== undefined && o.pull_id !== undefined && o.pull_id !== null) {
      out.push({ local_id: String(o.local_id), pull_id: String(o.pull_id) });
    }
  }
  return out;
}

// A cloud pull as the matching sees it: its id and its start.
export interface CloudPull {
  id: string;
  start: number;
}

export class PullMatcher {
  private tried = new Set<string>();
  private matched: ReadonlyMap<string, string> = new Map();
  private pending: ReadonlySet<string> = new Set();
  private chain: Promise<void> = Promise.resolve();
  private known: Set<string> | null = null;
  private arrivals: CloudPull[] = [];
  private timer: unknown = null;
  private generation = 0;

  constructor(
    private readonly ports: MatchPorts,
    private readonly candidates: () => readonly LocalRecord[],
  ) {}

  get matchedMap(): ReadonlyMap<string, string> {
    return this.matched;
  }
  get pendingSet(): ReadonlySet<string> {
    return this.pending;
  }

  // One run after the ones before it. `force` tries every candidate again;
  // `admit` lets candidates tried before take part once more.
  run(opts: { force?: boolean; admit?: (r: LocalRecord) => boolean } = {}): Promise<void> {
    const next = this.chain.then(() => this.once(opts));
    this.chain = next.catch(() => {});
    return next;
  }

  private async once({ force = false, admit }: { force?: boolean; admit?: (r: LocalRecord) => boolean }): Promise<void> {
    if (!this.ports.signedIn()) return;
    const gen = this.generation;
    const list = this.candidates().filter(isMatchCandidate).filter((r) => force || !this.tried.has(r.id) || (admit?.(r) ?? false));
    if (!list.length) return;
    const ids = list.map((r) => r.id);
    for (const id of ids) this.tried.add(id);
    try {
      const answer = await this.ports.send(ids.map((local_id) => ({ local_id })));
      if (gen !== this.generation) return;
      const next = new Map(this.matched);
      for (const id of ids) next.delete(id);
      for (const m of matchesOf(answer)) next.set(m.local_id, m.pull_id);
      this.matched = next;
      this.ports.changed(this.matched, this.pending);
    } catch (error) {
      if (gen !== this.generation) return;
      for (const id of ids) this.tried.delete(id);
      this.ports.log('[library] pulls/match failed:', error);
    }
  }

  // Signed out (or refused): nothing tried, nothing matched.
  reset(): void {
    this.generation++;
    this.tried = new Set();
    this.matched = new Map();
    this.ports.changed(this.matched, this.pending);
  }

  // The cloud list's pulls changed. `pulls` is null while the list is
  // incomplete or nobody is signed in.
  observePulls(pulls: readonly CloudPull[] | null): void {
    if (pulls === null) {
      this.known = null;
      this.arrivals = [];
      if (this.timer !== null) this.ports.clearTimer(this.timer);
      this.timer = null;
      if (this.pending.size) {
        this.pending = new Set();
        this.ports.changed(this.matched, this.pending);
      }
      return;
    }
    const first = this.known === null;
    const before = this.known ?? new Set<string>();
    this.known = new Set(pulls.map((p) => p.id));
    if (first) return;
    const fresh = pulls.filter((p) => !before.has(p.id) && p.start > 0);
    if (!fresh.length) return;
    const unmatched = this.unmatchedStarts();
    const near = (p: CloudPull) => unmatched.some((s) => Math.abs(s - p.start) <= HOUR);
    const hold = fresh.filter(near).map((p) => p.id);
    if (hold.length) {
      this.pending = new Set([...this.pending, ...hold]);
      this.ports.changed(this.matched, this.pending);
    }
    this.arrivals.push(...fresh);
    if (this.timer === null) this.timer = this.ports.setTimer(() => this.afterArrivals(), PENDING_DELAY_MS);
  }

  private unmatchedStarts(): number[] {
    return this.candidates()
      .filter((r) => isMatchCandidate(r) && !this.matched.has(r.id))
      .map((r) => (typeof r.started_at === 'number' ? r.started_at : 0))
      .filter((s) => s > 0);
  }

  private afterArrivals(): void {
    this.timer = null;
    const arrived = this.arrivals;
    this.arrivals = [];
    const near = (r: LocalRecord) =>
      !this.matched.has(r.id) &&
      typeof r.started_at === 'number' &&
      arrived.some((p) => Math.abs((r.started_at as number) - p.start) <= HOUR);
    const release = () => {
      const ids = new Set(arrived.map((p) => p.id));
      if (![...this.pending].some((id) => ids.has(id))) return;
      this.pending = new Set([...this.pending].filter((id) => !ids.has(id)));
      this.ports.changed(this.matched, this.pending);
    };
    this.run({ admit: near }).then(release, release);
  }
}
