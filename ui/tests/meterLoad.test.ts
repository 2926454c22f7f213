import { beforeEach, describe, expect, it, vi } from 'vitest';

// The bridge's meter answer, counted: each call is one request to the back end.
const asked: string[] = [];
let failing = false;
vi.mock('../src/api', () => ({
  getMeterEventsAnswer: async (id: string) => {
    asked.push(id);
    if (failing) throw new Error('backend down');
    return { value: [{ t: 0, ms: 5, source: id, target: 1, spell_id: 2, kind: 'dmg', amount: 3 }] };
  },
}));

const { dropPullMeterRows, pullMeterRows } = await import('../src/lib/analysis/meterLoad');

describe('pullMeterRows', () => {
  beforeEach(() => {
    asked.length = 0;
    failing = false;
    dropPullMeterRows('a');
    dropPullMeterRows('b');
  });

  it('asks once per pull and package build, and hands every caller the same rows', async () => {
    const panel = pullMeterRows('a', 0);
    const tab = pullMeterRows('a', 0);
    expect(tab).toBe(panel);
    const [p, t] = await Promise.all([panel, tab]);
    expect(t.rows).toBe(p.rows);
    expect(p.byKind.get('dmg')).toEqual(p.rows);
    expect(asked).toEqual(['a']);
    await pullMeterRows('a', 1); // the package was built again
    await pullMeterRows('b', 0);
    await pullMeterRows('a', 1); // only the last pull is held
    expect(asked).toEqual(['a', 'a', 'b', 'a']);
  });

  it('asks again after a failure and after the rows were let go', async () => {
    failing = true;
    await expect(pullMeterRows('a', 0)).rejects.toThrow('backend down');
    failing = false;
    const rows = await pullMeterRows('a', 0);
    expect(rows.rows[0].source).toBe('a');
    dropPullMeterRows('b'); // another pull's: keeps these
    await pullMeterRows('a', 0);
    dropPullMeterRows('a');
    await pullMeterRows('a', 0);
    expect(asked).toEqual(['a', 'a', 'a']);
  });
});
