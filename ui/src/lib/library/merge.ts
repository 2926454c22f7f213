// The one list of the library: every local recording (with the cloud copies
// and other members' perspectives of its pull), then the cloud recordings no
// local entry represents, one entry per pull.
import type { Recording } from '../../stores/cloudLibrary';
import { cloudEntry, withCloud } from './cloudRuns';
import { localEntry, type Identity, type LocalRecord, type RunEntry } from './runs';

export interface CloudSide {
  // The cloud-library store's listed recordings and those opened from shared links.
  own: readonly Recording[];
  shared: readonly Recording[];
  details: ReadonlyMap<string, Recording>;
  meId: number | null;
  // Local id → cloud pull id, as the matching found them.
  matched: ReadonlyMap<string, string>;
  // Cloud pulls whose entries wait for a matching run.
  pending: ReadonlySet<string>;
  // The guild of the effective scope, when the scope is a guild.
  scopeGuild: number | null;
  hiddenGuilds: readonly number[];
}

export interface MergeInput {
  raw: readonly LocalRecord[];
  cache: ReadonlyMap<string, LocalRecord>;
  identity: Identity | null;
  // Absent while signed out or while the cloud lists are empty.
  cloud: CloudSide | null;
  now?: Date;
}

const pullOf = (r: Recording): string | null => (r.pull_id === null || r.pull_id === undefined || r.pull_id === '' ? null : String(r.pull_id));
const isClip = (r: Recording): boolean => r.content_type === 'clip';
const guildOf = (r: Recording): number | null => (typeof r.guild_id === 'number' ? r.guild_id : null);

// The representative of a group: among the records in the scope's guild (when
// there are any), else those without a guild or in a guild not hidden, else
// all, the user's own first, then the smallest id.
export function representative(group: readonly Recording[], cloud: Pick<CloudSide, 'meId' | 'scopeGuild' | 'hiddenGuilds'>): Recording {
  let pool: readonly Recording[] = [];
  if (cloud.scopeGuild !== null) pool = group.filter((r) => guildOf(r) === cloud.scopeGuild);
  if (!pool.length) {
    pool = group.filter((r) => {
      const g = guildOf(r);
      return g === null || !cloud.hiddenGuilds.includes(g);
    });
  }
  if (!pool.length) pool = group;
  const mine = pool.filter((r) => cloud.meId !== null && r.user_id === cloud.meId);
  const from = mine.length ? mine : pool;
  return from.reduce((best, r) => (String(r.id) < String(best.id) ? r : best));
}

// A clip named by default after its pull ("<the pull's stored title> (Clip)")
// reads the pull's name in the interface language; a name the user gave stays.
function localizeClipNames(local: { rec: LocalRecord; entry: RunEntry }[]): void {
  const byId = new Map(local.map((x) => [x.rec.id, x]));
  for (const { rec, entry } of local) {
    const source = entry.mode === 'clip' && rec.source_recording_id ? byId.get(rec.source_recording_id) : undefined;
    if (!source || (rec.title ?? '') !== `${source.rec.title ?? ''} (Clip)`) continue;
    entry.name = `${source.entry.name} (Clip)`;
    entry.detail.title = entry.name;
  }
}

export function buildRuns(input: MergeInput): RunEntry[] {
  const now = input.now ?? new Date();
  const local = input.raw.map((r) => ({ rec: input.cache.get(r.id) ?? r, entry: localEntry(input.cache.get(r.id) ?? r, input.identity, now) }));
  localizeClipNames(local);
  const cloud = input.cloud;
  if (!cloud) return local.map((x) => x.entry);

  const ownIds = new Set(cloud.own.map((r) => r.id));
  const pool = [...cloud.own, ...cloud.shared.filter((r) => !ownIds.has(r.id))];
  const byId = new Map(pool.map((r) => [r.id, r]));
  const byPull = new Map<string, Recording[]>();
  for (const r of pool) {
    const p = pullOf(r);
    if (p === null || isClip(r)) continue;
    const list = byPull.get(p);
    if (list) list.push(r);
    else byPull.set(p, [r]);
  }

  const represented = new Set<string>();
  const entries: RunEntry[] = local.map(({ rec, entry }) => {
    const link = rec.cloud_record_id === null || rec.cloud_record_id === undefined ? null : String(rec.cloud_record_id);
    const own = link ? byId.get(link) ?? null : null;
    const pullId = link ? (own ? pullOf(own) : null) : cloud.matched.get(rec.id) ?? null;
    const others = pullId !== null && entry.mode !== 'clip' ? (byPull.get(pullId) ?? []).filter((r) => r.id !== own?.id) : [];
    if (own) represented.add(own.id);
    for (const o of others) represented.add(o.id);
    return withCloud(entry, own, others, cloud.meId);
  });

  // The rest, grouped: non-clips of a pull together, everything else alone.
  const groups = new Map<string, Recording[]>();
  for (const r of pool) {
    if (represented.has(r.id)) continue;
    const p = pullOf(r);
    const mine = cloud.meId !== null && r.user_id === cloud.meId;
    const hidden = !isClip(r) && !mine && (p !== null ? cloud.pending.has(p) : r.status !== 'ready');
    if (hidden) continue;
    const key = p !== null && !isClip(r) ? `p:${p}` : `r:${r.id}`;
    const list = groups.get(key);
    if (list) list.push(r);
    else groups.set(key, [r]);
  }
  for (const group of groups.values()) {
    const rep = representative(group, cloud);
    const others = group.filter((r) => r !== rep);
    entries.push(cloudEntry(rep, cloud.details.get(rep.id) ?? null, others, cloud.meId, now));
  }
  return entries;
}
