// The view guide's texts and the brief for AI assistants: rules, the script
// interface, an example view, what the open pull holds and the current script.
import { parseHelpDocument, type HelpDocument } from '../help';
import { apiDeclarations, exampleSource } from './builtinViews';
import deText from './viewGuide/de.md?raw';
import enText from './viewGuide/en.md?raw';
import type { ViewParam } from './views';

export const guideDocument = (lang: string): HelpDocument => parseHelpDocument(lang === 'de' ? deText : enText);

export interface GuideBrief {
  encounterId: number | null;
  encounterName: string | null;
  npcs: { name: string; npc_id: number }[];
  source: string | null;
  params: ViewParam[];
}

const RULES = `You write a view script for DuskLanterns, a World of Warcraft raid recorder and analysis app. A view looks at one recorded boss pull and shows what it found.

Rules:
- Plain ES2020 JavaScript: no imports, no network, no DOM, no timers; not the RegExp flag v, structuredClone, performance, Float16Array or resizable ArrayBuffers. The script has 10 seconds and 256 MB per pull, typed arrays included.
- Define analyze(pull, params) returning { data, view }: data is any JSON value, view a list of result blocks.
- Optionally define summarize(results, params) for several pulls; results holds { pull, data, view } per pull.
- Match spells, NPCs and players by their IDs, never by names (names differ per game language).
- Times are milliseconds since the pull started.
- Wrap every shown text in t('...') and write it in English; placeholders as t('Wave {n}', { n }).
- List the settings to create, each with key, label, type (number, boolean, text, npcs or players) and default; the script reads them as params.<key>.
- Keep it robust: missing events, missing positions and empty lists must not break the script.
- Answer with one code block holding the whole script, the list of settings and one or two sentences about what the view shows.`;

export function aiBrief(b: GuideBrief): string {
  const parts = [RULES, `## Interface (TypeScript declarations)\n\n\`\`\`ts\n${apiDeclarations.trim()}\n\`\`\``, `## Example view\n\n\`\`\`js\n${exampleSource.trim()}\n\`\`\``];
  if (b.encounterId !== null || b.encounterName || b.npcs.length) {
    const boss = `Boss: ${b.encounterName || 'unknown'}${b.encounterId !== null ? ` (encounter id ${b.encounterId})` : ''}`;
    const lines = [boss];
    if (b.npcs.length) lines.push('Enemies in the open pull (name: NPC id):', ...b.npcs.map((n) => `- ${n.name}: ${n.npc_id}`));
    parts.push(`## Context\n\n${lines.join('\n')}`);
  }
  if (b.source && b.source.trim()) {
    let current = `## Current script (build on it if it fits the request)\n\n\`\`\`js\n${b.source.trim()}\n\`\`\``;
    if (b.params.length) current += `\n\nCurrent settings:\n${b.params.map((p) => `- ${p.key} (${p.type}, default ${JSON.stringify(p.default ?? null)}): ${p.label}`).join('\n')}`;
    parts.push(current);
  }
  parts.push('## My request\n\n');
  return parts.join('\n\n');
}
