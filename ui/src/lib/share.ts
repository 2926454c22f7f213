// Share links of cloud recordings: who may hand one out, getting it from the
// service (falling back to the recording's stored address), copying and
// opening it.
import { cloudShareLink, openUrl } from '../api/commands';
import { i18n } from '../i18n';
import type { Recording } from '../stores/cloudLibrary';
import { useToastStore } from '../stores/toast';

type Shareable = Pick<Recording, 'permissions' | 'user_id'> & { is_public?: unknown };

// The recording's permissions decide; without them, public or the user's own.
export function shareable(rec: Shareable | null | undefined, myId: number | null | undefined): boolean {
  if (!rec) return false;
  if (rec.permissions) return rec.permissions.share === true;
  return rec.is_public === true || (myId != null && rec.user_id === myId);
}

// The link of a shareable recording, or null.
export async function shareLinkOf(rec: Pick<Recording, 'id'> & { share_url?: unknown }, logPrefix = '[cloud] share link unavailable:'): Promise<string | null> {
  try {
    const answer = await cloudShareLink<{ url?: unknown } | null>(rec.id);
    if (typeof answer?.url === 'string' && answer.url) return answer.url;
  } catch (error) {
    console.warn(logPrefix, error);
  }
  return typeof rec.share_url === 'string' && rec.share_url ? rec.share_url : null;
}

export async function copyShareLink(rec: Pick<Recording, 'id'> & { share_url?: unknown }): Promise<void> {
  const t = i18n().global.t;
  const toasts = useToastStore();
  const url = await shareLinkOf(rec);
  if (!url) {
    toasts.push(t('uploads.linkFailed'), 'error');
    return;
  }
  try {
    await navigator.clipboard.writeText(url);
    toasts.push(t('uploads.linkCopied'), 'success');
  } catch {
    toasts.push(t('uploads.copyFailed'), 'error');
  }
}

export async function openShareLink(rec: Pick<Recording, 'id'> & { share_url?: unknown }): Promise<void> {
  const url = await shareLinkOf(rec);
  try {
    if (!url) throw new Error('no link');
    await openUrl(url);
  } catch {
    useToastStore().push(i18n().global.t('uploads.linkFailed'), 'error');
  }
}
