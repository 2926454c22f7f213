// Rows of the buffs and debuffs tabs.
export interface Aura {
  spell_id: number;
  kind: string;
  source: string | null;
  target: string;
  self_applied: boolean;
  uptime: number;
  count: number;
  max_stacks?: number;
  start_stacks?: number | null;
  windows: [number, number][];
}

// Windows joined where they overlap.
export function mergeWindows(windows: [number, number][]): [number, number][] {
  const sorted = [...windows].sort((a, b) => a[0] - b[0]);
  const out: [number, number][] = [];
  for (const w of sorted) {
    const last = out[out.length - 1];
    if (last && w[0] <= last[1]) last[1] = Math.max(last[1], w[1]);
    else out.push([w[0], w[1]]);
  }
  return out;
}

// The windows that start at or before the cut, ended at it; null when none is left.
export function cutAura(a: Aura, cut: number | null): Aura | null {
  if (cut === null) return a;
  const windows = a.windows.filter((w) => w[0] <= cut).map((w): [number, number] => [w[0], Math.min(w[1], cut)]);
  if (!windows.length) return null;
  return { ...a, windows, uptime: windows.reduce((s, w) => s + (w[1] - w[0]), 0) };
}

export interface AuraRow {
  key: string;
  spellId: number;
  label: string;
  count: number;
  uptime: number;
  carriers: string[];
  sources: string[];
  source: string;
  bars: [number, number][];
}

export interface AuraOptions {
  kind: string;
  player: string;
  selfApplied: boolean;
  spell: number;
  base: number;
  cut: number | null;
}

// The spells an aura tab can filter by: auras of its kind carried or cast by the player (all without one).
export function auraSpellsPresent(auras: Aura[], kind: string, player: string): number[] {
  const out = new Set<number>();
  for (const a of auras) if (a.kind === kind && (!player || a.target === player || a.source === player)) out.add(a.spell_id);
  return [...out];
}

const span = (ws: [number, number][]) => ws.reduce((s, w) => s + (w[1] - w[0]), 0);

export function auraRows(auras: Aura[], o: AuraOptions): AuraRow[] {
  const base = Math.max(1e-9, o.base);
  const bars = (ws: [number, number][]) =>
    ws.map((w): [number, number] => [Math.min(100, Math.max(0, (w[0] / base) * 100)), Math.min(100, Math.max(0.6, ((w[1] - w[0]) / base) * 100))]);
  const kept: Aura[] = [];
  for (const a of auras) {
    if (a.kind !== o.kind) continue;
    if (o.player && a.target !== o.player) continue;
    if (o.selfApplied && !a.self_applied) continue;
    if (o.spell && a.spell_id !== o.spell) continue;
    const cut = cutAura(a, o.cut);
    if (cut) kept.push(cut);
  }
  const uptimeOf = (ws: [number, number][]) => Math.min(100, Math.round((span(ws) / base) * 100));
  if (o.spell) {
    return kept.map((a, i) => {
      const merged = mergeWindows(a.windows);
      return { key: `${a.target}|${i}`, spellId: a.spell_id, label: a.target, count: a.count, uptime: uptimeOf(merged), carriers: [a.target], sources: a.source ? [a.source] : [], source: a.source ?? '', bars: bars(merged) };
    }).sort((x, y) => y.uptime - x.uptime || y.count - x.count);
  }
  const bySpell = new Map<number, Aura[]>();
  for (const a of kept) {
    let list = bySpell.get(a.spell_id);
    if (!list) bySpell.set(a.spell_id, (list = []));
    list.push(a);
  }
  const out: AuraRow[] = [];
  for (const [spellId, list] of bySpell) {
    const merged = mergeWindows(list.flatMap((a) => a.windows));
    const sources = [...new Set(list.map((a) => a.source).filter((s): s is string => !!s))];
    out.push({
      key: String(spellId),
      spellId,
      label: String(spellId),
      count: list.reduce((s, a) => s + a.count, 0),
      uptime: uptimeOf(merged),
      carriers: list.map((a) => a.target),
      sources,
      source: sources.length === 1 ? sources[0] : '',
      bars: bars(merged),
    });
  }
  return out.sort((x, y) => y.uptime - x.uptime || y.count - x.count);
}
