// The two views shipped with the app. Their scripts live beside this file
// and are built in as text; their German texts travel in `strings`.
import fixationSource from './builtinViews/coiled-altar-fixation.js?raw';
import shieldSource from './builtinViews/shield-damage.js?raw';
import apiDeclarations from './builtinViews/dusklanterns-api.d.ts.txt?raw';
import type { ViewRecord } from './views';

export { apiDeclarations };
const UPDATED = '2026-10-22T00:00:00Z';

const fixation: ViewRecord = {
  format: 'dusklanterns.view',
  version: 1,
  api: 1,
  id: 'builtin-coiled-altar-fixation',
  name: 'Unnerving Fixation',
  description: 'Who let their fixating add reach them or walked it into others, and who turned it into its frontal.',
  author: 'DuskLanterns',
  rev: 3,
  encounters: [3429],
  params: [
    { key: 'angle', label: 'Looking away from (degrees)', type: 'number', default: 60, min: 10, max: 180 },
    { key: 'maxGapS', label: 'Max gap between samples (s)', type: 'number', default: 2, min: 0.5, max: 10 },
  ],
  source: fixationSource,
  updated_at: UPDATED,
  strings: {
    de: {
      'Unnerving Fixation': 'Verstörende Fixierung',
      'Who let their fixating add reach them or walked it into others, and who turned it into its frontal.':
        'Wer sein fixierendes Add zu sich kommen ließ oder es in andere lief, und wer es in seinen Frontalangriff drehte.',
      'Looking away from (degrees)': 'Weggeschaut ab (Grad)',
      'Max gap between samples (s)': 'Größte Lücke zwischen Messpunkten (s)',
      Fixations: 'Fixierungen',
      Frontal: 'Frontal',
      Reached: 'Erreicht',
      Collisions: 'Kollisionen',
      'Per player': 'Pro Spieler',
      Player: 'Spieler',
      Fixated: 'Fixiert',
      'Collisions, blamed': 'Kollisionen, schuld',
      'Collisions, innocent': 'Kollisionen, unschuldig',
      'Collisions, unclear': 'Kollisionen, unklar',
      'Walked into frontal': 'In den Frontalangriff gelaufen',
      'Looking away': 'Weggeschaut',
      Deaths: 'Tode',
      'All pulls': 'Alle Pulls',
      'Reached or collision per pull': 'Erreicht oder Kollision pro Pull',
      'Worst problem per pull': 'Schlimmster Fehler pro Pull',
      R: 'E',
      C: 'K',
      'C?': 'K?',
      W: 'G',
    },
  },
};

const shield: ViewRecord = {
  format: 'dusklanterns.view',
  version: 1,
  api: 1,
  id: 'builtin-shield-damage',
  name: 'Shield Damage',
  description: 'Damage every player did to enemy shields.',
  author: 'DuskLanterns',
  rev: 2,
  encounters: [],
  params: [{ key: 'enemies', label: 'Enemies (NPC ids, empty = all)', type: 'npcs', default: '' }],
  source: shieldSource,
  updated_at: UPDATED,
  strings: {
    de: {
      'Shield Damage': 'Schildschaden',
      'Damage every player did to enemy shields.': 'Schaden, den jeder Spieler an gegnerischen Schilden gemacht hat.',
      'Enemies (NPC ids, empty = all)': 'Gegner (NPC-IDs, leer = alle)',
      'Shield damage': 'Schildschaden',
      'Shield damage, all pulls': 'Schildschaden, alle Pulls',
    },
  },
};

// Fresh records each call, marked as built in.
export function builtinViews(): ViewRecord[] {
  return [fixation, shield].map((v) => ({ ...(JSON.parse(JSON.stringify(v)) as ViewRecord), builtin: true }));
}

// The built-in shield-damage script: the example of the AI brief.
export const exampleSource = shieldSource;

// Members of the script interface for the editor's completion, read from the
// declarations: after "pull." the members of DLPull, after "dl." those of dl,
// after "info." those of DLPullInfo.
export interface ApiMember {
  name: string;
  detail: string;
}
function membersOf(body: string): ApiMember[] {
  const out: ApiMember[] = [];
  for (const line of body.split('\n')) {
    const m = /^\s{2}(\w+)(\??)(\(|<|:)\s*(.*?);?$/.exec(line);
    if (m && !out.some((x) => x.name === m[1])) out.push({ name: m[1], detail: m[3] === ':' ? m[4] : 'function' });
  }
  return out;
}
function block(decl: string, head: string): string {
  const start = decl.indexOf(head);
  if (start < 0) return '';
  const end = decl.indexOf('\n}', start);
  return decl.slice(start, end < 0 ? undefined : end);
}
export const apiMembers: Record<string, ApiMember[]> = {
  pull: membersOf(block(apiDeclarations, 'interface DLPull {')),
  dl: membersOf(block(apiDeclarations, 'declare const dl: {')),
  info: membersOf(block(apiDeclarations, 'interface DLPullInfo {')),
};
