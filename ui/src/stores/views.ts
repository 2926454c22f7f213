// The custom views: the built-ins, the own ones from disk (views_list) and the
// published views of the user's guilds, each group sorted by name.
// Saving raises the revision; adopting an import keeps it. A guild's list
// follows the session's per-guild views revision.
import { defineStore } from 'pinia';
import { ref, watch } from 'vue';
import { cloudDeleteGuildView, cloudGuildViews, cloudPublishGuildView, viewDelete, viewSave, viewsList } from '../api';
import { builtinViews } from '../lib/analysis/builtinViews';
import { blankView, cloneView, normaliseView, storedForm, viewKey, type ViewRecord } from '../lib/analysis/views';
import { useSessionStore } from './session';

const byName = (a: ViewRecord, b: ViewRecord) => a.name.localeCompare(b.name);
type GuildId = number;

export const useViewsStore = defineStore('views', () => {
  const session = useSessionStore();
  const builtins = builtinViews().sort(byName);
  const own = ref<ViewRecord[]>([]);
  const guild = ref<Record<GuildId, ViewRecord[]>>({});
  const all = ref<ViewRecord[]>([...builtins]);
  const loaded = ref(false);

  function rebuild() {
    const guildLists = Object.values(guild.value).flat().sort(byName);
    all.value = [...builtins, ...[...own.value].sort(byName), ...guildLists];
  }
  function setOwn(list: ViewRecord[]) {
    own.value = list;
    rebuild();
  }
  const guildsOfUser = () => session.user?.guilds ?? [];

  async function load() {
    let entries: unknown[] = [];
    try {
      const got = await viewsList<unknown[]>();
      entries = Array.isArray(got) ? got : [];
    } catch {
      entries = [];
    }
    const list: ViewRecord[] = [];
    for (const e of entries) {
      try {
        list.push(normaliseView(e));
      } catch {
        /* unreadable views are skipped */
      }
    }
    setOwn(list);
    loaded.value = true;
    await Promise.all(guildsOfUser().map((g) => loadGuild(g.id)));
  }

  // The guild's published views; dropped when the user left it, kept when the call fails.
  async function loadGuild(guildId: GuildId) {
    const g = guildsOfUser().find((x) => x.id === guildId);
    if (!g) {
      if (guildId in guild.value) {
        const next = { ...guild.value };
        delete next[guildId];
        guild.value = next;
        rebuild();
      }
      return;
    }
    let entries: unknown;
    try {
      entries = await cloudGuildViews<unknown>(guildId);
    } catch {
      return;
    }
    const list: ViewRecord[] = [];
    for (const e of Array.isArray(entries) ? entries : []) {
      try {
        const by = (e as { published_by?: { name?: unknown } | null })?.published_by;
        const v = normaliseView(e);
        delete (v as { published_by?: unknown }).published_by;
        list.push({ ...v, origin: { guildId, guildName: g.name, publishedBy: typeof by?.name === 'string' ? by.name : null } });
      } catch {
        /* unreadable entries are skipped */
      }
    }
    guild.value = { ...guild.value, [guildId]: list };
    rebuild();
  }

  const byKey = (key: string) => all.value.find((v) => viewKey(v) === key) ?? null;
  const forEncounter = (id: number | null) => all.value.filter((v) => !v.encounters.length || (id !== null && v.encounters.includes(id)));

  async function store(v: ViewRecord): Promise<ViewRecord> {
    const record = storedForm(v);
    await viewSave(record);
    const saved = { ...record, builtin: false };
    setOwn([...own.value.filter((x) => x.id !== saved.id), saved]);
    return saved;
  }
  const save = (v: ViewRecord) => store({ ...v, rev: (v.rev ?? 0) + 1, updated_at: new Date().toISOString() });
  const adopt = (v: ViewRecord) => store(v);

  async function remove(id: string) {
    await viewDelete(id);
    setOwn(own.value.filter((x) => x.id !== id));
  }
  async function publish(v: ViewRecord, guildId: GuildId) {
    await cloudPublishGuildView(guildId, storedForm(v));
    await loadGuild(guildId);
  }
  async function unpublish(guildId: GuildId, viewId: string) {
    await cloudDeleteGuildView(guildId, viewId);
    await loadGuild(guildId);
  }

  const blank = (author: string, encounterId: number | null) => blankView(author, encounterId);
  function duplicate(v: ViewRecord, author: string): ViewRecord {
    return { ...cloneView(storedForm(v)), id: crypto.randomUUID(), name: `${v.name} (Kopie)`, author, rev: 0, builtin: false };
  }

  // A bumped revision of a guild's views reloads that guild's list.
  watch(
    () => ({ ...session.guildViewsRev }),
    (now, before) => {
      if (!loaded.value) return;
      for (const id of Object.keys(now)) if (now[Number(id)] !== before?.[Number(id)]) void loadGuild(Number(id));
    },
  );

  return { all, loaded, load, loadGuild, byKey, forEncounter, save, adopt, remove, publish, unpublish, blank, duplicate };
});
