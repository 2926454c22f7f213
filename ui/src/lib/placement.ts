// Where a drop-down list stands next to its button, in window coordinates.
export interface ListPlacement {
  left: number;
  width: number;
  // Exactly one of top (opens below) and bottom (opens above) is set.
  top?: number;
  bottom?: number;
  maxHeight: number;
  up: boolean;
}

const GAP = 6;

// Below the button, 6 px apart and as wide as it; above it when less than
// 200 px are free below and more above. At most 264 px high, and 14 px short
// of the free space.
export function placeList(
  button: { left: number; top: number; bottom: number; width: number },
  viewportHeight: number,
): ListPlacement {
  const below = viewportHeight - button.bottom;
  const above = button.top;
  const up = below < 200 && above > below;
  const maxHeight = Math.max(0, Math.min(264, (up ? above : below) - 14));
  const base = { left: button.left, width: button.width, maxHeight, up };
  return up ? { ...base, bottom: viewportHeight - button.top + GAP } : { ...base, top: button.bottom + GAP };
}
