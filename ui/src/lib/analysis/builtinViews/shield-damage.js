// Shield Damage: what every player took off enemy shields (the absorbed part
// of their hits on enemies), credited to the player or the pet's owner.
function enemyIds(params) {
  return String(params.enemies || '')
    .split(/[\s,]+/)
    .map(Number)
    .filter((n) => Number.isFinite(n) && n > 0);
}

function shieldDamage(pull, params) {
  const wanted = enemyIds(params);
  const sums = {};
  for (const e of pull.find({ type: 'SPELL_ABSORBED' })) {
    if (!e.absorbed) continue;
    const target = pull.actor(e.dst);
    if (!target || target.type === 'player' || target.owner !== null) continue;
    if (wanted.length && !wanted.includes(target.npcId)) continue;
    const source = pull.actor(e.src);
    let player = null;
    if (source && source.type === 'player') player = source;
    else if (source && source.owner !== null) {
      const owner = pull.actor(source.owner);
      if (owner && owner.type === 'player') player = owner;
    }
    if (!player) continue;
    sums[player.name] = (sums[player.name] || 0) + e.absorbed;
  }
  return sums;
}

function bars(title, sums) {
  return { type: 'bars', title, format: 'amount', items: Object.keys(sums).map((name) => ({ player: name, value: sums[name] })) };
}

function analyze(pull, params) {
  const sums = shieldDamage(pull, params);
  return { data: sums, view: [bars(t('Shield damage'), sums)] };
}

function summarize(results, params) {
  const total = {};
  for (const r of results) for (const name of Object.keys(r.data || {})) total[name] = (total[name] || 0) + r.data[name];
  return { data: total, view: [bars(t('Shield damage, all pulls'), total)] };
}
