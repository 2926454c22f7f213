// Event lookups shared by the replay's steps.

const spellIndexes = new WeakMap();

// spell id -> that spell's events in time order; built once per list.
export function spellIndex(events) {
  let index = spellIndexes.get(events);
  if (!index) {
    index = new Map();
    for (const e of events) {
      let list = index.get(e.spell);
      if (!list) index.set(e.spell, (list = []));
      list.push(e);
    }
    for (const list of index.values()) list.sort((a, b) => a.t - b.t);
    spellIndexes.set(events, index);
  }
  return index;
}

function byTime(a, b) {
  return a.t - b.t;
}

// The events of the spells (of one type when given), in time order.
export function bySpells(events, spells, type) {
  const index = spellIndex(events);
  const lists = [];
  for (const s of new Set(spells)) {
    const list = index.get(s) || [];
    lists.push(type ? list.filter((e) => e.type === type) : list);
  }
  if (lists.length === 1) return lists[0];
  return [].concat(...lists).sort(byTime);
}

export function within(list, from, to) {
  return list.filter((e) => e.t >= from && e.t <= to);
}

function matches(want, have) {
  if (want === null || want === undefined) return true;
  return Array.isArray(want) ? want.includes(have) : want === have;
}

export function matchQuery(e, q) {
  if (!q) return true;
  if (!matches(q.type, e.type) || !matches(q.spell, e.spell) || !matches(q.src, e.src) || !matches(q.dst, e.dst)) return false;
  if (typeof q.from === 'number' && e.t < q.from) return false;
  if (typeof q.to === 'number' && e.t > q.to) return false;
  return true;
}
