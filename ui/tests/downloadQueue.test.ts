import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../src/i18n';
import { defaultFileName, joinSavePath, useDownloads } from '../src/features/uploads/useDownloads';
import { downloadFailure, useDownloadQueueStore } from '../src/features/uploads/downloadQueue';
import { useToastStore } from '../src/stores/toast';
import { useSessionStore } from '../src/stores/session';
import { fakeBridge, type Handler } from './support/fakeBridge';

const api = (code: string | null, kind = 'api', extra: Record<string, unknown> = {}) => ({ kind, code, message: code ?? kind, ...extra });

beforeEach(() => {
  setLanguage('en');
  vi.useFakeTimers();
  setActivePinia(createPinia());
});
afterEach(() => vi.useRealTimers());

describe('what a failed download leaves', () => {
  it.each([
    ['a plain text', 'backend: disk', { error: 'The download failed. The reason is in the log.' }],
    ['not signed in', api(null, 'not_logged_in'), { pause: 'auth' }],
    ['unauthenticated', api('unauthenticated'), { pause: 'auth' }],
    ['offline', api(null, 'network'), { pause: 'network' }],
    ['rate limited', api('rate_limited'), { pause: 'network' }],
    ['still processing', api('conflict', 'api', { details: { status: 'processing' } }), { error: 'The recording is still being processed in the cloud. Try again later.' }],
    ['no original', api('conflict', 'api', { details: { status: 'ready' } }), { error: 'There is no original file for this recording in the cloud, so it cannot be downloaded.' }],
    ['forbidden', api('forbidden'), { error: 'Only the person who uploaded a recording can download it.' }],
    ['gone', api('not_found'), { error: 'The recording no longer exists in the cloud.' }],
    ['wrong size', { kind: 'local', code: null, message: 'download: size_mismatch' }, { error: 'The file from the cloud had the wrong size and was discarded.' }],
    ['twice at once', { kind: 'local', code: null, message: 'already_downloading' }, { pause: 'network' }],
    ['a path no dialog gave', { kind: 'local', code: null, message: 'save_path_not_chosen' }, { error: 'Choose again where this video should be saved.' }],
    [
      'the data folder',
      { kind: 'local', code: null, message: "save path: the folder is the application's data folder" },
      { error: "The video cannot be saved there: This folder lies inside DuskLanterns' own data folder. Choose another one." },
    ],
    [
      'another extension',
      { kind: 'local', code: null, message: 'save path: the name must end in .mp4' },
      { error: 'The video cannot be saved there: The name of the file must end in .mp4.' },
    ],
  ])('%s', (_n, error, expected) => {
    expect(downloadFailure(error)).toEqual(expected);
  });
});

async function started(handlers: Record<string, Handler>) {
  const b = fakeBridge({ cloud_download_queue_load: () => [], cloud_download_queue_save: () => null, ...handlers });
  useSessionStore().authState = 'ok';
  const q = useDownloadQueueStore();
  await q.restore();
  return { b, q };
}

describe('the download queue', () => {
  it('runs one at a time in list order; a queued one is not queued twice, a failed one goes to the end afresh', async () => {
    const order: string[] = [];
    const { q } = await started({
      cloud_download: (a) => (order.push(String(a.cloudId)), a.cloudId === 'a' && order.length === 1 ? Promise.reject(api('forbidden')) : { outcome: 'done', local_id: 'L' }),
    });
    q.enqueue([{ id: 'a', title: 'A', size_bytes: 10 }, { id: 'b', title: 'B' }, { id: 'a', title: 'A again' }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(['a', 'b']);
    expect(q.queue.map((e) => [e.id, e.status])).toEqual([['a', 'error'], ['b', 'done']]);
    q.enqueue([{ id: 'a', title: 'A', size_bytes: 10 }]);
    expect(q.queue.map((e) => e.id)).toEqual(['b', 'a']);
    await vi.advanceTimersByTimeAsync(0);
    expect(q.queue.find((e) => e.id === 'a')?.localId).toBe('L');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(q.queue).toEqual([]);
  });

  it('a network pause comes back after 60 s; no_space waits with the sizes in its text', async () => {
    let calls = 0;
    const { q } = await started({
      cloud_download: (a) => {
        calls++;
        if (a.cloudId === 'n' && calls === 1) return Promise.reject(api(null, 'network'));
        if (a.cloudId === 's') return { outcome: 'no_space', needed: 2e9, free: 1e9 };
        return { outcome: 'saved', path: '/v/n.mp4' };
      },
    });
    q.enqueue([{ id: 'n', title: 'N' }, { id: 's', title: 'S' }], { n: '/v/n.mp4' });
    await vi.advanceTimersByTimeAsync(0);
    expect(q.find('n')).toMatchObject({ status: 'paused', pauseReason: 'network' });
    expect(q.find('s')).toMatchObject({ status: 'paused', pauseReason: 'no_space' });
    expect(q.find('s')?.error).toMatch(/^Not enough space: needs 2(\.0)? GB, 1(\.0)? GB free\.$/);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(q.find('n')?.status).toBe('paused');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(q.find('n')?.status).toBe('done');
    expect(q.find('s')?.status).toBe('paused');
  });

  it('restores paused and failed downloads in order; saves every entry but done ones, running ones as queued', async () => {
    let release!: (v: unknown) => void;
    const { b, q } = await started({
      cloud_download_queue_load: () => [
        { cloud_id: 'p', title: 'P', size_bytes: 200, status: 'paused', error: null, received: 50, save_to: null },
        { cloud_id: 'e', title: 'E', size_bytes: null, status: 'error', error: 'x', received: 0, save_to: '/v/e.mp4' },
      ],
      cloud_download: () => new Promise((r) => (release = r)),
    });
    expect(q.queue.map((e) => [e.id, e.status, e.bytes, e.pct])).toEqual([['p', 'paused', 50, 25], ['e', 'error', 0, 0]]);
    q.enqueue([{ id: 'r', title: 'R', size_bytes: 9 }]);
    await vi.advanceTimersByTimeAsync(500);
    const saved = b.named('cloud_download_queue_save').at(-1)?.args.items;
    expect(saved).toEqual([
      { cloud_id: 'p', title: 'P', size_bytes: 200, status: 'paused', error: null, received: 0, save_to: null },
      { cloud_id: 'e', title: 'E', size_bytes: null, status: 'error', error: 'x', received: 0, save_to: '/v/e.mp4' },
      { cloud_id: 'r', title: 'R', size_bytes: 9, status: 'queued', error: null, received: 0, save_to: null },
    ]);
    release({ outcome: 'cancelled' });
  });

  it('waits for a sign-in, then resumes downloads paused for it', async () => {
    const { q } = await started({
      cloud_download: (a) => (a.cloudId === 'x' && !useSessionStore().user ? Promise.reject(api('unauthenticated')) : { outcome: 'done' }),
    });
    q.enqueue([{ id: 'x', title: 'X' }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(q.find('x')).toMatchObject({ status: 'paused', pauseReason: 'auth' });
    const s = useSessionStore();
    s.authState = 'idle';
    await vi.advanceTimersByTimeAsync(0);
    s.user = { id: 1, name: 'me' };
    s.authState = 'ok';
    await vi.advanceTimersByTimeAsync(0);
    expect(q.find('x')?.status).toBe('done');
  });
});

describe('a saved video', () => {
  it.each([
    ['where it was asked', '/v/Bo - Plexus.mp4', '/v/Bo - Plexus.mp4', 'Video saved: /v/Bo - Plexus.mp4'],
    [
      'beside a file of that name',
      '/v/Bo - Plexus.mp4',
      '/v/Bo - Plexus (2).mp4',
      'Video saved as /v/Bo - Plexus (2).mp4: a file named Bo - Plexus.mp4 was already there, so it was kept.',
    ],
  ])('%s says where it went', async (_n, saveTo, path, text) => {
    const { q } = await started({ cloud_download: () => ({ outcome: 'saved', path }) });
    q.enqueue([{ id: 'a', title: 'A' }], { a: saveTo });
    await vi.advanceTimersByTimeAsync(0);
    expect(q.find('a')?.status).toBe('done');
    expect(useToastStore().toasts.map((x) => x.message)).toEqual([text]);
  });
});

describe('saving another member\'s recording without a file dialog', () => {
  const member = () => (useSessionStore().user = { id: 1, name: 'me', guilds: [{ id: 5, members_can_download: true }] } as never);
  const rec = (id: string) => ({ id, user_id: 2, guild_id: 5, status: 'ready', uploader_name: 'Bo', title: 'Plexus' });
  const noDialog = () => Promise.reject('backend: no file dialog on this system');

  it('asks for a typed path, shows the refusal in the field and queues the path the back end took', async () => {
    const { b } = await started({
      get_settings: () => ({ recordings_dir: '/home/ana/Videos' }),
      pick_video_save_path: (a) => {
        if (a.typedPath === undefined) return noDialog();
        if (String(a.typedPath).startsWith('/dev/')) return Promise.reject('backend: the folder belongs to the system');
        return `${a.typedPath}.mp4`;
      },
      cloud_download: () => new Promise(() => {}),
    });
    member();
    const { useDialogsStore } = await import('../src/stores/dialogs');
    const dialogs = useDialogsStore();
    const done = useDownloads().download([rec('a')] as never);
    await vi.advanceTimersByTimeAsync(0);
    const asked = dialogs.typedPath;
    expect(asked).toMatchObject({ initial: '/home/ana/Videos/Bo - Plexus.mp4', folder: false, title: 'Save the video' });
    await expect(asked!.submit('/dev/shm/x')).rejects.toBe('backend: the folder belongs to the system');
    dialogs.finishTypedPath(await asked!.submit('/home/ana/Saved'));
    await done;
    await vi.advanceTimersByTimeAsync(500);
    const saved = b.named('cloud_download_queue_save').at(-1)?.args.items as { cloud_id: string; save_to: string }[];
    expect(saved.map((e) => [e.cloud_id, e.save_to])).toEqual([['a', '/home/ana/Saved.mp4']]);
  });

  it('several go into a typed folder; a cancel queues nothing; another failure is said', async () => {
    const { b } = await started({
      get_settings: () => ({ recordings_dir: '/home/ana/Videos' }),
      pick_video_save_folder: (a) => (a.typedPath === undefined ? noDialog() : String(a.typedPath)),
      pick_video_save_path: () => Promise.reject('backend: dialog: the portal crashed'),
      cloud_download: () => new Promise(() => {}),
    });
    member();
    const { useDialogsStore } = await import('../src/stores/dialogs');
    const dialogs = useDialogsStore();
    const several = useDownloads().download([rec('a'), { ...rec('b'), uploader_name: 'Cy' }] as never);
    await vi.advanceTimersByTimeAsync(0);
    expect(dialogs.typedPath).toMatchObject({ initial: '/home/ana/Videos', folder: true, title: 'Choose the folder for the videos' });
    dialogs.finishTypedPath(await dialogs.typedPath!.submit('/home/ana/Guild'));
    await several;
    await vi.advanceTimersByTimeAsync(500);
    const saved = b.named('cloud_download_queue_save').at(-1)?.args.items as { cloud_id: string; save_to: string }[];
    expect(saved.map((e) => e.save_to)).toEqual(['/home/ana/Guild/Bo - Plexus.mp4', '/home/ana/Guild/Cy - Plexus.mp4']);

    await useDownloads().download([rec('c')] as never);
    expect(useToastStore().toasts.map((x) => x.message)).toContain('The place to save the videos could not be chosen.');
    expect(dialogs.typedPath).toBeNull();
  });
});

describe('downloading all of one\'s own', () => {
  const own = (id: string, size_bytes?: number) => ({ id, user_id: 1, status: 'ready', title: id.toUpperCase(), size_bytes });
  async function prepared(free: unknown, list: () => unknown = () => [own('a', 2e9), own('b'), own('c', 1e9)]) {
    const { b, q } = await started({
      cloud_list_own_recordings: list,
      disk_status: () => (free === 'fails' ? Promise.reject('backend: disk') : { free_bytes: free }),
      cloud_download: () => new Promise(() => {}),
    });
    useSessionStore().user = { id: 1, name: 'me' };
    const d = useDownloads();
    await d.prepareAllOwn();
    return { b, q, d };
  }

  it.each([
    ['room enough', 5e9, true, '3 GB in total. The drive has 5 GB free.'],
    ['too little room', 1e9, false, '3 GB in total, but the drive only has 1 GB free. Make room or download single recordings.'],
    ['unknown free space', 'fails', true, '3 GB in total. The free space on the drive could not be checked.'],
  ])('%s', async (_n, free, fits, message) => {
    const { q, d } = await prepared(free);
    expect([d.allOwn.value?.recs.length, d.allOwn.value?.total, d.allOwnFits.value, d.allOwnMessage.value]).toEqual([3, 3e9, fits, message]);
    await d.confirmAllOwn();
    expect(d.allOwn.value).toBeNull();
    // Only a plan that fits is queued; the user's own go back into the library.
    expect(q.queue.map((e) => e.id)).toEqual(fits ? ['a', 'b', 'c'] : []);
  });

  it('nothing missing says so; a failed listing is reported', async () => {
    const none = await prepared(5e9, () => []);
    expect(none.d.allOwn.value).toBeNull();
    expect(useToastStore().toasts.map((x) => x.message)).toEqual(['All your cloud recordings are already on this PC.']);
    setActivePinia(createPinia());
    const failed = await prepared(5e9, () => Promise.reject(api(null, 'network')));
    expect(failed.d.allOwn.value).toBeNull();
    expect(useToastStore().toasts.map((x) => x.message)).toEqual(['Your cloud recordings could not be loaded.']);
  });
});

describe('other members\' recordings saved into a chosen folder', () => {
  it.each([
    ['a plain folder', '/home/ana/Videos'],
    ['a folder with a trailing slash', '/home/ana/Videos/'],
  ])('%s: each file lands inside it, joined with "/"', async (_n, folder) => {
    const { b } = await started({ pick_video_save_folder: () => folder, cloud_download: () => new Promise(() => {}) });
    useSessionStore().user = { id: 1, name: 'me', guilds: [{ id: 5, members_can_download: true }] } as never;
    const rec = (id: string, uploader_name: string, title: string) => ({ id, user_id: 2, guild_id: 5, status: 'ready', uploader_name, title });
    await useDownloads().download([rec('a', 'Ana', 'Heroic kill'), rec('b', 'Bo', '../../etc/x'), rec('c', 'Cy', 'bad\0name')] as never);
    await vi.advanceTimersByTimeAsync(500);
    const saved = b.named('cloud_download_queue_save').at(-1)?.args.items as { cloud_id: string; save_to: string }[];
    // Slashes and control characters of a title become "_": the file stays in the folder.
    expect(saved.map((e) => [e.cloud_id, e.save_to])).toEqual([
      ['a', '/home/ana/Videos/Ana - Heroic kill.mp4'],
      ['b', '/home/ana/Videos/Bo - .._.._etc_x.mp4'],
      ['c', '/home/ana/Videos/Cy - bad_name.mp4'],
    ]);
  });

  it.each([
    ['a line break and a tab', 'Ana', 'Heroic\n\tkill', 'Ana - Heroic_kill.mp4'],
    ['a long title', 'Ana', 'x'.repeat(300), `Ana - ${'x'.repeat(194)}.mp4`],
    ['a long title of two-byte letters', 'Bo', 'é'.repeat(150), `Bo - ${'é'.repeat(97)}.mp4`],
  ])('a title with %s gives a name every folder takes', (_n, uploader_name, title, name) => {
    expect(defaultFileName({ id: 'r1', uploader_name, title })).toBe(name);
    expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(204);
  });

  it.each([
    ['Videos', 'x.mp4', 'Videos/x.mp4'],
    ['/', 'x.mp4', '/x.mp4'],
    ['/v', '..', null],
    ['/v', '.', null],
    ['/v', 'a/b.mp4', null],
    ['/v', 'a\\b.mp4', null],
    ['/v', 'a\0.mp4', null],
    ['/v', '', null],
  ])('joinSavePath(%j, %j) is %j', (folder, name, expected) => {
    expect(joinSavePath(folder, name)).toBe(expected);
  });
});
