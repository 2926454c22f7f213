// The mechanic instance record and its answer form.

export function makeInstance(mech, fields) {
  return {
    mech,
    src: 0,
    dst: 0,
    start: 0,
    end: 0,
    n: 0,
    origin: null,
    endedBy: null,
    by: null,
    ...fields,
  };
}

export function byStart(a, b) {
  return a.start - b.start;
}

// The instance as the answer carries it: the mechanic as its index.
export function answerInstance(inst, mechanics) {
  const out = { ...inst, mech: mechanics.indexOf(inst.mech) };
  if (out.src === null || out.src === undefined) out.src = 0;
  if (out.dst === null || out.dst === undefined) out.dst = 0;
  return out;
}
