// Addresses about one character: its profile pages on the public sites the
// member menu links to, and its rendered picture on the service host.
import { SERVICE_BASE } from '../service';

const REGION_SUFFIX = /-(us|eu|kr|tw|cn)$/;

// The realm as the profile sites spell it: lower case, accents and
// apostrophes gone, blanks as "-", nothing but a–z, 0–9 and "-", and no
// trailing region suffix.
export function realmSlug(realm: string): string {
  return realm
    .toLowerCase()
    .normalize('NFKD')
    .replace(/\p{M}/gu, '')
    .replace(/['’`]/g, '')
    .replace(/\s+/g, '-')
    .replace(/[^a-z0-9-]/g, '')
    .replace(REGION_SUFFIX, '');
}

// The realm as the picture service spells it: lower case, apostrophes gone,
// every other run of characters that are no letters or digits one "-",
// trimmed of "-".
export function renderRealmSlug(realm: string): string {
  return realm
    .toLowerCase()
    .replace(/['’`]/g, '')
    .replace(/[^\p{L}\p{N}]+/gu, '-')
    .replace(/^-+|-+$/g, '');
}

const ARMORY_LOCALES: Record<string, string> = { us: 'en-us', kr: 'ko-kr', tw: 'zh-tw' };

export interface ProfileLink {
  id: 'raiderio' | 'armory' | 'warcraftlogs';
  label: string;
  url: string;
}

// The three profile pages of a character with a realm, for the region
// (default "eu"); none without a realm.
export function profileLinks(name: string, realm: string | null | undefined, region = 'eu'): ProfileLink[] {
  if (!realm) return [];
  const r = (region || 'eu').toLowerCase();
  const slug = realmSlug(realm);
  const who = encodeURIComponent(name);
  return [
    { id: 'raiderio', label: 'Raider.io', url: `https://raider.io/characters/${r}/${slug}/${who}` },
    {
      id: 'armory',
      label: 'Armory',
      url: `https://worldofwarcraft.blizzard.com/${ARMORY_LOCALES[r] ?? 'en-gb'}/character/${r}/${slug}/${who}`,
    },
    { id: 'warcraftlogs', label: 'WarcraftLogs', url: `https://www.warcraftlogs.com/character/${r}/${slug}/${who}` },
  ];
}

// The character's rendered picture on the service host; empty without a realm.
export function characterRenderUrl(name: string, realm: string | null | undefined, region = 'eu', base = SERVICE_BASE): string {
  if (!realm || !name) return '';
  const root = base.replace(/\/+$/, '');
  return `${root}/renders/${(region || 'eu').toLowerCase()}/${renderRealmSlug(realm)}/${encodeURIComponent(name.toLowerCase())}.webp`;
}
