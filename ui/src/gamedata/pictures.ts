// The embedded pictures: one icon per specialisation and one portrait per
// boss encounter of the replay views, drawn as small SVGs in the class
// colours (no network, no icon cache).
import { CLASS_COLORS } from '../lib/colors';
import bossNames from './builtin/bosses.json';

// Specialisation id -> class key and a short mark.
const SPECS: Record<number, [string, string]> = {
  62: ['mage', 'Ar'], 63: ['mage', 'Fi'], 64: ['mage', 'Fr'],
  65: ['paladin', 'Ho'], 66: ['paladin', 'Pr'], 70: ['paladin', 'Re'],
  71: ['warrior', 'Ar'], 72: ['warrior', 'Fu'], 73: ['warrior', 'Pr'],
  102: ['druid', 'Ba'], 103: ['druid', 'Fe'], 104: ['druid', 'Gu'], 105: ['druid', 'Re'],
  250: ['dk', 'Bl'], 251: ['dk', 'Fr'], 252: ['dk', 'Un'],
  253: ['hunter', 'BM'], 254: ['hunter', 'MM'], 255: ['hunter', 'Su'],
  256: ['priest', 'Di'], 257: ['priest', 'Ho'], 258: ['priest', 'Sh'],
  259: ['rogue', 'As'], 260: ['rogue', 'Ou'], 261: ['rogue', 'Su'],
  262: ['shaman', 'El'], 263: ['shaman', 'En'], 264: ['shaman', 'Re'],
  265: ['warlock', 'Af'], 266: ['warlock', 'De'], 267: ['warlock', 'Ds'],
  268: ['monk', 'Br'], 269: ['monk', 'Ww'], 270: ['monk', 'Mw'],
  577: ['dh', 'Ha'], 581: ['dh', 'Ve'],
  1444: ['shaman', '·'], 1446: ['warrior', '·'], 1447: ['druid', '·'], 1448: ['hunter', '·'],
  1449: ['mage', '·'], 1450: ['monk', '·'], 1451: ['paladin', '·'], 1452: ['priest', '·'],
  1453: ['rogue', '·'], 1454: ['warlock', '·'], 1455: ['dk', '·'], 1456: ['dh', '·'],
  1465: ['evoker', '·'], 1467: ['evoker', 'Dv'], 1468: ['evoker', 'Pv'], 1473: ['evoker', 'Au'],
  1478: ['', '·'], 1480: ['dh', 'Dr'],
};

const BOSS_IDS = [3182, 3183, 3379, 3420, 3421, 3429, 3445, 3455, 3470, 3492, 3497, 3513];

const dataUrl = (svg: string): string => `data:image/svg+xml,${encodeURIComponent(svg)}`;
const specCache = new Map<number, string>();
const bossCache = new Map<number, string>();

// The specialisation's picture, or empty for an id without one.
export function specIcon(specId: number): string {
  const spec = SPECS[specId];
  if (!spec) return '';
  let url = specCache.get(specId);
  if (!url) {
    const color = CLASS_COLORS[spec[0]] ?? '#9aa3b2';
    url = dataUrl(
      `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">` +
        `<rect x="2" y="2" width="60" height="60" rx="12" fill="#121617" stroke="${color}" stroke-width="4"/>` +
        `<text x="32" y="41" text-anchor="middle" font-family="sans-serif" font-size="24" font-weight="700" fill="${color}">${spec[1]}</text>` +
        `</svg>`,
    );
    specCache.set(specId, url);
  }
  return url;
}

function portrait(encounterId: number): string {
  let url = bossCache.get(encounterId);
  if (!url) {
    const hue = (encounterId * 47) % 360;
    url = dataUrl(
      `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">` +
        `<circle cx="32" cy="32" r="30" fill="hsl(${hue},35%,18%)" stroke="hsl(${hue},55%,55%)" stroke-width="3"/>` +
        `<path d="M20 30a12 12 0 0 1 24 0v6l-4 4v6h-16v-6l-4-4z" fill="hsl(${hue},40%,70%)"/>` +
        `<circle cx="27" cy="32" r="3" fill="#0B0E10"/><circle cx="37" cy="32" r="3" fill="#0B0E10"/>` +
        `</svg>`,
    );
    bossCache.set(encounterId, url);
  }
  return url;
}

// Names compared by their part before the first "-", with typographic
// apostrophes and backticks read as "'", case ignored.
function nameKey(name: string): string {
  return name.split('-')[0].replace(/[\u2019\u2018`]/g, "'").trim().toLowerCase();
}

// The encounter's portrait when the unit is one of its bosses, else empty.
export function bossPortrait(
  encounterId: number,
  unitName: string,
  names: Readonly<Record<string, readonly string[]>> = bossNames,
): string {
  if (!BOSS_IDS.includes(Number(encounterId))) return '';
  const list = names[String(encounterId)] ?? [];
  const wanted = nameKey(unitName ?? '');
  return wanted && list.some((n) => nameKey(n) === wanted) ? portrait(Number(encounterId)) : '';
}
