import { describe, expect, it } from 'vitest';
import { apiMembers } from '../src/lib/analysis/builtinViews';
import { aiBrief, guideDocument } from '../src/lib/analysis/viewGuide';

describe('the view guide', () => {
  it.each(['en', 'de', 'fr'])('%s: a title, a lead and the twelve sections with unique ids', (lang) => {
    const doc = guideDocument(lang);
    expect(doc.title).not.toBe('');
    expect(doc.lead).not.toBe('');
    expect(doc.sections).toHaveLength(12);
    expect(new Set(doc.sections.map((s) => s.id)).size).toBe(12);
    // Section titles drop their number; code blocks and tables render.
    expect(doc.sections.every((s) => !/^\d/.test(s.title))).toBe(true);
    expect(doc.sections.map((s) => s.html).join('')).toContain('<pre');
    expect(doc.sections[3].html).toContain('<table');
  });

  it('English is the guide of every language but German', () => {
    expect(guideDocument('fr')).toEqual(guideDocument('en'));
    expect(guideDocument('de').sections[0].id).toBe('ueberblick');
  });

  it('every result block names the key its data sits in, as the view shows it', () => {
    const keys: Record<string, string> = { stats: 'items', events: 'items', bars: 'items', table: 'rows', series: 'points', matrix: 'cells', text: 'text' };
    for (const lang of ['en', 'de']) {
      const html = guideDocument(lang).sections[5].html;
      for (const [type, key] of Object.entries(keys)) {
        const item = html.split('<li>').find((li) => li.startsWith(`<code>${type}</code>`)) ?? '';
        expect(item, `${lang} ${type}`).toContain(`<code>${key}</code>`);
      }
    }
  });

  it('the troubleshooting section names the limits, the newer functions and what the engine lacks', () => {
    for (const lang of ['en', 'de']) {
      const html = guideDocument(lang).sections[9].html;
      expect(html).toMatch(/10 .*256 MB.*2 /s);
      for (const name of ['findLast', 'toSorted', 'Object.groupBy', 'WeakRef', 'async', 'Promise.try', 'Iterator.from', 'Error.isError', 'Atomics.pause']) expect(html).toContain(`<code>${name}</code>`);
      const missing = html.split('<li>').find((li) => li.includes('<code>structuredClone</code>')) ?? '';
      for (const name of ['v', 'structuredClone', 'performance', 'Float16Array', 'Math.f16round']) expect(missing).toContain(`<code>${name}</code>`);
      expect(missing).not.toContain('<code>findLast</code>');
    }
  });
});

describe('the brief for AI assistants', () => {
  const full = aiBrief({
    encounterId: 3429,
    encounterName: 'Coiled Altar',
    npcs: [
      { name: 'Serpent', npc_id: 501 },
      { name: 'Echo', npc_id: 502 },
    ],
    source: 'function analyze(pull) { return []; }\n',
    params: [{ key: 'limit', label: 'Limit', type: 'number', default: 3 }],
  });

  it('holds the rules, the declarations, the example, the context, the script and ends with the request', () => {
    const parts = ['DuskLanterns, a World of Warcraft raid recorder and analysis app', '## Interface (TypeScript declarations)\n\n```ts\n', '## Example view\n\n```js\n', '## Context', '## Current script (build on it if it fits the request)', '## My request'];
    const at = parts.map((p) => full.indexOf(p));
    expect(at.every((i) => i >= 0)).toBe(true);
    expect([...at].sort((a, b) => a - b)).toEqual(at);
    expect(full.endsWith('## My request\n\n')).toBe(true);
    expect(full).toContain('Boss: Coiled Altar (encounter id 3429)\nEnemies in the open pull (name: NPC id):\n- Serpent: 501\n- Echo: 502');
    expect(full).toContain('Current settings:\n- limit (number, default 3): Limit');
    expect(full).toContain('function summarize(results, params)');
  });

  it.each([
    [{ encounterId: null, encounterName: null, npcs: [], source: null, params: [] }, [], ['## Context', '## Current script']],
    [{ encounterId: null, encounterName: 'Boss', npcs: [], source: '  ', params: [] }, ['Boss: Boss\n'], ['encounter id', '## Current script']],
    [{ encounterId: 7, encounterName: null, npcs: [], source: null, params: [] }, ['Boss: unknown (encounter id 7)'], ['Enemies in the open pull']],
  ])('parts apply only where known (%#)', (b, present, absent) => {
    const text = aiBrief(b);
    for (const p of present) expect(text).toContain(p);
    for (const p of absent) expect(text).not.toContain(p);
  });
});

describe('the script interface for completion', () => {
  it('lists the members of the pull, of dl and of the pull info from the declarations', () => {
    const names = (k: string) => apiMembers[k].map((m) => m.name);
    expect(names('pull')).toEqual(['info', 'events', 'actors', 'players', 'actor', 'name', 'spellName', 'npcs', 'find', 'first']);
    expect(names('dl')).toEqual(['t', 'auraWindows', 'track', 'positionAt', 'facingOffset', 'distance', 'around', 'countBy']);
    expect(names('info')).toContain('deathCutoffMs');
    expect(apiMembers.pull.find((m) => m.name === 'find')!.detail).toBe('function');
    expect(apiMembers.pull.find((m) => m.name === 'events')!.detail).toBe('DLEvent[]');
  });
});
