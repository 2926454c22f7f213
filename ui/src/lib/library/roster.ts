// The side panel's roster groups: by role, or in arena matches with a team
// split by team with the user's team first. Labels are message keys with
// their arguments; the user's own member leads its group.
import type { RosterMember } from './runs';

export interface RosterGroupSpec {
  label: string;
  args: Record<string, unknown>;
  members: RosterMember[];
  won: boolean;
  team: number;
}
export interface RosterSplit {
  teamSplit: boolean;
  myTeam: number | null;
  winnerTeam: number | null;
}

const ROLES: [string, string][] = [
  ['tank', 'role.tanks'],
  ['healer', 'role.healers'],
  ['dps', 'role.dps'],
];

export function rosterGroups(roster: RosterMember[], split: RosterSplit, isMe: (m: RosterMember) => boolean): RosterGroupSpec[] {
  const ownFirst = (list: RosterMember[]) => [...list].sort((a, b) => Number(isMe(b)) - Number(isMe(a)));
  if (split.teamSplit) {
    const known = split.myTeam === 0 || split.myTeam === 1;
    const teams = [0, 1].map((team) => ({
      label: !known ? 'pvp.team' : team === split.myTeam ? 'pvp.yourTeam' : 'pvp.opponents',
      args: known ? {} : { n: team + 1 },
      members: ownFirst(roster.filter((m) => (m.faction ?? 0) === team)),
      won: split.winnerTeam === team,
      team,
    }));
    if (split.myTeam === 1) teams.reverse();
    return teams.filter((g) => g.members.length);
  }
  return ROLES.map(([role, label]) => ({
    label,
    args: {},
    members: ownFirst(roster.filter((m) => (m.role ?? 'dps') === role)),
    won: false,
    team: -1,
  })).filter((g) => g.members.length);
}
