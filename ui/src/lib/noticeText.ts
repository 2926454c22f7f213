// The texts of an account notice: by its key when the catalogue has them,
// else the generic texts.
import type { AccountNotice } from '../stores/session';
import { dateLocale } from './format';

interface Messages {
  t: (key: string, named?: Record<string, unknown>, plural?: number) => string;
  te: (key: string) => boolean;
  locale: string;
}

export interface NoticeText {
  severity: 'error' | 'warning' | 'info';
  title: string;
  body: string;
  short: string;
  actionLabel: string;
}

export function deadlineText(deadline: string | null | undefined, locale: string): string {
  if (!deadline) return '';
  const at = new Date(deadline);
  if (Number.isNaN(at.getTime())) return '';
  return new Intl.DateTimeFormat(dateLocale(locale), {
    day: '2-digit',
    month: '2-digit',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  }).format(at);
}

export function noticeText(n: AccountNotice, { t, te, locale }: Messages): NoticeText {
  const severity = n.severity === 'error' || n.severity === 'warning' ? n.severity : 'info';
  const deadline = deadlineText(n.deadline, locale);
  const days = n.days_left ?? 0;
  const values = { subject: n.subject ?? '', days, deadline };
  const own = (part: string) => `notices.keys.${n.key}.${part}`;
  const title = te(own('title')) ? t(own('title'), values) : t('notices.generic.title');
  let body: string;
  if (te(own('body'))) body = t(own('body'), values, days);
  else if (n.days_left !== null && n.days_left !== undefined && deadline)
    body = t('notices.generic.bodyBoth', values, days);
  else if (deadline) body = t('notices.generic.bodyDeadline', values);
  else if (n.days_left !== null && n.days_left !== undefined) body = t('notices.generic.bodyDays', values, days);
  else body = t('notices.generic.body');
  const short = te(own('short')) ? t(own('short'), values) : title;
  const actionLabel = te(own('action')) ? t(own('action')) : t('notices.generic.action');
  return { severity, title, body, short, actionLabel };
}
