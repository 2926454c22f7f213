// Unnerving Fixation: every fixation of a player by an add ends in the add's
// frontal (good), the add reaching the player, the player's death, or stays
// open. Players who look away from their add are judged from their own
// position samples; echoes that hit several fixated players are collisions,
// blamed on those who looked away.
const FIXATION = 1285911;
const FRONTAL = 1307959;
const TAKEOVER = 1297445;
const ECHO = 1310744;

function settings(params) {
  return {
    angle: Number.isFinite(Number(params.angle)) ? Number(params.angle) : 60,
    maxGap: (Number.isFinite(Number(params.maxGapS)) && Number(params.maxGapS) > 0 ? Number(params.maxGapS) : 2) * 1000,
  };
}

function isPlayer(pull, id) {
  const a = pull.actor(id);
  return !!a && a.type === 'player';
}

// Where the add stood at t: its last known position during the window, else
// where it was 50 ms after the window began.
function addPosition(pull, w, t) {
  const p = dl.positionAt(pull, w.src, t);
  if (p && p.t >= w.start) return p;
  return dl.positionAt(pull, w.src, w.start + 50);
}

// true (looks away), false (looks at the add) or null (not known) at t.
function looksAway(pull, w, t, cfg) {
  const me = dl.positionAt(pull, w.dst, t);
  if (!me || t - me.t > cfg.maxGap) return null;
  const add = addPosition(pull, w, t);
  const off = dl.facingOffset(me, add);
  return off === null ? null : off > cfg.angle;
}

// Milliseconds looking away inside the window, each gap between samples capped.
function timeAway(pull, w, cfg) {
  const samples = dl.track(pull, w.dst).filter((p) => p.t >= w.start && p.t <= w.end);
  let ms = 0;
  for (let i = 0; i + 1 < samples.length; i++) {
    const a = samples[i];
    const off = dl.facingOffset(a, addPosition(pull, w, a.t));
    if (off !== null && off > cfg.angle) ms += Math.min(samples[i + 1].t - a.t, cfg.maxGap);
  }
  return ms;
}

function near(list, t, before, after) {
  return list.some((x) => x.t >= t - before && x.t <= t + after);
}

function fixations(pull, params) {
  const cfg = settings(params);
  const frontals = pull.find({ type: ['SPELL_AURA_APPLIED', 'SPELL_AURA_REFRESH'], spell: FRONTAL });
  const takeovers = pull.find({ type: 'SPELL_AURA_APPLIED', spell: TAKEOVER });
  const deaths = pull.find({ type: 'UNIT_DIED' });
  const outcome = (w) => {
    if (frontals.some((e) => e.dst === w.src && Math.abs(e.t - w.end) <= 300)) return 'frontal';
    if (takeovers.some((e) => e.dst === w.dst && Math.abs(e.t - w.end) <= 500)) return 'reached';
    if (near(deaths.filter((e) => e.dst === w.dst), w.end, 200, 1500)) return 'death';
    return 'open';
  };
  const windows = dl
    .auraWindows(pull, FIXATION)
    .filter((w) => isPlayer(pull, w.dst))
    .map((w) => ({ ...w, outcome: outcome(w), awayMs: timeAway(pull, w, cfg) }));

  // Echoes in time order; one more than 500 ms after a collision's first echo starts the next.
  const echoes = pull.find({ type: ['SPELL_AURA_APPLIED', 'SPELL_AURA_REFRESH'], spell: ECHO }).sort((a, b) => a.t - b.t);
  const collisions = [];
  let current = null;
  for (const e of echoes) {
    if (!current || e.t - current.t > 500) {
      current = { t: e.t, members: [], windows: new Set() };
      collisions.push(current);
    }
    const w = windows.find((x) => x.dst === e.dst && x.start <= e.t && e.t <= x.end + 500);
    if (!w || current.windows.has(w)) continue;
    current.windows.add(w);
    current.members.push({ player: w.dst, away: looksAway(pull, w, e.t, cfg) });
  }
  const judged = [];
  for (const c of collisions) {
    if (!c.members.length) continue;
    if (c.members.length === 1) {
      const others = takeovers.filter((e) => e.dst !== c.members[0].player && Math.abs(e.t - c.t) <= 500);
      if (others.length === 1) c.members.push({ player: others[0].dst, away: true });
    }
    const someoneAway = c.members.some((m) => m.away === true);
    for (const m of c.members) m.blame = !someoneAway || m.away === null ? 'unclear' : m.away ? 'blamed' : 'innocent';
    judged.push(c);
  }

  const rows = {};
  const row = (id) => {
    const name = pull.name(id) || String(id);
    if (!rows[name]) rows[name] = { player: name, fixated: 0, reached: 0, blamed: 0, innocent: 0, unclear: 0, walked: 0, awayS: 0, deaths: 0, worst: 0 };
    return rows[name];
  };
  const worse = (r, rank) => (r.worst = Math.max(r.worst, rank));
  for (const w of windows) {
    const r = row(w.dst);
    r.fixated += 1;
    r.awayS += w.awayMs / 1000;
    if (w.outcome === 'reached') (r.reached += 1), worse(r, 3);
    if (w.outcome === 'death') r.deaths += 1;
    if (w.outcome === 'frontal' && w.awayMs > 2000) (r.walked += 1), worse(r, 1);
  }
  for (const c of judged)
    for (const m of c.members) {
      const r = row(m.player);
      r[m.blame] += 1;
      if (m.blame === 'blamed') worse(r, 3);
      else if (m.blame === 'unclear') worse(r, 2);
    }
  const counts = {
    fixations: windows.length,
    frontal: windows.filter((w) => w.outcome === 'frontal').length,
    reached: windows.filter((w) => w.outcome === 'reached').length,
    collisions: judged.length,
  };
  return { counts, rows: Object.values(rows) };
}

function blocks(counts, rows, title) {
  return [
    {
      type: 'stats',
      title,
      items: [
        { label: t('Fixations'), value: counts.fixations },
        { label: t('Frontal'), value: counts.frontal, tone: 'good' },
        { label: t('Reached'), value: counts.reached, tone: counts.reached ? 'bad' : 'good' },
        { label: t('Collisions'), value: counts.collisions, tone: counts.collisions ? 'warn' : 'good' },
      ],
    },
    {
      type: 'table',
      title: t('Per player'),
      sort: { key: 'blamed', desc: true },
      columns: [
        { key: 'player', label: t('Player'), kind: 'player' },
        { key: 'fixated', label: t('Fixated'), kind: 'number' },
        { key: 'reached', label: t('Reached'), kind: 'number' },
        { key: 'blamed', label: t('Collisions, blamed'), kind: 'number' },
        { key: 'innocent', label: t('Collisions, innocent'), kind: 'number' },
        { key: 'unclear', label: t('Collisions, unclear'), kind: 'number' },
        { key: 'walked', label: t('Walked into frontal'), kind: 'number' },
        { key: 'awayS', label: t('Looking away'), kind: 'seconds' },
        { key: 'deaths', label: t('Deaths'), kind: 'number' },
      ],
      rows,
    },
  ];
}

function analyze(pull, params) {
  const got = fixations(pull, params);
  return { data: got, view: blocks(got.counts, got.rows) };
}

function summarize(results, params) {
  const counts = { fixations: 0, frontal: 0, reached: 0, collisions: 0 };
  const total = {};
  for (const r of results) {
    for (const k of Object.keys(counts)) counts[k] += r.data.counts[k];
    for (const row of r.data.rows) {
      const sum = total[row.player] || (total[row.player] = { player: row.player, fixated: 0, reached: 0, blamed: 0, innocent: 0, unclear: 0, walked: 0, awayS: 0, deaths: 0, rank: 0 });
      for (const k of Object.keys(sum)) if (k !== 'player' && k !== 'rank') sum[k] += row[k];
      sum.rank += row.worst;
    }
  }
  const players = Object.values(total).sort((a, b) => b.rank - a.rank || a.player.localeCompare(b.player));
  const columns = results.map((r, i) => ({ key: 'p' + i, label: '#' + (r.pull.pull || i + 1), pull: r.pull }));
  const cells = [];
  results.forEach((r, i) => {
    for (const row of r.data.rows) {
      if (!row.worst) continue;
      // A reach and a blamed collision share the top rank; the reach names it.
      const text = row.worst === 3 ? (row.reached ? t('R') : t('C')) : row.worst === 2 ? t('C?') : t('W');
      cells.push({ row: row.player, col: 'p' + i, text, tone: row.worst === 3 ? 'bad' : 'warn' });
    }
  });
  return {
    data: { counts, rows: players },
    view: [
      ...blocks(counts, players.map(({ rank, ...rest }) => rest), t('All pulls')),
      {
        type: 'series',
        title: t('Reached or collision per pull'),
        points: results.map((r, i) => ({ label: '#' + (r.pull.pull || i + 1), value: r.data.counts.reached + r.data.counts.collisions, pull: r.pull, tone: 'bad' })),
      },
      { type: 'matrix', title: t('Worst problem per pull'), rowKind: 'player', rows: players.map((p) => p.player), columns, cells },
    ],
  };
}
