// A specialisation's talent tree from the game data, the talent import
// string of a player's learned talents, and the board the tree view draws.
// Talents as the roster stores them: [node id, entry id, rank]; a node id of
// 0 (older logs) is found through its entry.

export interface TreeEntry {
  id: number;
  spell: number;
  max: number;
  passive: boolean;
  name: string;
}
export interface TreeNode {
  id: number;
  x: number;
  y: number;
  type: number;
  hidden: boolean;
  granted: boolean;
  hero: number | null;
  entries: TreeEntry[];
  next: number[];
}
export interface TalentTreeData {
  hash: number[];
  nodes: TreeNode[];
  heroNames: Record<string, string>;
}

const num = (v: unknown, fallback = 0): number => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : fallback);
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' ? (v as Record<string, unknown>) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : v && typeof v === 'object' ? Object.values(v) : []);

// The 16 bytes of the tree hash: a list of numbers or a hex text.
function hashBytes(v: unknown): number[] {
  if (typeof v === 'string' && /^[0-9a-f]*$/i.test(v)) {
    const out: number[] = [];
    for (let i = 0; i + 1 < v.length && out.length < 16; i += 2) out.push(parseInt(v.slice(i, i + 2), 16));
    return out;
  }
  return Array.isArray(v) ? v.slice(0, 16).map((b) => num(b) & 0xff) : [];
}

function readEntry(raw: unknown): TreeEntry | null {
  const e = obj(raw);
  const id = num(e.id, NaN);
  if (!Number.isFinite(id)) return null;
  const spellRaw = e.spell_id ?? e.spellId ?? e.spell;
  const spell = typeof spellRaw === 'object' && spellRaw !== null ? num(obj(spellRaw).id) : num(spellRaw);
  return {
    id,
    spell,
    max: Math.max(1, num(e.max_ranks ?? e.maxRanks ?? e.max, 1)),
    passive: e.passive === true || e.type === 'passive',
    name: typeof e.name === 'string' ? e.name : '',
  };
}

// The game data's tree of a specialisation, or null when it has no nodes.
export function readTalentTree(raw: unknown): TalentTreeData | null {
  if (!raw) return null;
  const t = obj(raw);
  const nodes: TreeNode[] = [];
  for (const item of Array.isArray(raw) ? raw : list(t.nodes)) {
    const n = obj(item);
    const id = num(n.id, NaN);
    if (!Number.isFinite(id)) continue;
    const hero = n.hero ?? n.heroTree ?? n.sub_tree ?? n.subTreeId;
    nodes.push({
      id,
      x: num(n.x ?? n.posX),
      y: num(n.y ?? n.posY),
      type: num(n.type),
      hidden: n.hidden === true,
      granted: n.granted === true || n.freeNode === true,
      hero: hero === undefined || hero === null || hero === 0 || hero === '' ? null : num(hero),
      entries: list(n.entries).map(readEntry).filter((e): e is TreeEntry => e !== null),
      next: list(n.next ?? n.unlocks).map((v) => num(v)),
    });
  }
  if (!nodes.length) return null;
  nodes.sort((a, b) => a.id - b.id);
  const heroNames: Record<string, string> = {};
  for (const [id, name] of Object.entries(obj(t.heroTrees ?? t.hero_trees))) {
    const text = typeof name === 'string' ? name : obj(name).name;
    if (typeof text === 'string') heroNames[id] = text;
  }
  return { hash: hashBytes(t.hash), nodes, heroNames };
}

export type Talent = [number, number, number];

// The learned talents by node: the entry (the last one named) and the ranks added up.
export function learnedByNode(tree: TalentTreeData, talents: unknown): Map<number, { entry: number; rank: number }> {
  const nodeOfEntry = new Map<number, number>();
  for (const n of tree.nodes) for (const e of n.entries) nodeOfEntry.set(e.id, n.id);
  const out = new Map<number, { entry: number; rank: number }>();
  for (const t of Array.isArray(talents) ? talents : []) {
    if (!Array.isArray(t) || t.length < 3) continue;
    const entry = num(t[1]);
    const rank = num(t[2]);
    const node = num(t[0]) || nodeOfEntry.get(entry) || 0;
    if (!node || !(rank > 0)) continue;
    const had = out.get(node);
    out.set(node, { entry, rank: (had?.rank ?? 0) + rank });
  }
  return out;
}

const isApex = (n: TreeNode) => n.type === 1 && n.entries.length > 1;
const isChoice = (n: TreeNode) => n.entries.length > 1 && n.type !== 1;

// The highest rank of a node: all entries together for an apex node, else the chosen entry's.
export function nodeMax(n: TreeNode, entry?: number): number {
  if (isApex(n)) return n.entries.reduce((s, e) => s + e.max, 0);
  return n.entries.find((e) => e.id === entry)?.max ?? n.entries[0]?.max ?? 1;
}

// The hero tree of the first learned talent that belongs to one.
export function chosenHeroTree(tree: TalentTreeData, talents: unknown): number | null {
  const byId = new Map(tree.nodes.map((n) => [n.id, n]));
  const nodeOfEntry = new Map<number, number>();
  for (const n of tree.nodes) for (const e of n.entries) nodeOfEntry.set(e.id, n.id);
  for (const t of Array.isArray(talents) ? talents : []) {
    if (!Array.isArray(t) || !(num(t[2]) > 0)) continue;
    const node = byId.get(num(t[0]) || nodeOfEntry.get(num(t[1])) || 0);
    if (node?.hero !== null && node?.hero !== undefined) return node.hero;
  }
  return null;
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

// The game's talent import string; empty without a spec id, talents or a tree.
export function talentImportString(specId: number | null | undefined, talents: unknown, tree: TalentTreeData | null): string {
  if (!specId || !tree?.nodes.length || !Array.isArray(talents) || !talents.length) return '';
  const bits: number[] = [];
  const put = (value: number, width: number) => {
    for (let i = 0; i < width; i++) bits.push(Math.floor(value / 2 ** i) % 2);
  };
  put(2, 8);
  put(specId, 16);
  for (let i = 0; i < 16; i++) put(tree.hash[i] ?? 0, 8);
  const learned = learnedByNode(tree, talents);
  const hero = chosenHeroTree(tree, talents);
  for (const node of tree.nodes) {
    if (node.granted) {
      put(1, 1);
      put(0, 1);
      continue;
    }
    const got = learned.get(node.id);
    if ((node.hero !== null && node.hero !== hero) || !got) {
      put(0, 1);
      continue;
    }
    put(1, 1);
    put(1, 1);
    const max = nodeMax(node, got.entry);
    if (max > 1 && got.rank < max) {
      put(1, 1);
      put(got.rank, 6);
    } else {
      put(0, 1);
    }
    if (isChoice(node)) {
      put(1, 1);
      put(Math.max(0, node.entries.findIndex((e) => e.id === got.entry)), 2);
    } else {
      put(0, 1);
    }
  }
  while (bits.length % 6) bits.push(0);
  let out = '';
  for (let i = 0; i < bits.length; i += 6) {
    let v = 0;
    for (let k = 0; k < 6; k++) v += bits[i + k] << k;
    out += ALPHABET[v];
  }
  return out;
}

// ---- the board of the tree view ------------------------------------------------

export const BOARD = { width: 1612, height: 774 };
export type NodeShape = 'apex' | 'choice' | 'circle' | 'square';
export type NodeKind = 'class' | 'spec' | 'hero';
export interface BoardNode {
  node: TreeNode;
  kind: NodeKind;
  x: number;
  y: number;
  shape: NodeShape;
  learned: boolean;
  rank: number;
  max: number;
  // The entry shown: the chosen one, or every entry of an unlearned choice node.
  shown: TreeEntry[];
}
export interface BoardEdge {
  from: [number, number];
  to: [number, number];
  lit: boolean;
}
export interface Board {
  nodes: BoardNode[];
  edges: BoardEdge[];
  classPoints: number;
  specPoints: number;
  hero: number | null;
}

const visible = (n: TreeNode) => !n.hidden && n.type !== 3 && n.entries.some((e) => e.spell > 0);

function shapeOf(n: TreeNode): NodeShape {
  if (isApex(n)) return 'apex';
  if (n.entries.length > 1) return 'choice';
  return n.entries[0]?.passive ? 'circle' : 'square';
}

// A segment from a to b with `start` and `end` pixels cut off its ends.
function shorten(a: [number, number], b: [number, number], start: number, end: number): [[number, number], [number, number]] | null {
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const len = Math.hypot(dx, dy);
  if (len <= start + end) return null;
  const ux = dx / len;
  const uy = dy / len;
  return [
    [a[0] + ux * start, a[1] + uy * start],
    [b[0] - ux * end, b[1] - uy * end],
  ];
}

// Where every visible node of the tree sits on the board, with its edges and
// the points spent in the class and the spec tree.
export function talentBoard(tree: TalentTreeData, talents: unknown): Board {
  const learned = learnedByNode(tree, talents);
  const split = tree.nodes.find((n) => n.type === 3 && !n.hidden)?.x ?? 8000;
  // The hero tree with the most learned nodes.
  const heroCounts = new Map<number, number>();
  for (const n of tree.nodes) {
    if (n.hero === null) continue;
    heroCounts.set(n.hero, (heroCounts.get(n.hero) ?? 0) + (learned.has(n.id) ? 1 : 0));
  }
  let hero: number | null = null;
  for (const [id, count] of heroCounts) if (hero === null || count > (heroCounts.get(hero) ?? 0)) hero = id;
  const heroNodes = tree.nodes.filter((n) => n.hero !== null && n.hero === hero && visible(n));
  const xs = heroNodes.map((n) => n.x);
  const mid = xs.length ? (Math.min(...xs) + Math.max(...xs)) / 2 : 0;
  const top = heroNodes.length ? Math.min(...heroNodes.map((n) => n.y)) : 0;

  const nodes: BoardNode[] = [];
  let classPoints = 0;
  let specPoints = 0;
  for (const n of tree.nodes) {
    if (!visible(n) || (n.hero !== null && n.hero !== hero)) continue;
    const got = learned.get(n.id);
    const kind: NodeKind = n.hero !== null ? 'hero' : n.x < split ? 'class' : 'spec';
    const [x, y] = kind === 'hero' ? [797 + (n.x - mid) / 10, 263 + (n.y - top) / 10] : [n.x / 10 - 13, n.y / 10 - 53];
    const rank = got?.rank ?? 0;
    const chosen = n.entries.find((e) => e.id === got?.entry);
    const shape = shapeOf(n);
    nodes.push({
      node: n,
      kind,
      x,
      y,
      shape,
      learned: rank > 0,
      rank,
      max: nodeMax(n, got?.entry),
      shown: shape === 'choice' ? (chosen ? [chosen] : n.entries.slice(0, 2)) : n.entries.slice(0, 1),
    });
    if (rank > 0 && kind !== 'hero') {
      const points = shape === 'choice' || shape === 'apex' ? 1 : rank;
      if (kind === 'class') classPoints += points;
      else specPoints += points;
    }
  }
  const at = new Map(nodes.map((b) => [b.node.id, b]));
  const edges: BoardEdge[] = [];
  for (const a of nodes) {
    for (const id of a.node.next) {
      const b = at.get(id);
      if (!b || a.kind !== b.kind) continue;
      const seg = shorten([a.x, a.y], [b.x, b.y], 22, 24);
      if (seg) edges.push({ from: seg[0], to: seg[1], lit: a.learned && b.learned });
    }
  }
  return { nodes, edges, classPoints, specPoints, hero };
}
