// Decisions of the updater, announcements and changelog kept free of the view:
// version order, release notes for display and the text of a failed install.

// Part by part after splitting at "."; a part that is not a number counts as
// 0, a missing part as 0.
export function compareVersions(a: string, b: string): number {
  const pa = a.split('.');
  const pb = b.split('.');
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = Number.parseInt(pa[i] ?? '0', 10);
    const y = Number.parseInt(pb[i] ?? '0', 10);
    const nx = Number.isNaN(x) || !/^\d+$/.test(pa[i] ?? '0') ? 0 : x;
    const ny = Number.isNaN(y) || !/^\d+$/.test(pb[i] ?? '0') ? 0 : y;
    if (nx !== ny) return nx < ny ? -1 : 1;
  }
  return 0;
}

// The notes of a release in the interface language; empty for no notes or a
// bare "DuskLanterns v1.2.3".
export function releaseNotesFor(notes: string | null | undefined, lang: string): string {
  const text = (notes ?? '').trim();
  if (!text || /^DuskLanterns v?\d+(\.\d+)*$/.test(text)) return '';
  const sections: { lang: string; lines: string[] }[] = [];
  for (const line of text.split(/\r?\n/)) {
    const marker = line.trim().toLowerCase();
    if (marker === 'de:' || marker === 'en:') sections.push({ lang: marker.slice(0, 2), lines: [] });
    else if (sections.length) sections[sections.length - 1].lines.push(line);
  }
  if (!sections.length) return text;
  const pick =
    sections.find((s) => s.lang === lang) ?? sections.find((s) => s.lang === 'en') ?? sections[0];
  return pick.lines.join('\n').trim();
}

// The message key of why this copy cannot install updates (the check's
// install_blocked); null when it can or the reason is unknown.
export function installBlockedKey(code: unknown): string | null {
  if (code === 'not_installed_layout') return 'update.blockedNotInstalled';
  if (code === 'no_public_key') return 'update.blockedNoKey';
  return null;
}

// A failed install as the rail and the settings page show it: a message key
// for the known refusals, else the failure's own text.
export function installFailure(e: unknown): { key: string } | { text: string } {
  const text = String(e);
  if (/recording_in_progress/i.test(text)) return { key: 'update.recordingInProgress' };
  if (/update_auto_blocked/i.test(text)) return { key: 'update.autoBlocked' };
  if (/^(Error:\s*)?backend: this copy of DuskLanterns is not an installed layout/.test(text)) {
    return { key: 'update.blockedNotInstalled' };
  }
  if (/^(Error:\s*)?backend: no updater public key is set/.test(text)) return { key: 'update.blockedNoKey' };
  return { text: text.replace(/^Error:\s*/, '') };
}

// Whether a release of `release` channel reaches a user on `user` channel.
const RANKS: Record<string, number> = { stable: 0, beta: 1, alpha: 2 };
export function releaseReaches(release: unknown, user: unknown): boolean {
  const r = typeof release === 'string' ? RANKS[release] : undefined;
  if (r === undefined) return false;
  const u = typeof user === 'string' && user in RANKS ? RANKS[user] : 0;
  return r <= u;
}
