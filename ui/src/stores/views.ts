// The custom views: own ones from disk (views_list), kept sorted by name.
// Saving raises the revision; adopting an import keeps it.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { invokeCommand } from '../api';
import { blankView, cloneView, normaliseView, storedForm, viewKey, type ViewRecord } from '../lib/analysis/views';

const byName = (a: ViewRecord, b: ViewRecord) => a.name.localeCompare(b.name);

export const useViewsStore = defineStore('views', () => {
  const all = ref<ViewRecord[]>([]);
  const loaded = ref(false);

  function setOwn(list: ViewRecord[]) {
    const builtins = all.value.filter((v) => v.builtin);
    const guild = all.value.filter((v) => v.origin);
    all.value = [...builtins, ...[...list].sort(byName), ...guild];
  }
  const own = () => all.value.filter((v) => !v.builtin && !v.origin);

  async function load() {
    let entries: unknown[] = [];
    try {
      entries = (await invokeCommand<unknown[]>('views_list')) ?? [];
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
  }

  const byKey = (key: string) => all.value.find((v) => viewKey(v) === key) ?? null;
  const forEncounter = (id: number | null) => all.value.filter((v) => !v.encounters.length || (id !== null && v.encounters.includes(id)));

  async function store(v: ViewRecord): Promise<ViewRecord> {
    const record = storedForm(v);
    await invokeCommand('view_save', { view: record });
    const saved = { ...record, builtin: false };
    setOwn([...own().filter((x) => x.id !== saved.id), saved]);
    return saved;
  }
  const save = (v: ViewRecord) => store({ ...v, rev: (v.rev ?? 0) + 1, updated_at: new Date().toISOString() });
  const adopt = (v: ViewRecord) => store(v);

  async function remove(id: string) {
    await invokeCommand('view_delete', { id });
    setOwn(own().filter((x) => x.id !== id));
  }

  const blank = (author: string, encounterId: number | null) => blankView(author, encounterId);
  function duplicate(v: ViewRecord, author: string): ViewRecord {
    const copy: ViewRecord = { ...cloneView(storedForm(v)), id: crypto.randomUUID(), name: `${v.name} (Kopie)`, author, rev: 0, builtin: false };
    return copy;
  }

  return { all, loaded, load, byKey, forEncounter, save, adopt, remove, blank, duplicate };
});
