// The "Analysis" tab over several pulls: potions and healthstones, own
// defensives and help handed to others, counted per player and pull, and
// the blocks the result view draws from them.
import type { ViewBlock } from './views';
import type { Window } from './meters';
import { rotationalSpells, useLabel, type DefensiveUse, type DefTexts, type ExternalGift } from './defensives';

export type MultiCategory = 'heal' | 'def' | 'ext';
export interface MultiPull {
  id: string;
  number: number;
  offset: number;
  dur: number;
}
export interface PullUses {
  uses: DefensiveUse[];
  gifts: ExternalGift[];
}
export interface MultiEntry {
  pull: number;
  player: string;
  label: string;
  // fight seconds in the pull
  t: number;
}

const isPotion = (u: DefensiveUse) => u.category === 'potion';

// The entries of one category over the loaded pulls: times after the pull's
// death cut or outside the combined window do not count.
export function multiEntries(
  pulls: MultiPull[],
  loaded: Record<string, PullUses | undefined>,
  category: MultiCategory,
  cutoffs: Record<string, number | null | undefined>,
  window: Window | null,
  who: string | null,
  tx: DefTexts,
): MultiEntry[] {
  const out: MultiEntry[] = [];
  pulls.forEach((p, index) => {
    const data = loaded[p.id];
    if (!data) return;
    const cut = cutoffs[p.id] ?? null;
    const counts = (t: number) => (cut === null || t <= cut) && (!window || (p.offset + t >= window[0] && p.offset + t <= window[1]));
    const add = (player: string, label: string, t: number) => {
      if (counts(t)) out.push({ pull: index, player, label, t });
    };
    if (category === 'ext') {
      for (const g of data.gifts) if (g.source) add(g.source, `${tx.spellName(g.spell_id)} → ${g.target}`, g.at);
      for (const u of data.uses) if (u.caster) add(u.caster, `${useLabel(u, tx)} → ${u.player}`, u.ms / 1000);
    } else {
      const minutes = Math.max(1, (cut ?? p.dur) / 60);
      const mine = data.uses.filter((u) => (category === 'heal' ? isPotion(u) : !isPotion(u)));
      const byPlayer = new Map<string, DefensiveUse[]>();
      for (const u of mine) byPlayer.set(u.player, [...(byPlayer.get(u.player) ?? []), u]);
      for (const [player, list] of byPlayer) {
        const rotational = category === 'def' ? rotationalSpells(list.filter((u) => !u.caster), minutes) : new Set<number>();
        for (const u of list) {
          if (!u.caster && rotational.has(u.spell_id)) continue;
          add(player, u.caster ? `${useLabel(u, tx)} ${tx.fromWho(u.caster)}` : useLabel(u, tx), u.ms / 1000);
        }
      }
    }
  });
  return who ? out.filter((e) => e.player === who) : out;
}

export const entryLabels = (entries: MultiEntry[]): string[] => [...new Set(entries.map((e) => e.label))].sort((a, b) => a.localeCompare(b));

export interface MultiTexts {
  usedBy: string;
  uses: string;
  pulls: string;
  perPlayer: string;
  player: string;
  total: string;
  inPulls: string;
  perPull: string;
  what: string;
  matrix: string;
}
export interface MultiRow {
  player: string;
  total: number;
  pulls: number;
  perPull: number;
  what: string;
  counts: number[];
  first: (MultiEntry | null)[];
}

// Per player (each listed one from zero): totals, pulls with an entry, the
// labels by count and the entries per pull with the earliest of each.
export function multiRows(entries: MultiEntry[], players: string[], pullCount: number): MultiRow[] {
  const names = new Set(players);
  for (const e of entries) names.add(e.player);
  const rows: MultiRow[] = [];
  for (const player of names) {
    const mine = entries.filter((e) => e.player === player);
    const counts = new Array<number>(pullCount).fill(0);
    const first = new Array<MultiEntry | null>(pullCount).fill(null);
    const labels = new Map<string, number>();
    for (const e of mine) {
      counts[e.pull] += 1;
      if (!first[e.pull] || e.t < first[e.pull]!.t) first[e.pull] = e;
      labels.set(e.label, (labels.get(e.label) ?? 0) + 1);
    }
    const what = [...labels]
      .sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]))
      .map(([label, n]) => `${label} ${n}×`)
      .join(' · ');
    rows.push({ player, total: mine.length, pulls: counts.filter((n) => n > 0).length, perPull: pullCount ? mine.length / pullCount : 0, what, counts, first });
  }
  return rows.sort((a, b) => b.total - a.total || a.player.localeCompare(b.player));
}

// The blocks of the result: the three figures, the table per player and the
// player × pull matrix whose cells jump to the earliest entry.
export function multiBlocks(rows: MultiRow[], entries: MultiEntry[], pulls: MultiPull[], tx: MultiTexts): ViewBlock[] {
  const used = rows.filter((r) => r.total > 0).length;
  const cols = pulls.map((p, i) => ({ key: `p${i}`, label: `#${p.number}` }));
  return [
    {
      type: 'stats',
      items: [
        { label: tx.usedBy, value: `${used} / ${rows.length}` },
        { label: tx.uses, value: entries.length },
        { label: tx.pulls, value: pulls.length },
      ],
    },
    {
      type: 'table',
      title: tx.perPlayer,
      columns: [
        { key: 'player', label: tx.player, kind: 'player' },
        { key: 'total', label: tx.total, kind: 'number' },
        { key: 'inPulls', label: tx.inPulls, kind: 'text' },
        { key: 'perPull', label: tx.perPull, kind: 'number' },
        { key: 'what', label: tx.what, kind: 'text' },
      ],
      rows: rows.map((r) => ({ player: r.player, total: r.total, inPulls: `${r.pulls} / ${pulls.length}`, perPull: r.perPull, what: r.what })),
      sort: { key: 'total', desc: true },
    },
    {
      type: 'matrix',
      title: tx.matrix,
      rowKind: 'player',
      rows: rows.map((r) => r.player),
      columns: cols,
      cells: rows.flatMap((r) =>
        r.counts.map((n, i) => {
          const e = r.first[i];
          return { row: r.player, col: `p${i}`, text: String(n), tone: n > 0 ? 'good' : 'info', ...(e ? { jump: { id: pulls[i].id, t: e.t } } : {}) };
        }),
      ),
    },
  ];
}
