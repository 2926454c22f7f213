import { describe, expect, it, vi } from 'vitest';
import { nextTick, ref } from 'vue';
import {
  handlePaste,
  isWatchLink,
  openSharedLink,
  sharedLinkErrorKey,
  takePendingLink,
  type SharedLinkPorts,
} from '../src/lib/sharedLink';

describe('watch links', () => {
  it.each([
    ['https://dusklanterns.app/watch/abc-123', true],
    ['  http://localhost:8080/watch/x  ', true],
    ['dusklanterns://watch/9f', true],
    ['https://dusklanterns.app/watch/', false],
    ['https://dusklanterns.app/watch/_x', false],
    ['https://dusklanterns.app/library/watch/abc', false],
    ['https://a b/watch/abc', false],
    ['dusklanterns:watch/abc', false],
    ['ftp://host/watch/abc', false],
    ['see https://dusklanterns.app/watch/abc', false],
  ])('%j is a watch link: %s', (text, yes) => expect(isWatchLink(text)).toBe(yes));
});

describe('shared-link error texts', () => {
  it.each([
    [{ kind: 'api', code: 'forbidden', message: 'x' }, 'sharedLink.err.forbidden'],
    [{ kind: 'api', code: 'not_found', message: 'x' }, 'sharedLink.err.notFound'],
    [{ kind: 'api', code: 'unauthenticated', message: 'x' }, 'sharedLink.err.login'],
    [{ kind: 'not_logged_in', message: 'x' }, 'sharedLink.err.login'],
    [{ kind: 'api', code: 'rate_limited', message: 'x' }, 'sharedLink.err.offline'],
    [{ kind: 'network', message: 'x' }, 'sharedLink.err.offline'],
    [{ kind: 'timeout', message: 'x' }, 'sharedLink.err.offline'],
    [{ kind: 'api', code: 'server_error', message: 'x' }, 'sharedLink.err.offline'],
    [{ kind: 'api', code: 'conflict', message: 'x' }, 'sharedLink.err.generic'],
    ['backend: not implemented: cloud_open_shared', 'sharedLink.err.generic'],
    [new Error('boom'), 'sharedLink.err.generic'],
  ])('%j', (error, key) => expect(sharedLinkErrorKey(error)).toBe(key));
});

function ports(over: Partial<SharedLinkPorts> = {}) {
  const complete = ref(true);
  const selection = ref<string | null>(null);
  const shown: string[] = [];
  const p: SharedLinkPorts & { complete: typeof complete; selection: typeof selection; shown: string[] } = {
    openShared: async () => 'cloud-1',
    selectByCloudId: vi.fn(() => true),
    selectedCloudId: () => selection.value,
    recordingsComplete: complete,
    showLibrary: () => shown.push('library'),
    complete,
    selection,
    shown,
    ...over,
  };
  return p;
}

describe('opening a shared link', () => {
  it('selects the recording and shows the library', async () => {
    const p = ports();
    await openSharedLink('https://x/watch/a', p);
    expect(p.selectByCloudId).toHaveBeenCalledWith('cloud-1');
    expect(p.shown).toEqual(['library']);
  });

  it('selects again once the cloud list is complete, unless another run was picked', async () => {
    const waiting = ports({ selectByCloudId: vi.fn(() => false) });
    waiting.complete.value = false;
    await openSharedLink('https://x/watch/a', waiting);
    expect(waiting.shown).toEqual([]);
    (waiting.selectByCloudId as ReturnType<typeof vi.fn>).mockReturnValue(true);
    waiting.complete.value = true;
    await nextTick();
    expect(waiting.shown).toEqual(['library']);

    const moved = ports({ selectByCloudId: vi.fn(() => false) });
    moved.complete.value = false;
    await openSharedLink('https://x/watch/a', moved);
    moved.selection.value = 'other';
    moved.complete.value = true;
    await nextTick();
    expect(moved.selectByCloudId).toHaveBeenCalledTimes(1);
  });

  it('rejects when the link cannot be resolved', async () => {
    const p = ports({ openShared: async () => Promise.reject({ kind: 'api', code: 'not_found', message: 'gone' }) });
    await expect(openSharedLink('https://x/watch/a', p)).rejects.toMatchObject({ code: 'not_found' });
    expect(p.shown).toEqual([]);
  });
});

describe('the pending link', () => {
  it('asks to sign in while signed out and opens the link once signed in', async () => {
    const toasts: string[] = [];
    const opened: string[] = [];
    const deps = (authState: string) => ({
      authState,
      takeSharedLink: vi.fn(async () => 'dusklanterns://watch/abc'),
      open: async (link: string) => void opened.push(link),
      toastError: (key: string) => toasts.push(key),
    });
    const signedOut = deps('idle');
    await takePendingLink(signedOut);
    expect(toasts).toEqual(['sharedLink.err.login']);
    expect(signedOut.takeSharedLink).not.toHaveBeenCalled();
    await takePendingLink(deps('unreachable'));
    expect(toasts).toHaveLength(1);
    await takePendingLink(deps('ok'));
    expect(opened).toEqual(['dusklanterns://watch/abc']);
  });

  it('treats a failing take as no link and reports a failing open by toast', async () => {
    const toasts: string[] = [];
    await takePendingLink({
      authState: 'ok',
      takeSharedLink: async () => Promise.reject('backend: no'),
      open: async () => {},
      toastError: (k) => toasts.push(k),
    });
    await takePendingLink({
      authState: 'ok',
      takeSharedLink: async () => 'https://x/watch/a',
      open: async () => Promise.reject({ kind: 'api', code: 'forbidden', message: 'no' }),
      toastError: (k) => toasts.push(k),
    });
    expect(toasts).toEqual(['sharedLink.err.forbidden']);
  });
});

describe('pasting', () => {
  const paste = (target: unknown, text: string) => {
    const e = { target: target as EventTarget, clipboardData: { getData: () => text }, preventDefault: vi.fn() };
    const open = vi.fn(async () => {});
    handlePaste(e, open, () => {});
    return { prevented: e.preventDefault.mock.calls.length > 0, open };
  };
  const element = (editable: boolean) => ({ isContentEditable: false, closest: () => (editable ? {} : null) });

  it('takes a watch link pasted on the page and leaves fields alone', () => {
    const onPage = paste(element(false), ' https://x/watch/a ');
    expect(onPage.prevented).toBe(true);
    expect(onPage.open).toHaveBeenCalledWith('https://x/watch/a');
    const inField = paste(element(true), 'https://x/watch/a');
    expect(inField.prevented).toBe(false);
    expect(inField.open).not.toHaveBeenCalled();
    expect(paste(element(false), 'just text').prevented).toBe(false);
  });
});
