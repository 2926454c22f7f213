// v-tooltip: one shared tooltip element for every element with the directive.
import type { Directive } from 'vue';

export interface TooltipRecord {
  title: string;
  titleColor?: string;
  sub?: string;
  text?: string;
  lines?: { text: string; color?: string; icon?: string }[];
  rows?: { label?: string; value: string; color?: string }[];
}
export type TooltipValue = string | TooltipRecord | null | undefined;

let tip: HTMLDivElement | null = null;
let current: HTMLElement | null = null;
let hideTimer: ReturnType<typeof setTimeout> | null = null;
const values = new WeakMap<HTMLElement, TooltipValue>();
const ownLabel = new WeakSet<HTMLElement>();

function element(): HTMLDivElement {
  if (!tip) {
    tip = document.createElement('div');
    tip.className = 'dl-tooltip';
    tip.setAttribute('role', 'tooltip');
    document.body.appendChild(tip);
  }
  return tip;
}

function render(value: TooltipValue): void {
  const el = element();
  el.replaceChildren();
  const add = (cls: string, text: string, color?: string) => {
    const d = document.createElement('div');
    d.className = cls;
    d.textContent = text;
    if (color) d.style.color = color;
    el.appendChild(d);
  };
  if (!value) return;
  if (typeof value === 'string') {
    const [first, ...rest] = value.split('\n');
    add('dl-tooltip-main', first);
    if (rest.length) add('dl-tooltip-sub', rest.join('\n'));
    return;
  }
  add('dl-tooltip-main', value.title, value.titleColor);
  if (value.sub) add('dl-tooltip-sub', value.sub);
  for (const l of value.lines ?? []) add('dl-tooltip-line', l.text, l.color);
  if (value.text) add('dl-tooltip-text', value.text);
  for (const r of value.rows ?? []) add('dl-tooltip-row', r.label ? `${r.label}: ${r.value}` : r.value, r.color);
}

function place(target: HTMLElement): void {
  const el = element();
  const r = target.getBoundingClientRect();
  const w = el.offsetWidth;
  const h = el.offsetHeight;
  let left = Math.min(Math.max(6, r.left + r.width / 2 - w / 2), window.innerWidth - w - 6);
  let top = r.top - h - 8;
  if (top < 4) top = r.bottom + 8;
  el.style.left = `${Math.max(6, left)}px`;
  el.style.top = `${top}px`;
}

function show(target: HTMLElement): void {
  if (hideTimer) clearTimeout(hideTimer);
  hideTimer = null;
  current = target;
  const value = values.get(target);
  // Nothing to say yet (a value still loading): no empty box.
  if (!value) {
    element().classList.remove('visible');
    element().style.visibility = 'hidden';
    return;
  }
  render(value);
  element().classList.add('visible');
  element().style.visibility = 'visible';
  place(target);
}

function hide(): void {
  current = null;
  const el = element();
  el.classList.remove('visible');
  hideTimer = setTimeout(() => {
    if (!current) el.style.visibility = 'hidden';
  }, 130);
}

function label(el: HTMLElement, value: TooltipValue): void {
  if (typeof value !== 'string') return;
  const hasText = (el.textContent ?? '').trim() !== '';
  const hasLabel = el.hasAttribute('aria-label') && !ownLabel.has(el);
  if (!hasText && !hasLabel) {
    el.setAttribute('aria-label', value);
    ownLabel.add(el);
  }
}

const onEnter = (e: Event) => show(e.currentTarget as HTMLElement);

export const tooltip: Directive<HTMLElement, TooltipValue> = {
  mounted(el, binding) {
    values.set(el, binding.value);
    label(el, binding.value);
    el.addEventListener('pointerenter', onEnter);
    el.addEventListener('focus', onEnter);
    el.addEventListener('pointerleave', hide);
    el.addEventListener('blur', hide);
    el.addEventListener('click', hide);
    window.addEventListener('scroll', hide, true);
    window.addEventListener('resize', hide);
  },
  updated(el, binding) {
    values.set(el, binding.value);
    label(el, binding.value);
    if (current === el) show(el);
  },
  unmounted(el) {
    if (current === el) hide();
    el.removeEventListener('pointerenter', onEnter);
    el.removeEventListener('focus', onEnter);
    el.removeEventListener('pointerleave', hide);
    el.removeEventListener('blur', hide);
    el.removeEventListener('click', hide);
  },
};
