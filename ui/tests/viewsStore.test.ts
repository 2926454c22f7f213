import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import { blankView, viewKey, type ViewRecord } from '../src/lib/analysis/views';
import { useSessionStore, type Account } from '../src/stores/session';
import { useViewsStore } from '../src/stores/views';
import { fakeBridge, type Handler } from './support/fakeBridge';

const record = (o: Partial<ViewRecord> = {}): ViewRecord => ({ ...blankView('Ayla', null, new Date('2026-01-01T00:00:00Z')), rev: 1, ...o });
const me: Account = {
  id: 7,
  name: 'Ayla',
  guilds: [
    { id: 3, name: 'Dusk', permissions: { manage_views: true } },
    { id: 4, name: 'Lanterns' },
  ],
};
const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await nextTick();
};

function setUp(handlers: Record<string, Handler>, account: Account | null = me) {
  const b = fakeBridge(handlers);
  const session = useSessionStore();
  session.user = account;
  return { b, session, views: useViewsStore() };
}

beforeEach(() => setActivePinia(createPinia()));

describe('loading', () => {
  it('holds built-ins, then own views, then guild views, each by name; unreadable entries and failing guilds drop out', async () => {
    const { views } = setUp({
      views_list: () => [record({ id: 'z', name: 'Zeta' }), { format: 'other', id: 'x', name: 'x', source: '' }, record({ id: 'a', name: 'Alpha' })],
      cloud_guild_views: (a) =>
        a.guildId === 3
          ? [{ ...record({ id: 'g1', name: 'Guild one' }), published_by: { name: 'Mira' } }, 'junk', { ...record({ id: 'g2', name: 'Another' }), published_by: null }]
          : Promise.reject({ kind: 'network', message: 'offline' }),
    });
    await views.load();
    expect(views.loaded).toBe(true);
    expect(views.all.map(viewKey)).toEqual(['b:builtin-shield-damage', 'b:builtin-coiled-altar-fixation', 'a', 'z', 'g3:g2', 'g3:g1']);
    const g1 = views.byKey('g3:g1')!;
    expect(g1.origin).toEqual({ guildId: 3, guildName: 'Dusk', publishedBy: 'Mira' });
    expect('published_by' in g1).toBe(false);
    expect(views.byKey('g3:g2')!.origin!.publishedBy).toBeNull();
  });

  it('a failing views_list gives no own views but keeps the built-ins', async () => {
    const { views } = setUp({ views_list: () => Promise.reject('backend: io'), cloud_guild_views: () => [] }, null);
    await views.load();
    expect([views.loaded, views.all.every((v) => v.builtin), views.all.length]).toEqual([true, true, 2]);
  });

  it('forEncounter keeps views without bosses and those listing the boss', async () => {
    const { views } = setUp({ views_list: () => [record({ id: 'a', name: 'A', encounters: [1] }), record({ id: 'b', name: 'B', encounters: [3429, 2] })], cloud_guild_views: () => [] }, null);
    await views.load();
    const ids = (enc: number | null) => views.forEncounter(enc).map((v) => v.id);
    expect(ids(3429)).toEqual(['builtin-shield-damage', 'builtin-coiled-altar-fixation', 'b']);
    expect(ids(1)).toEqual(['builtin-shield-damage', 'a']);
    expect(ids(null)).toEqual(['builtin-shield-damage']);
  });
});

describe('guild lists', () => {
  it('a failing reload keeps the old list; leaving the guild drops it', async () => {
    let fail = false;
    const { views, session } = setUp({ views_list: () => [], cloud_guild_views: () => (fail ? Promise.reject({ kind: 'timeout', message: 't' }) : [record({ id: 'g1', name: 'G' })]) });
    await views.load();
    fail = true;
    await views.loadGuild(3);
    expect(views.byKey('g3:g1')).not.toBeNull();
    session.user = { ...me, guilds: [me.guilds![1]] };
    await views.loadGuild(3);
    expect(views.byKey('g3:g1')).toBeNull();
  });

  it('a bumped views revision reloads only that guild', async () => {
    const { views, session, b } = setUp({ views_list: () => [], cloud_guild_views: () => [] });
    await views.load();
    const before = b.named('cloud_guild_views').length;
    session.bumpGuildViews(4);
    await settle();
    expect(b.named('cloud_guild_views').slice(before).map((c) => c.args.guildId)).toEqual([4]);
  });

  it('publish sends the stored form and reloads the guild; unpublish sends the ids', async () => {
    const { views, b } = setUp({ views_list: () => [], cloud_guild_views: () => [], cloud_publish_guild_view: () => ({}), cloud_delete_guild_view: () => null });
    await views.load();
    const v = { ...record({ id: 'p1', name: 'P' }), builtin: true, origin: { guildId: 4, guildName: 'L', publishedBy: null } };
    const listed = b.named('cloud_guild_views').length;
    await views.publish(v, 3);
    const sent = b.named('cloud_publish_guild_view')[0].args;
    expect(sent.guildId).toBe(3);
    expect(Object.keys(sent.view as object)).not.toContain('builtin');
    expect(Object.keys(sent.view as object)).not.toContain('origin');
    await views.unpublish(3, 'p1');
    expect(b.named('cloud_delete_guild_view')[0].args).toEqual({ guildId: 3, viewId: 'p1' });
    expect(b.named('cloud_guild_views').slice(listed).map((c) => c.args.guildId)).toEqual([3, 3]);
  });
});

describe('own views', () => {
  it('save raises the revision (from 0 when missing) and replaces the entry; adopt keeps the revision', async () => {
    const { views, b } = setUp({ views_list: () => [record({ id: 'a', name: 'A', rev: 4 })], cloud_guild_views: () => [], view_save: () => null }, null);
    await views.load();
    const saved = await views.save({ ...views.byKey('a')!, name: 'A2' });
    expect([saved.rev, views.all.filter((v) => v.id === 'a').map((v) => v.name)]).toEqual([5, ['A2']]);
    const fresh = { ...record({ id: 'n', name: 'N' }) } as Partial<ViewRecord>;
    delete fresh.rev;
    expect((await views.save(fresh as ViewRecord)).rev).toBe(1);
    const adopted = await views.adopt(record({ id: 'a', name: 'Imported', rev: 2 }));
    expect([adopted.rev, views.byKey('a')!.name]).toEqual([2, 'Imported']);
    expect(b.named('view_save').map((c) => (c.args.view as ViewRecord).rev)).toEqual([5, 1, 2]);
  });

  it('a duplicate is a fresh own copy; remove drops the entry', async () => {
    const { views, b } = setUp({ views_list: () => [record({ id: 'a', name: 'A' })], cloud_guild_views: () => [], view_delete: () => null }, null);
    await views.load();
    const copy = views.duplicate(views.byKey('b:builtin-shield-damage')!, 'Mira');
    expect([copy.name, copy.author, copy.rev, copy.builtin, copy.origin, copy.id === 'builtin-shield-damage']).toEqual(['Shield Damage (Kopie)', 'Mira', 0, false, undefined, false]);
    await views.remove('a');
    expect([b.named('view_delete')[0].args, views.byKey('a')]).toEqual([{ id: 'a' }, null]);
  });
});
