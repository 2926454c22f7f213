// v-tooltip: one shared tooltip element for every element with the directive.
import type { Directive } from 'vue';

export interface TooltipRecord {
  title: string;
  titleColor?: string;
  sub?: string;
  text?: string;
  lines?: { text: string; color?: string; icon?: string }[];
  bars?: TooltipBar[];
  rows?: { label?: string; value: string; color?: string }[];
  // "sum" selects the summary layout.
  layout?: 'sum';
}
export interface TooltipBar {
  label: string;
  value: string;
  share: number;
  color: string;
  ink?: string;
  icon?: string;
}
export type TooltipValue = string | TooltipRecord | null | undefined;

let tip: HTMLDivElement | null = null;
let current: HTMLElement | null = null;
let pointer: { x: number; y: number } | null = null;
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

// A small icon that is removed when it fails to load.
function icon(src: string, cls: string): HTMLImageElement {
  const img = document.createElement('img');
  img.className = cls;
  img.alt = '';
  img.src = src;
  img.addEventListener('error', () => img.remove());
  return img;
}

function render(value: TooltipValue): void {
  const el = element();
  el.replaceChildren();
  el.classList.toggle('dl-tooltip-sum', typeof value === 'object' && value?.layout === 'sum');
  const add = (cls: string, text: string, color?: string) => {
    const d = document.createElement('div');
    d.className = cls;
    d.textContent = text;
    if (color) d.style.color = color;
    el.appendChild(d);
    return d;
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
  for (const l of value.lines ?? []) {
    const line = add('dl-tooltip-line', l.text, l.color);
    if (l.icon) line.prepend(icon(l.icon, 'dl-tooltip-icon'));
  }
  if (value.text) add('dl-tooltip-text', value.text);
  for (const b of value.bars ?? []) el.appendChild(bar(b));
  const sum = value.layout === 'sum';
  for (const r of value.rows ?? []) {
    if (!sum || !r.label) {
      add('dl-tooltip-row', r.label ? `${r.label}: ${r.value}` : r.value, r.color);
      continue;
    }
    // The summary layout: the label on the left, the value on the right.
    const row = add('dl-tooltip-row', '');
    const l = document.createElement('span');
    l.textContent = r.label;
    const v = document.createElement('span');
    v.textContent = r.value;
    if (r.color) v.style.color = r.color;
    row.append(l, v);
  }
}

// A bar: label and value in its colour over a track filled to its share; the
// part of the label over the fill is drawn in its ink.
export const barShare = (share: number): number => Math.min(1, Math.max(0, Number.isFinite(share) ? share : 0));
function bar(b: TooltipBar): HTMLDivElement {
  const share = barShare(b.share);
  const row = document.createElement('div');
  row.className = 'dl-tooltip-bar';
  row.dataset.part = 'tooltip-bar';
  if (b.icon) row.appendChild(icon(b.icon, 'dl-tooltip-icon'));
  const track = document.createElement('div');
  track.className = 'dl-tooltip-track';
  const text = (cls: string, color: string) => {
    const t = document.createElement('div');
    t.className = cls;
    t.style.color = color;
    const l = document.createElement('span');
    l.textContent = b.label;
    const v = document.createElement('span');
    v.textContent = b.value;
    t.append(l, v);
    return t;
  };
  const fill = document.createElement('div');
  fill.className = 'dl-tooltip-fill';
  fill.style.width = `${share * 100}%`;
  fill.style.background = b.color;
  const over = text('dl-tooltip-bartext dl-tooltip-over', b.ink ?? '#0B0E10');
  over.style.clipPath = `inset(0 ${(1 - share) * 100}% 0 0)`;
  track.append(text('dl-tooltip-bartext', b.color), fill, over);
  row.appendChild(track);
  return row;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}
// Where the tooltip stands: following the pointer over a wide element, else
// above the element (below when there is no room).
export function tooltipPosition(
  target: Box,
  tip: { width: number; height: number },
  view: { width: number; height: number },
  at: { x: number; y: number } | null,
): { left: number; top: number } {
  const w = tip.width;
  const h = tip.height;
  const inside =
    !!at && at.x >= target.left && at.x <= target.left + target.width && at.y >= target.top && at.y <= target.top + target.height;
  if (at && inside && target.width > 1.5 * w && target.width > 240) {
    let left = at.x + 14;
    let top = at.y + 18;
    if (left + w > view.width - 6) left = at.x - 14 - w;
    if (top + h > view.height - 6) top = at.y - 8 - h;
    return { left: Math.max(6, left), top: Math.max(6, top) };
  }
  const left = Math.min(Math.max(6, target.left + target.width / 2 - w / 2), view.width - w - 6);
  let top = target.top - h - 8;
  if (top < 4) top = target.top + target.height + 8;
  return { left: Math.max(6, left), top };
}

function place(target: HTMLElement): void {
  const el = element();
  const r = target.getBoundingClientRect();
  const { left, top } = tooltipPosition(
    { left: r.left, top: r.top, width: r.width, height: r.height },
    { width: el.offsetWidth, height: el.offsetHeight },
    { width: window.innerWidth, height: window.innerHeight },
    pointer,
  );
  el.style.left = `${left}px`;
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

const onEnter = (e: Event) => {
  pointer = e instanceof PointerEvent ? { x: e.clientX, y: e.clientY } : null;
  show(e.currentTarget as HTMLElement);
};
// Over a wide element the tooltip follows the pointer.
const onMove = (e: PointerEvent) => {
  pointer = { x: e.clientX, y: e.clientY };
  if (current && current === e.currentTarget && tip?.classList.contains('visible')) place(current);
};

export const tooltip: Directive<HTMLElement, TooltipValue> = {
  mounted(el, binding) {
    values.set(el, binding.value);
    label(el, binding.value);
    el.addEventListener('pointerenter', onEnter);
    el.addEventListener('pointermove', onMove);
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
    el.removeEventListener('pointermove', onMove);
    el.removeEventListener('focus', onEnter);
    el.removeEventListener('pointerleave', hide);
    el.removeEventListener('blur', hide);
    el.removeEventListener('click', hide);
  },
};
