// What the analysis view remembers across its unmounts (not persisted): the
// last tab and, for the last recording shown, its filters.
export interface AnalysisMemory {
  tab: string;
  id: string | null;
  player: string;
  enemy: boolean;
  spell: number;
  target: number;
  selfApplied: boolean;
  withOver: boolean;
  noPets: boolean;
  group: number[] | null;
  // The deaths tab's cause chip; null for every cause.
  cause: string | null;
  expr: string;
}
export const analysisMemory: AnalysisMemory = { tab: 'dmg', id: null, player: '', enemy: false, spell: 0, target: 0, selfApplied: false, withOver: false, noPets: false, group: null, cause: null, expr: '' };
