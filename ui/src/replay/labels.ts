// Label placement on the replay map: every label asks for a spot; fixed labels
// take it, the others try a few offsets around it and keep the one chosen in
// the previous frame while it stays free. A label with no free offset is
// dropped, unless it is important (priority 100 or more).

export interface LabelAsk {
  // stable from frame to frame: the remembered offset is kept under it
  key: string;
  text: string;
  // centre of the label's box, in layout pixels
  x: number;
  y: number;
  color: string;
  priority: number;
  fixed?: boolean;
  // a coloured dot before light text instead of coloured text
  dot?: string;
  alpha?: number;
}

export interface LabelBox {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

export interface PlacedLabel extends LabelBox {
  ask: LabelAsk;
  // the centre actually used
  x: number;
  y: number;
}

export const IMPORTANT = 100;
const PREVIOUS_BONUS = 5;
const TOLERANCE = 4;

const overlaps = (a: LabelBox, b: LabelBox): boolean => a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;

// Places the asks. `width` measures a label's box width; `line` is the box
// height. `previous` holds the offsets chosen last frame and is rewritten with
// this frame's choices. `blocked` boxes (cast bars) keep labels away.
export function layoutLabels(
  asks: LabelAsk[],
  width: (ask: LabelAsk) => number,
  line: number,
  previous: Map<string, [number, number]>,
  blocked: LabelBox[] = [],
): PlacedLabel[] {
  const rank = (a: LabelAsk): number => a.priority + (previous.has(a.key) ? PREVIOUS_BONUS : 0);
  const order = asks
    .map((a, i) => ({ a, i }))
    .sort((p, q) => Number(!!q.a.fixed) - Number(!!p.a.fixed) || rank(q.a) - rank(p.a) || p.i - q.i)
    .map((p) => p.a);
  const placed: PlacedLabel[] = [];
  const chosen = new Map<string, [number, number]>();
  const free = (b: LabelBox): boolean => !placed.some((p) => overlaps(p, b)) && !blocked.some((p) => overlaps(p, b));
  for (const a of order) {
    const w = width(a);
    const at = (dx: number, dy: number, shrink = 0): PlacedLabel => ({
      ask: a,
      x: a.x + dx,
      y: a.y + dy,
      x0: a.x + dx - w / 2 + shrink,
      x1: a.x + dx + w / 2 - shrink,
      y0: a.y + dy - line / 2 + shrink,
      y1: a.y + dy + line / 2 - shrink,
    });
    let box: PlacedLabel | null = null;
    let offset: [number, number] = [0, 0];
    if (a.fixed) box = at(0, 0);
    else {
      const tries: [number, number][] = [
        [0, 0],
        [0, -line - 2],
        [0, line + 2],
        [w / 2 + 4, -line / 2],
        [-w / 2 - 4, -line / 2],
        [0, -2 * line - 4],
      ];
      const prev = previous.get(a.key);
      if (prev && free(at(prev[0], prev[1], TOLERANCE))) {
        box = at(prev[0], prev[1]);
        offset = prev;
      }
      for (const o of tries) {
        if (box) break;
        const b = at(o[0], o[1]);
        if (free(b)) {
          box = b;
          offset = o;
        }
      }
      if (!box && a.priority >= IMPORTANT) box = at(0, 0);
    }
    if (!box) continue;
    placed.push(box);
    if (!a.fixed) chosen.set(a.key, offset);
  }
  previous.clear();
  for (const [k, v] of chosen) previous.set(k, v);
  return placed;
}
