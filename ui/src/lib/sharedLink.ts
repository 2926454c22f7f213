// Watch links of the service and of the deep-link scheme, and opening the
// recording one points to.
import { watch, type Ref } from 'vue';
import { matchApiError } from '../api/errors';

const WEB_LINK = /^https?:\/\/[^/\s]+\/watch\/[A-Za-z0-9-]/;
const DEEP_LINK = /^dusklanterns:\/\/watch\/[A-Za-z0-9-]/;

export function isWatchLink(text: string): boolean {
  const s = text.trim();
  return WEB_LINK.test(s) || DEEP_LINK.test(s);
}

// The message key for a failure to open a shared link.
export function sharedLinkErrorKey(error: unknown): string {
  const offline = () => 'sharedLink.err.offline';
  return (
    matchApiError<string>(error, {
      forbidden: () => 'sharedLink.err.forbidden',
      not_found: () => 'sharedLink.err.notFound',
      unauthenticated: () => 'sharedLink.err.login',
      not_logged_in: () => 'sharedLink.err.login',
      rate_limited: offline,
      network: offline,
      transient: offline,
    }) ?? 'sharedLink.err.generic'
  );
}

// What opening a link needs of the cloud library and the library.
export interface SharedLinkPorts {
  // The cloud id of the recording the link points to.
  openShared(link: string): Promise<string>;
  // Selects the run of that cloud recording; false when there is none.
  selectByCloudId(cloudId: string): boolean;
  // The cloud id of the selected run, or null when none is selected.
  selectedCloudId(): string | null;
  // Whether every cloud recording has been listed since sign-in.
  recordingsComplete: Readonly<Ref<boolean>>;
  showLibrary(): void;
}

// Resolves the link, selects its recording and shows the library. While the
// cloud list is incomplete it selects again once the list is complete, unless
// the user picked another run meanwhile. Rejects when the link cannot be opened.
export async function openSharedLink(link: string, ports: SharedLinkPorts): Promise<void> {
  const cloudId = await ports.openShared(link);
  if (ports.selectByCloudId(cloudId)) ports.showLibrary();
  if (ports.recordingsComplete.value) return;
  const stop = watch(ports.recordingsComplete, (complete) => {
    if (!complete) return;
    stop();
    const selected = ports.selectedCloudId();
    if ((selected === null || selected === cloudId) && ports.selectByCloudId(cloudId)) ports.showLibrary();
  });
}

// Whether a paste into this target is the page's and not a field's.
export function isEditableTarget(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.closest !== 'function') return false;
  return el.isContentEditable || !!el.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]');
}

export interface PendingLinkDeps {
  authState: string;
  takeSharedLink(): Promise<string | null>;
  open(link: string): Promise<void>;
  // An error toast with the message of `key`, shown for 10 s.
  toastError(key: string): void;
}

// Opens the link the back end holds (from a deep link or a second start).
// Signed out, it only tells the user to sign in; the link stays pending.
export async function takePendingLink(deps: PendingLinkDeps): Promise<void> {
  if (deps.authState !== 'ok') {
    if (deps.authState === 'idle' || deps.authState === 'invalid') deps.toastError('sharedLink.err.login');
    return;
  }
  let link: string | null = null;
  try {
    link = await deps.takeSharedLink();
  } catch {
    link = null;
  }
  if (!link) return;
  try {
    await deps.open(link);
  } catch (error) {
    deps.toastError(sharedLinkErrorKey(error));
  }
}

// A watch link pasted outside a field is taken over and opened.
export function handlePaste(
  e: { target: EventTarget | null; clipboardData: { getData(type: string): string } | null; preventDefault(): void },
  open: (link: string) => Promise<void>,
  toastError: (key: string) => void,
): void {
  if (isEditableTarget(e.target)) return;
  const text = e.clipboardData?.getData('text/plain') ?? '';
  if (!isWatchLink(text)) return;
  e.preventDefault();
  open(text.trim()).catch((error) => toastError(sharedLinkErrorKey(error)));
}
