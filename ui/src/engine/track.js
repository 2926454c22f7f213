// Health series of the units' tracks: thinning, pooling and the boss's track.

export const SAMPLES_PER_PCT = 5;
export const REBAR_JUMP_PCT = 25;
export const MAX_BARS = 6;
export const KEEP_EVERY_MS = 5000;
export const BOSS_GONE_MS = 20000;

// Whole seconds since the pull began, never below 0.
export function secs(ms) {
  return Math.max(0, Math.floor(ms / 1000));
}

function hasHp(v) {
  return v !== null && v !== undefined;
}

function pctSlot(p) {
  return Math.min(100, Math.max(0, Math.floor(p)));
}

// The health samples of a track, thinned to a budget per percent and bar.
export function budgeted(track, endMs) {
  const out = [];
  const counts = new Array(101).fill(0);
  const t = track.t || [];
  const hp = track.hp || [];
  let lowest = null;
  let bars = 0;
  let lastKept = -Infinity;
  for (let i = 0; i < t.length; i++) {
    const p = hp[i];
    if (!hasHp(p) || t[i] > endMs) continue;
    if (lowest !== null && p >= lowest + REBAR_JUMP_PCT && bars < MAX_BARS) {
      counts.fill(0);
      bars++;
      lowest = p;
    }
    lowest = lowest === null ? p : Math.min(lowest, p);
    const slot = pctSlot(p);
    if (counts[slot] < SAMPLES_PER_PCT || t[i] >= lastKept + KEEP_EVERY_MS) {
      counts[slot]++;
      lastKept = t[i];
      out.push({ t: t[i], hp: p });
    }
  }
  return out;
}

// Every health sample up to endMs.
export function allSamples(track, endMs) {
  const out = [];
  const t = track.t || [];
  const hp = track.hp || [];
  for (let i = 0; i < t.length; i++) {
    if (hasHp(hp[i]) && t[i] <= endMs) out.push({ t: t[i], hp: hp[i] });
  }
  return out;
}

// The combined health of several units ({max, samples}) over time, as
// {t: seconds, hp: percent}. Dead units and units unseen for BOSS_GONE_MS
// leave the pool.
export function pooled(series) {
  const all = [];
  for (let si = 0; si < series.length; si++) {
    const samples = series[si].samples;
    for (let k = 0; k < samples.length; k++) all.push({ t: samples[k].t, hp: samples[k].hp, si, k });
  }
  all.sort((a, b) => a.t - b.t || a.si - b.si || a.k - b.k);
  const weight = series.map((s) => Math.max(1, Number(s.max) || 0));
  const latest = new Array(series.length).fill(null);
  const out = [];
  for (const p of all) {
    latest[p.si] = p;
    let have = 0;
    let total = 0;
    for (let k = 0; k < latest.length; k++) {
      const l = latest[k];
      if (l === null || l.hp === 0 || p.t - l.t > BOSS_GONE_MS) continue;
      have += (weight[k] * l.hp) / 100;
      total += weight[k];
    }
    const hp = total > 0 ? Math.min(100, Math.round((have * 100) / total)) : 0;
    const t = secs(p.t);
    const prev = out.length ? out[out.length - 1] : null;
    if (prev === null || prev.t !== t || prev.hp !== hp) out.push({ t, hp });
  }
  return out;
}

function sampleCount(track) {
  return (track.t || []).length;
}

// The enemy track the boss curve is drawn from, or null.
export function bossTrack(tracks, primary) {
  const cands = tracks.filter((tr) => tr.kind === 'npc' && (tr.hp || []).some(hasHp));
  let pool = cands;
  let byHp = true;
  if (primary !== null && primary !== undefined) {
    const own = cands.filter((tr) => tr.npcId === primary);
    if (own.length) {
      pool = own;
      byHp = false;
    }
  }
  let best = null;
  for (const tr of pool) {
    if (best === null) {
      best = tr;
      continue;
    }
    const a = Number(tr.maxHp) || 0;
    const b = Number(best.maxHp) || 0;
    if (byHp && a !== b) {
      if (a > b) best = tr;
    } else if (sampleCount(tr) > sampleCount(best)) {
      best = tr;
    }
  }
  return best;
}

// The lowest health reached after the last new high; null for no points.
export function afterPeakLow(points) {
  let peak = null;
  let low = null;
  for (const p of points) {
    if (peak === null || p.hp >= peak) {
      peak = p.hp;
      low = p.hp;
    } else if (p.hp < low) {
      low = p.hp;
    }
  }
  return low;
}

// The second the curve first falls to pct or below; null when it never does.
export function crossing(curve, pct) {
  let prev = 101;
  for (const p of curve) {
    if (p.hp <= pct && prev > pct) return p.t;
    prev = p.hp;
  }
  return null;
}
