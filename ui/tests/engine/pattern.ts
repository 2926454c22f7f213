// The case pattern: object keys not named are free, arrays match element by
// element, "$absent" asks for a missing key, anything else must be equal.
export function mismatch(pattern: unknown, value: unknown, path = '$'): string | null {
  if (Array.isArray(pattern)) {
    if (!Array.isArray(value)) return `${path}: expected an array, got ${JSON.stringify(value)}`;
    if (value.length !== pattern.length) return `${path}: expected ${pattern.length} elements, got ${value.length}: ${JSON.stringify(value)}`;
    for (let i = 0; i < pattern.length; i++) {
      const m = mismatch(pattern[i], value[i], `${path}[${i}]`);
      if (m) return m;
    }
    return null;
  }
  if (pattern !== null && typeof pattern === 'object') {
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return `${path}: expected an object, got ${JSON.stringify(value)}`;
    const v = value as Record<string, unknown>;
    for (const [k, p] of Object.entries(pattern as Record<string, unknown>)) {
      if (p === '$absent') {
        if (k in v) return `${path}.${k}: expected no such key, got ${JSON.stringify(v[k])}`;
        continue;
      }
      if (!(k in v)) return `${path}.${k}: missing`;
      const m = mismatch(p, v[k], `${path}.${k}`);
      if (m) return m;
    }
    return null;
  }
  return Object.is(pattern, value) ? null : `${path}: expected ${JSON.stringify(pattern)}, got ${JSON.stringify(value)}`;
}
