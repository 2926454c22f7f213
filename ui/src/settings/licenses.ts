// The licence data shown by the licences dialog and its search.

export interface LicenseComponent {
  name: string;
  version: string;
  license: string;
  short: string;
  repo?: string;
  notice?: number;
  copyrights?: string[];
}
export interface LicenseGroup {
  id: string;
  title: string;
  components: LicenseComponent[];
}
export interface LicenseData {
  ffmpeg: Record<string, string>;
  groups: LicenseGroup[];
  notices: { id: number; license: string; text: string }[];
  fullTexts: { id: string; text: string }[];
}

// Groups with the components whose name, licence or short id holds the
// trimmed, lower-cased filter; empty groups left out.
export function filterGroups(groups: LicenseGroup[], filter: string): LicenseGroup[] {
  const f = filter.trim().toLowerCase();
  return groups
    .map((g) => ({
      ...g,
      components: f
        ? g.components.filter((c) => [c.name, c.license, c.short].some((v) => (v ?? '').toLowerCase().includes(f)))
        : g.components,
    }))
    .filter((g) => g.components.length > 0);
}
export const componentKey = (g: LicenseGroup, c: LicenseComponent) => `${g.id}:${c.name}@${c.version}`;
