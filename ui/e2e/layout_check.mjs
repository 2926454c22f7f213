// Layout checks run inside the page: nothing runs out of the column that
// holds it, every button can be clicked where it is drawn, and the player
// keeps its controls and its height.

// Elements of each region that reach outside it (sideways always; up and down
// unless the region scrolls that way). An element inside an ancestor that
// clips or scrolls is judged by that ancestor; fixed layers (tooltips,
// dialogs, menus placed on the window) are left out.
export async function overflowing(page, regions) {
  return page.evaluate((regions) => {
    const out = [];
    const shown = (el) => {
      const s = getComputedStyle(el);
      if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return false;
      const r = el.getBoundingClientRect();
      return r.width > 0.5 && r.height > 0.5;
    };
    const clips = (s) => s.overflowX !== 'visible' || s.overflowY !== 'visible';
    const name = (el) => {
      const part = el.getAttribute('data-part') || el.getAttribute('data-action') || el.getAttribute('data-tab');
      const cls = typeof el.className === 'string' ? el.className.trim().split(/\s+/).slice(0, 2).join('.') : '';
      const text = (el.textContent ?? '').trim().replace(/\s+/g, ' ').slice(0, 30);
      return `${el.tagName.toLowerCase()}${cls ? `.${cls}` : ''}${part ? `[${part}]` : ''} "${text}"`;
    };
    for (const selector of regions) {
      for (const region of document.querySelectorAll(selector)) {
        if (!shown(region)) continue;
        const box = region.getBoundingClientRect();
        // Running on downwards is fine where the region or a box around it scrolls.
        let scrollsY = false;
        for (let a = region; a && !scrollsY; a = a.parentElement) {
          const oy = getComputedStyle(a).overflowY;
          scrollsY = oy === 'auto' || oy === 'scroll';
        }
        const walk = (el) => {
          for (const child of el.children) {
            const s = getComputedStyle(child);
            if (s.position === 'fixed' || s.display === 'none') continue;
            if (shown(child)) {
              const r = child.getBoundingClientRect();
              const sideways = r.left < box.left - 1 || r.right > box.right + 1;
              const vertical = !scrollsY && (r.top < box.top - 1 || r.bottom > box.bottom + 1);
              if (sideways || vertical) {
                out.push(`${selector}: ${name(child)} at ${Math.round(r.left)}–${Math.round(r.right)} × ${Math.round(r.top)}–${Math.round(r.bottom)} outside ${Math.round(box.left)}–${Math.round(box.right)} × ${Math.round(box.top)}–${Math.round(box.bottom)}`);
                continue;
              }
            }
            // What a clipping child holds is its own business.
            if (!clips(s)) walk(child);
          }
        };
        walk(region);
      }
    }
    return out;
  }, regions);
}

// Buttons, tabs, links and fields of `scope` that are drawn but that a click
// at their centre would not reach: covered, cut off, or outside the window.
// Each is first scrolled into view within its scrolling ancestors.
export async function unclickable(page, scope = 'body') {
  const count = await page.evaluate((scope) => {
    const all = [...document.querySelectorAll(['button', '[role="tab"]', 'a[href]', 'input:not([type="hidden"])', 'select', 'textarea'].map((s) => `${scope} ${s}`).join(', '))];
    window.__buttons = all;
    return all.length;
  }, scope);
  const out = [];
  for (let i = 0; i < count; i++) {
    const problem = await page.evaluate((i) => {
      const el = window.__buttons[i];
      if (!el.isConnected) return null;
      const s = getComputedStyle(el);
      if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) return null;
      const r0 = el.getBoundingClientRect();
      if (r0.width < 1 || r0.height < 1) return null;
      // Hidden on purpose: inside a collapsed or invisible ancestor.
      for (let a = el.parentElement; a; a = a.parentElement) {
        const as = getComputedStyle(a);
        if (as.visibility === 'hidden' || Number(as.opacity) === 0) return null;
      }
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      const label = `${el.tagName.toLowerCase()} "${(el.textContent || el.getAttribute('aria-label') || el.getAttribute('title') || el.className).toString().trim().replace(/\s+/g, ' ').slice(0, 40)}"`;
      if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) return `${label} lies outside the window at ${Math.round(x)},${Math.round(y)}`;
      const hit = document.elementFromPoint(x, y);
      if (!hit || !(hit === el || el.contains(hit))) {
        const by = hit ? `${hit.tagName.toLowerCase()}.${String(hit.className).split(' ')[0]} "${(hit.textContent ?? '').trim().slice(0, 30)}"` : 'nothing';
        return `${label} at ${Math.round(x)},${Math.round(y)} is covered by ${by}`;
      }
      return null;
    }, i);
    if (problem) out.push(problem);
  }
  return out;
}

// Labels of tabs (and their counts) cut by their own box.
export async function cutLabels(page, selector) {
  return page.$$eval(selector, (els) =>
    els
      .filter((el) => el.getBoundingClientRect().width > 0)
      .filter((el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)
      .map((el) => `"${el.textContent.trim()}" needs ${el.scrollWidth}×${el.scrollHeight}, has ${el.clientWidth}×${el.clientHeight}`),
  );
}

// The media player: every control of its bar inside the bar, the seek bar at
// least `minSeek` px wide, and the picture at least a third of the view's height.
export async function playerProblems(page, viewSelector) {
  return page.evaluate((viewSelector) => {
    const out = [];
    const bar = document.querySelector('.plyr__controls');
    const view = document.querySelector(viewSelector);
    const video = document.querySelector('.plyr video, .plyr');
    if (!bar || !view || !video) return ['no player'];
    const b = bar.getBoundingClientRect();
    for (const c of bar.querySelectorAll('button, input, .plyr__time, .plyr__progress')) {
      const r = c.getBoundingClientRect();
      if (r.width < 1) continue;
      if (r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1) {
        out.push(`control "${c.getAttribute('aria-label') ?? c.className}" reaches outside the control bar`);
      }
    }
    const seek = bar.querySelector('.plyr__progress');
    const seekWidth = seek ? seek.getBoundingClientRect().width : 0;
    if (seekWidth < 120) out.push(`the seek bar is ${Math.round(seekWidth)} px wide`);
    const player = document.querySelector('.plyr').getBoundingClientRect();
    const third = view.getBoundingClientRect().height / 3;
    if (player.height + 0.5 < third) out.push(`the player is ${Math.round(player.height)} px high, less than a third of ${Math.round(third * 3)} px`);
    return out;
  }, viewSelector);
}

// Pairs of the shown elements matched by `selectors` (each within `scope`)
// whose boxes overlap by more than a pixel each way.
export async function overlapping(page, scope, selectors) {
  return page.evaluate(({ scope, selectors }) => {
    const root = document.querySelector(scope);
    if (!root) return [];
    const boxes = [];
    for (const sel of selectors) {
      for (const el of root.querySelectorAll(sel)) {
        const s = getComputedStyle(el);
        if (s.display === 'none' || s.visibility === 'hidden' || Number(s.opacity) === 0) continue;
        const r = el.getBoundingClientRect();
        if (r.width > 0.5 && r.height > 0.5) boxes.push({ sel, r });
      }
    }
    const out = [];
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i].r;
        const b = boxes[j].r;
        const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (w > 1 && h > 1) out.push(`${boxes[i].sel} and ${boxes[j].sel} overlap by ${Math.round(w)}×${Math.round(h)} px`);
      }
    }
    return out;
  }, { scope, selectors });
}

// Texts matched by `selector` that are cut by their box (an ellipsis or a
// clipped end) or that wrap onto a second line though they are one word group.
export async function cutOrWrapped(page, selector, { wrap = true } = {}) {
  return page.$$eval(selector, (els, wrap) => {
    const out = [];
    for (const el of els) {
      const r = el.getBoundingClientRect();
      if (r.width < 1) continue;
      const text = el.textContent.trim().replace(/\s+/g, ' ');
      if (el.scrollWidth > el.clientWidth + 1) out.push(`"${text}" is cut: needs ${el.scrollWidth} px, has ${el.clientWidth}`);
      if (wrap) {
        const line = parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.4;
        const range = document.createRange();
        range.selectNodeContents(el);
        const lines = new Set([...range.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top)));
        if (lines.size > 1 || r.height > line * 1.8 + 8) out.push(`"${text}" wraps onto ${Math.max(lines.size, 2)} lines`);
      }
    }
    return out;
  }, wrap);
}

// Scrolling boxes matched by `selector` whose content is wider than they are:
// columns a user would have to scroll sideways to read.
export async function scrollsSideways(page, selector) {
  return page.$$eval(selector, (els) =>
    els
      .filter((el) => el.getBoundingClientRect().width > 0 && el.scrollWidth > el.clientWidth + 1)
      .map((el) => `${el.getAttribute('data-part') ?? el.className} needs ${el.scrollWidth} px, has ${el.clientWidth}`),
  );
}
