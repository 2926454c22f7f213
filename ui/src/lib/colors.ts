// Class and name colours, and a readable ink on top of a class colour.

export const CLASS_COLORS: Record<string, string> = {
  warrior: '#C69B6D',
  paladin: '#F48CBA',
  hunter: '#AAD372',
  rogue: '#FFF468',
  priest: '#F0F0F0',
  dk: '#C41E3A',
  shaman: '#0070DD',
  mage: '#3FC7EB',
  warlock: '#8788EE',
  monk: '#00FF98',
  druid: '#FF7C0A',
  dh: '#A330C9',
  evoker: '#33937F',
};

export const NAME_COLORS = ['#C9A66B', '#8FA3B8', '#A3B16B', '#B48EAD', '#7FA99B', '#C08A6A', '#B7A58A'];
export const TANK_SPECS = [66, 73, 104, 250, 268, 581];
export const HEALER_SPECS = [65, 105, 256, 257, 264, 270, 1468];

const SURFACE = '#0B0E10';

export function classColor(key: string | null | undefined): string {
  return (key && CLASS_COLORS[key]) || '#ffffff';
}

function rgb(hex: string): [number, number, number] {
  const h = hex.replace('#', '');
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number];
}

function luminance([r, g, b]: [number, number, number]): number {
  const ch = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
}

const contrast = (a: number, b: number) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
const inkCache = new Map<string, string>();

// "#0B0E10" or "#FFFFFF", whichever reads better on the colour blended over the surface.
export function inkOn(color: string): string {
  const cached = inkCache.get(color);
  if (cached) return cached;
  const c = rgb(color);
  const s = rgb(SURFACE);
  const blended = c.map((v, i) => 0.86 * v + 0.14 * s[i]) as [number, number, number];
  const lb = luminance(blended);
  const ink = contrast(lb, luminance(s)) >= contrast(lb, 1) ? SURFACE : '#FFFFFF';
  inkCache.set(color, ink);
  return ink;
}

export function nameColor(name: string): string {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) >>> 0;
  return NAME_COLORS[h % NAME_COLORS.length];
}
