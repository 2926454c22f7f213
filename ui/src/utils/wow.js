// Game facts the analysis engine needs: specialisation groups and event names.

export const TANK_SPECS = [66, 73, 104, 250, 268, 581];
export const MELEE_DPS_SPECS = [70, 71, 72, 103, 251, 252, 255, 259, 260, 261, 263, 269, 577];
export const SWING_TYPES = ['SWING_DAMAGE', 'SWING_DAMAGE_LANDED', 'SWING_MISSED'];
