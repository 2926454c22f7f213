// The choice of pulls of a raid night for the combined analysis.

// A plain click clears the choice; a Ctrl-click adds or removes the pull,
// starting from the shown pull. Fewer than two left: no choice, and the
// remaining pull opens when it is not the shown one.
export function ctrlToggle(choice: string[] | null, shownId: string, id: string): { choice: string[] | null; open: string | null } {
  const base = choice ?? [shownId];
  const next = base.includes(id) ? base.filter((x) => x !== id) : [...base, id];
  if (next.length > 1) return { choice: next, open: null };
  const left = next[0] ?? null;
  return { choice: null, open: left && left !== shownId ? left : null };
}

// Whether two choices hold the same ids in any order.
export const sameIds = (a: string[], b: string[]): boolean => a.length === b.length && a.every((x) => b.includes(x));
