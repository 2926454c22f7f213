// Colours of the replay picture; the three tones follow the interface theme.
export const FAIL = '#E24B4A';
export const SELECT = '#534AB7';
export const NPC = '#8b948f';
export const SHIELD = '#4F8CFF';
export const KICK = '#3FC6D9';
export const AVOID = '#ffb84d';
export const BG = '#0B0E10';
export const LABEL_BG = 'rgba(11,14,16,0.82)';
// the background under 70 % black
export const VIGNETTE_EDGE = '#030404';
// label priority of an enemy's health and shield values: above names, below mechanics' texts
export const VITALS = 25;

export interface Tones {
  good: string;
  warn: string;
  neutral: string;
}
