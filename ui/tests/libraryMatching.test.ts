// Which local pulls the service knows: the matching runs, their tried marks,
// and the cloud pulls held back until a run looked at them.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isMatchCandidate, matchesOf, PENDING_DELAY_MS, PullMatcher, type MatchPorts } from '../src/lib/library/matching';
import type { LocalRecord } from '../src/lib/library/runs';

const T0 = Date.UTC(2026, 11, 14, 20);
const rec = (id: string, over: Partial<LocalRecord> = {}): LocalRecord => ({
  id,
  content_type: 'raid',
  title: id,
  started_at: T0,
  ended_at: T0 + 60_000,
  ...over,
});

function matcher(records: LocalRecord[], answer: (ids: string[]) => unknown = () => ({ matches: [] })) {
  const sent: string[][] = [];
  const logs: string[] = [];
  let signedIn = true;
  const ports: MatchPorts = {
    signedIn: () => signedIn,
    send: async (items) => {
      const ids = items.map((i) => i.local_id);
      sent.push(ids);
      const a = answer(ids);
      if (a instanceof Error) throw a;
      return a;
    },
    changed: () => {},
    log: (line) => logs.push(line),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
  const m = new PullMatcher(ports, () => records);
  return { m, sent, logs, signOut: () => (signedIn = false) };
}

describe('candidates and answers', () => {
  it.each([
    [{}, true],
    [{ cloud_record_id: 'c1' }, false],
    [{ ended_at: null }, false],
    [{ content_type: 'clip' }, false],
    [{ content_type: 'manual' }, false],
    [{ content_type: 'mythic_plus' }, true],
  ])('a local recording %j is a candidate: %s', (over, want) => expect(isMatchCandidate(rec('x', over as Partial<LocalRecord>))).toBe(want));

  it.each([
    [{ matches: [{ local_id: 'a', pull_id: 'p1', recording_ids: [] }] }, [{ local_id: 'a', pull_id: 'p1' }]],
    [[{ local_id: 'a', pull_id: 7 }], [{ local_id: 'a', pull_id: '7' }]],
    [{ matches: [{ local_id: 'a', pull_id: null }] }, []],
    [null, []],
  ])('reads the answer %j', (answer, want) => expect(matchesOf(answer)).toEqual(want));
});

describe('matching runs', () => {
  it('asks once per candidate; a forced run asks all again and replaces their matches', async () => {
    const records = [rec('a'), rec('b'), rec('c', { cloud_record_id: 'c9' })];
    let round = 0;
    const { m, sent } = matcher(records, () => (++round === 1 ? { matches: [{ local_id: 'a', pull_id: 'p1' }] } : { matches: [] }));
    await m.run();
    await m.run();
    expect(sent).toEqual([['a', 'b']]);
    expect([...m.matchedMap]).toEqual([['a', 'p1']]);
    await m.run({ force: true });
    expect(sent[1]).toEqual(['a', 'b']);
    expect(m.matchedMap.size).toBe(0);
  });

  it('a failed run leaves its candidates untried for the next one', async () => {
    let fail = true;
    const { m, sent, logs } = matcher([rec('a')], () => (fail ? new Error('offline') : { matches: [] }));
    await m.run();
    fail = false;
    await m.run();
    expect(sent).toEqual([['a'], ['a']]);
    expect(logs).toEqual(['[library] pulls/match failed:']);
  });

  it('does nothing while signed out, and forgets everything when the session ends', async () => {
    const { m, sent, signOut } = matcher([rec('a')], () => ({ matches: [{ local_id: 'a', pull_id: 'p1' }] }));
    await m.run();
    m.reset();
    expect(m.matchedMap.size).toBe(0);
    await m.run();
    expect(sent).toHaveLength(2);
    signOut();
    await m.run({ force: true });
    expect(sent).toHaveLength(2);
  });
});

describe('new cloud pulls near an unmatched local pull', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('stay hidden until a run two seconds later, which also asks again for the local pulls near them', async () => {
    const records = [rec('a'), rec('far', { started_at: T0 - 5 * 3_600_000 })];
    const { m, sent } = matcher(records, (ids) => (ids.includes('a') && sent.length > 1 ? { matches: [{ local_id: 'a', pull_id: 'p2' }] } : { matches: [] }));
    await m.run();
    expect(sent).toEqual([['a', 'far']]);
    // the first collection knows every pull: nothing is new
    m.observePulls([{ id: 'p1', start: T0 }]);
    expect(m.pendingSet.size).toBe(0);
    // p2 starts 30 min after "a", p3 a day later, p4 without a start
    m.observePulls([
      { id: 'p1', start: T0 },
      { id: 'p2', start: T0 + 1_800_000 },
      { id: 'p3', start: T0 + 86_400_000 },
      { id: 'p4', start: 0 },
    ]);
    expect([...m.pendingSet]).toEqual(['p2']);
    await vi.advanceTimersByTimeAsync(PENDING_DELAY_MS - 1);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    // only "a" lies within an hour of a new pull; "far" was tried already
    expect(sent[1]).toEqual(['a']);
    expect(m.pendingSet.size).toBe(0);
    expect(m.matchedMap.get('a')).toBe('p2');
  });

  it('an incomplete list or a sign-out empties the pending set and cancels the timer', async () => {
    const { m, sent } = matcher([rec('a')]);
    m.observePulls([]);
    m.observePulls([{ id: 'p2', start: T0 }]);
    expect(m.pendingSet.size).toBe(1);
    m.observePulls(null);
    expect(m.pendingSet.size).toBe(0);
    await vi.advanceTimersByTimeAsync(PENDING_DELAY_MS * 2);
    expect(sent).toHaveLength(0);
  });
});
