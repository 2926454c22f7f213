// The interface's own source files (.vue and .ts under src/), for checks that
// read the code as text.
import { readdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';

export function sourceFiles(root = resolve(import.meta.dirname, '../../src')): string[] {
  const files: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.(vue|ts)$/.test(name)) files.push(path);
    }
  };
  walk(root);
  return files;
}
