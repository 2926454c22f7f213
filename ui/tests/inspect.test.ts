import { describe, expect, it } from 'vitest';
import { averageItemLevel, hybridStats, itemInfo, itemStats } from '../src/lib/inspect/gear';
import { characterRenderUrl, profileLinks, realmSlug } from '../src/lib/inspect/links';
import { buffsAtPull, diminish, effectsOf, primaryStat, ratingTotal } from '../src/lib/inspect/stats';
import { readTalentTree, talentBoard, talentImportString } from '../src/lib/inspect/talents';
import type { Aura } from '../src/lib/analysis/auras';
import { rosterGroups } from '../src/lib/library/roster';

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
// The bits of an import string, least significant first per character.
const bitsOf = (s: string) => [...s].flatMap((c) => [0, 1, 2, 3, 4, 5].map((k) => (ALPHABET.indexOf(c) >> k) & 1));
const read = (bits: number[], at: number, width: number) => bits.slice(at, at + width).reduce((v, b, k) => v + b * 2 ** k, 0);

describe('profile links and realm slugs', () => {
  it.each([
    ["Azjol'Nerub", 'azjolnerub'],
    ['Argent Dawn', 'argent-dawn'],
    ['Aggra (Português)', 'aggra-portugues'],
    ["Les Clairvoyants-EU", 'les-clairvoyants'],
    ['Kel’Thuzad', 'kelthuzad'],
    ['Eredar-us', 'eredar'],
    ['Blackrock', 'blackrock'],
  ])('%s → %s', (realm, slug) => expect(realmSlug(realm)).toBe(slug));

  it('builds the three profile addresses with the region and an encoded name', () => {
    const links = profileLinks('Zoë', "Azjol'Nerub-EU", 'us');
    expect(links.map((l) => l.url)).toEqual([
      'https://raider.io/characters/us/azjolnerub/Zo%C3%AB',
      'https://worldofwarcraft.blizzard.com/en-us/character/us/azjolnerub/Zo%C3%AB',
      'https://www.warcraftlogs.com/character/us/azjolnerub/Zo%C3%AB',
    ]);
    expect(profileLinks('Bo', 'Antonidas')[1].url).toBe('https://worldofwarcraft.blizzard.com/en-gb/character/eu/antonidas/Bo');
    expect(profileLinks('Bo', 'Azshara', 'kr')[1].url).toContain('/ko-kr/');
    expect(profileLinks('Bo', null)).toEqual([]);
  });

  it('names the render after the realm with other characters as single hyphens', () => {
    expect(characterRenderUrl('Maelikit', "Earthen Ring's (Old)", 'eu', 'https://svc.test/')).toBe(
      'https://svc.test/renders/eu/earthen-rings-old/maelikit.webp',
    );
    expect(characterRenderUrl('Bo', undefined)).toBe('');
  });
});

describe('average item level', () => {
  it.each([
    ['a main hand without off hand counts twice', [{ slot: 1, item_id: 1, ilvl: 600 }, { slot: 16, item_id: 2, ilvl: 620 }], 613],
    ['shirt, ranged and tabard do not count', [{ slot: 1, item_id: 1, ilvl: 600 }, { slot: 4, item_id: 3, ilvl: 1 }, { slot: 19, item_id: 4, ilvl: 900 }, { slot: 18, item_id: 5, ilvl: 900 }], 600],
    ['an off hand is counted once with its main hand', [{ slot: 16, item_id: 1, ilvl: 600 }, { slot: 17, item_id: 2, ilvl: 603 }], 602],
    ['no counted gear falls back to the stored level', [{ slot: 4, item_id: 3, ilvl: 1 }], 77],
  ])('%s', (_n, gear, want) => expect(averageItemLevel(gear, 77)).toBe(want));
});

describe('item stats from the game data', () => {
  const table = {
    items: {
      10: { inv: 1, q: 4, stats: [[71, 5000], [3, 5000], [7, 7000], [32, 3000], [24, 2000]] },
      11: { inv: 2, q: 3, stats: [[36, 5000], [7, 10000]], converted: true, set: 5, bop: true },
    },
    bonuses: { 900: { q: 5, stats: [[49, 1000]], crafted: [40, 32] } },
    budget: { 600: [100, 200, 300, 400] },
    stamina: { 600: [2, 3, 4, 5] },
    rating: { 600: [0.5, 0.6, 0.7, 0.8] },
  };
  it('adds bonus stats, reads crafted stats, drops plain primaries beside a hybrid and applies the multipliers', () => {
    // inventory type 1: budget column 0 (100), multiplier column 0.
    expect(itemStats(table, { slot: 1, item_id: 10, ilvl: 600, bonus_ids: [900] })).toEqual([
      [71, 50],
      [7, 140],
      [32, 15],
      [40, 10],
      [49, 5],
    ]);
  });
  it('drops the rating stats of a converted item and uses the columns of its inventory type', () => {
    // inventory type 2: budget column 2 (300), multiplier column 3.
    expect(itemStats(table, { slot: 2, item_id: 11, ilvl: 600 })).toEqual([[7, 1500]]);
    expect(itemInfo(table, 11)).toMatchObject({ quality: 3, set: 5, bop: true, converted: true });
    expect(itemInfo(table, 10, [900])?.quality).toBe(5);
    expect(itemStats(table, { slot: 3, item_id: 99, ilvl: 600 })).toEqual([]);
  });
  it('reads a hybrid primary as the player\'s own primary when it is among them', () => {
    expect(hybridStats(72, 4)).toEqual([4]);
    expect(hybridStats(72, 5)).toEqual([3, 4]);
    expect(hybridStats(32, 5)).toEqual([32]);
  });
});

describe('stats at the pull', () => {
  it.each([
    ['below 30 %', 20 * 46, 20, 0, 460],
    ['35 % raw crit loses a tenth of the part above 30', 35 * 46, 34.5, 0.1, 230],
    ['exactly 40 % lies in the second band', 40 * 46, 39, 0.2, 460],
    ['past 200 % nothing more counts', 250 * 46, 30 + 9 + 8 + 7 + 6 + 65, 1, null],
  ])('%s', (_n, rating, effective, penalty, toNext) => {
    const d = diminish(rating, 46);
    expect(d.effective).toBeCloseTo(effective);
    expect(d.penalty).toBe(penalty);
    expect(d.toNext).toBe(toNext);
  });

  it('adds the base and point effects, scales mastery, multiplies haste and adds other percent effects', () => {
    const effects = [
      ...effectsOf([{ stat: 36, kind: 'pct', value: 10 }], 1, 'buff'),
      ...effectsOf([{ stat: 32, kind: 'pct', value: 5 }], 2, 'buff'),
      ...effectsOf([[49, 'points', 2]], 3, 'talent', 2),
    ];
    expect(ratingTotal(36, 44 * 20, effects, 44, null).total).toBeCloseTo(32);
    expect(ratingTotal(32, 46 * 10, effects, 46, null).total).toBeCloseTo(20);
    const mastery = ratingTotal(49, 46 * 10, effects, 46, 1.5);
    expect(mastery.points).toBe(4);
    expect(mastery.total).toBeCloseTo((8 + 10 + 4) * 1.5);
    expect(ratingTotal(49, 0, [], 46, null).scale).toBeNull();
  });

  it('multiplies a stacking buff effect by its stacks', () => {
    expect(effectsOf([{ stat: 4, kind: 'flat', value: 10, stacks: true }], 9, 'buff', 3)[0]).toMatchObject({ value: 30, stacks: 3 });
    expect(effectsOf([{ stat: 4, kind: 'flat', value: 10 }], 9, 'buff', 3)[0]).toMatchObject({ value: 10, stacks: 0 });
  });

  it('takes the buffs present at the pull, own apart from others, one per spell and source', () => {
    const aura = (spell: number, source: string, windows: [number, number][], self = source === 'Me'): Aura => ({
      spell_id: spell, kind: 'BUFF', source, target: 'Me', self_applied: self, uptime: 0, count: 1, windows,
    });
    const auras = [
      aura(1, 'Me', [[0, 300]]),
      aura(2, 'Me', [[0.4, 20]]),
      aura(3, 'Ally', [[0, 15]]),
      aura(3, 'Ally', [[0, 15]]),
      aura(4, 'Me', [[0.6, 20]]),
      aura(5, 'Me', [[0, 0.9]]),
      { ...aura(6, 'Me', [[0, 300]]), kind: 'DEBUFF' },
      { ...aura(7, 'Ally', [[0, 300]]), target: 'Other' },
    ];
    const { own, others } = buffsAtPull(auras, 'Me');
    expect(own.map((b) => [b.aura.spell_id, b.lasting])).toEqual([[1, true], [2, false]]);
    expect(others.map((b) => b.source)).toEqual(['Ally']);
  });

  it('picks the highest primary stat', () => {
    expect(primaryStat({ strength: 10, agility: 300, intellect: 200 })).toBe(3);
    expect(primaryStat({})).toBeNull();
  });
});

describe('talent import string', () => {
  // Four nodes: a plain one with 3 ranks, a one-rank node, a choice node, a granted node.
  const tree = readTalentTree({
    hash: '0102030405060708090a0b0c0d0e0f10',
    nodes: [
      { id: 30, type: 0, entries: [{ id: 301, spellId: 1, maxRanks: 1 }], granted: true },
      { id: 10, type: 0, entries: [{ id: 101, spellId: 1, maxRanks: 3 }] },
      { id: 20, type: 0, entries: [{ id: 201, spellId: 1, maxRanks: 1 }] },
      { id: 25, type: 2, entries: [{ id: 251, spellId: 1, maxRanks: 1 }, { id: 252, spellId: 2, maxRanks: 1 }] },
      { id: 27, type: 0, entries: [{ id: 271, spellId: 1, maxRanks: 2 }] },
    ],
  })!;

  it('writes the header, then per node by id: partial ranks, full ranks, choices, unlearned and granted nodes', () => {
    const s = talentImportString(63, [[10, 101, 2], [20, 201, 1], [25, 252, 1], [0, 271, 1], [0, 271, 1]], tree);
    const bits = bitsOf(s);
    expect(read(bits, 0, 8)).toBe(2);
    expect(read(bits, 8, 16)).toBe(63);
    expect(read(bits, 24, 8)).toBe(1);
    expect(read(bits, 24 + 15 * 8, 8)).toBe(16);
    let at = 24 + 128;
    const take = (w: number) => {
      const v = read(bits, at, w);
      at += w;
      return v;
    };
    // node 10: selected, purchased, partial with rank 2, no choice
    expect([take(1), take(1), take(1), take(6), take(1)]).toEqual([1, 1, 1, 2, 0]);
    // node 20: 1 of 1, no rank written
    expect([take(1), take(1), take(1), take(1)]).toEqual([1, 1, 0, 0]);
    // node 25: the second entry of a choice
    expect([take(1), take(1), take(1), take(1), take(2)]).toEqual([1, 1, 0, 1, 1]);
    // node 27: found by its entry, two ranks added up to the full 2
    expect([take(1), take(1), take(1), take(1)]).toEqual([1, 1, 0, 0]);
    // node 30: granted
    expect([take(1), take(1)]).toEqual([1, 0]);
    expect(bits.length % 6).toBe(0);
    expect(bits.slice(at).every((b) => b === 0)).toBe(true);
  });

  it('writes nothing without a spec, talents or a tree', () => {
    expect(talentImportString(0, [[10, 101, 1]], tree)).toBe('');
    expect(talentImportString(63, [], tree)).toBe('');
    expect(talentImportString(63, [[10, 101, 1]], readTalentTree({ nodes: [] }))).toBe('');
  });

  it('writes 0 for nodes of another hero tree than the one of the first learned hero talent', () => {
    const heroes = readTalentTree({
      nodes: [
        { id: 1, entries: [{ id: 11, spellId: 1 }], hero: 7 },
        { id: 2, entries: [{ id: 21, spellId: 1 }], hero: 8 },
      ],
    })!;
    const bits = bitsOf(talentImportString(1, [[2, 21, 1], [1, 11, 1]], heroes)).slice(152);
    expect(bits.slice(0, 5)).toEqual([0, 1, 1, 0, 0]);
  });
});

describe('talent board', () => {
  const tree = readTalentTree({
    nodes: [
      { id: 1, x: 3000, y: 1500, entries: [{ id: 11, spellId: 5 }], next: [2] },
      { id: 2, x: 3000, y: 2100, entries: [{ id: 21, spellId: 6, passive: true }] },
      { id: 3, x: 9000, y: 1500, type: 1, entries: [{ id: 31, spellId: 7, maxRanks: 1 }, { id: 32, spellId: 8, maxRanks: 2 }] },
      { id: 4, x: 8500, y: 1500, type: 3, entries: [{ id: 41, spellId: 0 }] },
      { id: 5, x: 7000, y: 1000, hero: 9, entries: [{ id: 51, spellId: 9 }] },
      { id: 6, x: 7400, y: 1600, hero: 9, entries: [{ id: 61, spellId: 10 }] },
      { id: 7, x: 7000, y: 1000, hero: 12, entries: [{ id: 71, spellId: 11 }] },
      { id: 8, x: 9500, y: 1900, hidden: true, entries: [{ id: 81, spellId: 12 }] },
    ],
  })!;
  const board = talentBoard(tree, [[1, 11, 1], [2, 21, 1], [3, 32, 2], [5, 51, 1]]);
  const at = (id: number) => board.nodes.find((n) => n.node.id === id)!;

  it('places class, spec and hero nodes and leaves out hidden and selection nodes and other hero trees', () => {
    expect(board.nodes.map((n) => n.node.id)).toEqual([1, 2, 3, 5, 6]);
    expect([at(1).kind, at(1).x, at(1).y]).toEqual(['class', 287, 97]);
    expect(at(3).kind).toBe('spec');
    expect([at(5).kind, at(5).x, at(5).y, at(6).x, at(6).y]).toEqual(['hero', 777, 263, 817, 323]);
    expect(board.hero).toBe(9);
  });

  it('gives shapes and ranks: apex maxima add up, a passive is a circle', () => {
    expect([at(1).shape, at(2).shape, at(3).shape]).toEqual(['square', 'circle', 'apex']);
    expect([at(3).rank, at(3).max]).toEqual([2, 3]);
    expect([board.classPoints, board.specPoints]).toEqual([2, 1]);
  });

  it('draws lit edges shortened at both ends', () => {
    expect(board.edges).toEqual([{ from: [287, 119], to: [287, 133], lit: true }]);
  });
});

describe('roster groups', () => {
  const roster = [
    { name: 'Ann', role: 'healer', faction: 0 },
    { name: 'Bo', role: 'dps', faction: 1 },
    { name: 'Cy', role: 'dps', faction: 0 },
    { name: 'Me', role: 'dps', faction: 1 },
    { name: 'Tan', role: 'tank', faction: 1 },
  ];
  const isMe = (m: { name: string }) => m.name === 'Me';
  const view = (split: { teamSplit: boolean; myTeam: number | null; winnerTeam: number | null }) =>
    rosterGroups(roster, split, isMe).map((g) => [g.label, g.args, g.members.map((m) => m.name), g.won]);

  it('groups a Solo Shuffle (no team split) by role, the own member first', () => {
    expect(view({ teamSplit: false, myTeam: 1, winnerTeam: 1 })).toEqual([
      ['role.tanks', {}, ['Tan'], false],
      ['role.healers', {}, ['Ann'], false],
      ['role.dps', {}, ['Me', 'Bo', 'Cy'], false],
    ]);
  });
  it('groups other arena matches by team with the own team first and the winner marked', () => {
    expect(view({ teamSplit: true, myTeam: 1, winnerTeam: 0 })).toEqual([
      ['pvp.yourTeam', {}, ['Me', 'Bo', 'Tan'], false],
      ['pvp.opponents', {}, ['Ann', 'Cy'], true],
    ]);
  });
  it('numbers the teams when the own team is unknown', () => {
    expect(view({ teamSplit: true, myTeam: null, winnerTeam: null }).map((g) => [g[0], g[1]])).toEqual([
      ['pvp.team', { n: 1 }],
      ['pvp.team', { n: 2 }],
    ]);
  });
});
