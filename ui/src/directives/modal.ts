// v-modal: a stack of open dialogs; Escape closes the topmost, Tab stays inside it.
import type { Directive } from 'vue';

type Close = (() => void) | null | undefined;
interface Entry {
  el: HTMLElement;
  close: Close;
  opener: Element | null;
}

const stack: Entry[] = [];
const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(el: HTMLElement): HTMLElement[] {
  return [...el.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((f) => f.offsetParent !== null);
}

function onKey(e: KeyboardEvent): void {
  const top = stack[stack.length - 1];
  if (!top) return;
  if (e.key === 'Escape') {
    if (top.close) {
      top.close();
      e.stopPropagation();
      e.preventDefault();
    }
  } else if (e.key === 'Tab') {
    const list = focusables(top.el);
    e.preventDefault();
    if (!list.length) return;
    const at = list.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at < 0 || at === list.length - 1 ? 0 : at + 1;
    list[next].focus();
  }
}

export const modal: Directive<HTMLElement, Close> = {
  mounted(el, binding) {
    stack.push({ el, close: binding.value, opener: document.activeElement });
    if (stack.length === 1) document.addEventListener('keydown', onKey, true);
    requestAnimationFrame(() => {
      if (el.contains(document.activeElement)) return;
      (el.querySelector<HTMLElement>('[autofocus]') ?? focusables(el)[0])?.focus();
    });
  },
  updated(el, binding) {
    const entry = stack.find((s) => s.el === el);
    if (entry) entry.close = binding.value;
  },
  unmounted(el) {
    const i = stack.findIndex((s) => s.el === el);
    if (i < 0) return;
    const [entry] = stack.splice(i, 1);
    if (!stack.length) document.removeEventListener('keydown', onKey, true);
    if (entry.opener instanceof HTMLElement && document.contains(entry.opener)) entry.opener.focus();
  },
};
