// Zones and areas of the active mechanics (circles, cones, rectangles, stars)
// with their verdicts and labels, then the settled soaks.
import { spellName } from '../../gamedata';
import { formatCompact } from '../../lib/format';
import { circleVerdict, instanceFade, instanceProgress, mechanicAnchor, mechanicRadiusAt, mechanicSpotAt, rectStrips, screenAngle, shortName, starRays, soakAt, type Instance, type Spot } from '../geometry';
import { IMPORTANT } from '../labels';
import { liveState, concerns, mechanicDrawn, type Frame } from './frame';
import { circlePath, wedge, fillStroke } from './shapes';
import { FAIL } from './style';

function drawMechImage(g: CanvasRenderingContext2D, image: Frame['image'], mech: Instance['mech'], x: number, y: number, r: number, spot: Spot): void {
  const pic = mech.image as { src?: string; blend?: string; rotate?: number; scale?: number; opacity?: number } | undefined;
  if (!pic?.src) return;
  const img = image(pic.src);
  if (!img) return;
  const s = r * 2 * (pic.scale ?? 1);
  g.save();
  g.translate(x, y);
  g.rotate((spot.facing !== null ? screenAngle(spot.facing) : 0) + ((pic.rotate ?? 0) * Math.PI) / 180);
  g.globalAlpha = pic.opacity ?? 1;
  if (pic.blend === 'screen') g.globalCompositeOperation = 'screen';
  g.drawImage(img, -s / 2, -s / 2, s, s);
  g.restore();
}

export function drawZones(f: Frame): void {
  const { g, t, compact, yd, at, onMap, unitR, asks, line, active, states, tracks, instances, landed, byActor, tones, image, unitColor, isHide, labelFor, ruleWord, tr } = f;
  const showMech = f.settings.showMechanics;
  const labelAbove = (inst: Instance, x: number, top: number, color: string, fade: number, text: string | null, extra: { text: string; color: string }[]) => {
    let y = top - line / 2 - 2;
    if (text) {
      asks.push({ key: `m:${inst.mech.id}:${inst.start}:${inst.src}:${inst.dst}`, text, x, y, color, priority: 50, alpha: fade });
      y += line;
    }
    extra.forEach((e, i) => asks.push({ key: `f:${inst.mech.id}:${inst.start}:${inst.src}:${inst.dst}:${i}`, text: e.text, x, y: y + i * line, color: e.color, priority: IMPORTANT }));
  };
  if (showMech) {
    for (const inst of active) {
      if (!mechanicDrawn(f, inst)) continue;
      const mech = inst.mech;
      const sh = mech.shape ?? { type: 'circle' };
      const type = sh.type ?? 'circle';
      const fade = instanceFade(inst, t);
      const color = mech.color ?? tones.warn;
      if (mech.place?.type === 'points') {
        if (type !== 'circle') continue;
        const r = mechanicRadiusAt(inst, t);
        if (r === null || r <= 0) continue;
        for (const [px, py] of mech.place.points ?? []) {
          const [x, y] = at(px, py);
          circlePath(g, x, y, r * yd);
          fillStroke(g, color, fade);
        }
        continue;
      }
      if (type !== 'circle' && type !== 'cone' && type !== 'rect' && type !== 'star') continue;
      if (mech.trigger?.type === 'unit' && !liveState(f, inst.src)) continue;
      const spot = mechanicSpotAt(inst, byActor, t);
      if (!spot || !onMap(spot.map)) continue;
      const anchor = mechanicAnchor(inst);
      const anchorTrack = anchor == null ? undefined : byActor.get(anchor);
      const base = mech.link && anchorTrack ? unitColor(anchorTrack) : color;
      const [x, y] = at(spot.x, spot.y);
      const withLabels = !compact && mech.trigger?.type !== 'unit' && mech.trigger?.type !== 'found' && type !== 'star';
      let top = y;
      const extra: { text: string; color: string }[] = [];
      if (type === 'circle') {
        const ry = mechanicRadiusAt(inst, t);
        if (ry === null || ry <= 0) continue;
        const r = ry * yd;
        const verdict = circleVerdict(inst, tracks, t, spot, ry, { hidden: isHide, landed, active, byActor, word: ruleWord });
        const fill = verdict ? (verdict.ok ? (mech.ok_color ?? tones.good) : (mech.fail_color ?? FAIL)) : base;
        const progress = instanceProgress(inst, t);
        circlePath(g, x, y, r);
        fillStroke(g, fill, fade, 0.1, progress !== null && progress > 0.8 ? 3 : 1.5);
        if (progress !== null && progress > 0) {
          circlePath(g, x, y, r * progress);
          g.fillStyle = fill;
          g.globalAlpha = 0.18 * fade;
          g.fill();
          g.globalAlpha = 1;
        }
        drawMechImage(g, image, mech, x, y, r, spot);
        if (mech.link && anchorTrack) {
          const st = states.get(anchorTrack.actor);
          if (st) {
            const [ax, ay] = at(st.x, st.y);
            g.setLineDash([4, 4]);
            g.strokeStyle = base;
            g.globalAlpha = 0.7 * fade;
            g.beginPath();
            g.moveTo(x, y);
            g.lineTo(ax, ay);
            g.stroke();
            g.setLineDash([]);
            g.globalAlpha = 1;
          }
        }
        if (verdict && !verdict.ok && verdict.text) extra.push({ text: verdict.text, color: mech.fail_color ?? FAIL });
        if (mech.count) {
          const soak = soakAt(inst, tracks, t, spot, ry);
          g.setLineDash([3, 3]);
          g.strokeStyle = FAIL;
          g.lineWidth = 2;
          for (const a of soak.blocked) {
            const st = states.get(a);
            if (!st) continue;
            const [bx, by] = at(st.x, st.y);
            circlePath(g, bx, by, unitR + 5);
            g.stroke();
          }
          g.setLineDash([]);
          let text = tr('replay.inSoak', { n: soak.count });
          if (soak.blocked.length) {
            const aura = mech.count.exclude_auras?.[0];
            text += ` · ${tr('replay.withAura', { n: soak.blocked.length, aura: aura ? spellName(aura) || `#${aura}` : '' })}`;
          }
          extra.push({ text, color: fill });
        }
        top = y - r;
      } else if (type === 'cone') {
        if (spot.facing === null) continue;
        wedge(g, x, y, screenAngle(spot.facing), (((sh.angle ?? 0) / 2) * Math.PI) / 180, (sh.length ?? 0) * yd);
        fillStroke(g, base, fade, 0.16);
        top = y - Math.min((sh.length ?? 0) * yd, 24);
      } else if (type === 'rect') {
        if (spot.facing === null) continue;
        const sides = mech.side == null ? [1] : inst.side === 0 ? [1, -1] : [inst.side ?? 1];
        const faint = sides.length > 1 ? 0.35 : 1;
        const pic = mech.image as { src?: string } | undefined;
        const ca = Math.cos(spot.facing);
        const sa = Math.sin(spot.facing);
        const world = (along: number, across: number) => at(spot.x + along * ca - across * sa, spot.y + along * sa + across * ca);
        for (const side of sides) {
          for (const s of rectStrips(inst, t, side)) {
            const p = [world(s.from, s.c - s.w / 2), world(s.to, s.c - s.w / 2), world(s.to, s.c + s.w / 2), world(s.from, s.c + s.w / 2)];
            g.beginPath();
            g.moveTo(p[0][0], p[0][1]);
            for (let i = 1; i < 4; i++) g.lineTo(p[i][0], p[i][1]);
            g.closePath();
            if (pic?.src) {
              g.save();
              g.globalAlpha = faint * fade;
              g.clip();
              const pi = image(pic.src);
              const xs = p.map((q) => q[0]);
              const ys = p.map((q) => q[1]);
              if (pi) g.drawImage(pi, Math.min(...xs), Math.min(...ys), Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys));
              g.restore();
            } else fillStroke(g, base, faint * fade, 0.18);
            top = Math.min(top, ...p.map((q) => q[1]));
          }
        }
      } else {
        // star: rays from the spot, static or a wave (an arc, or the image) travelling outwards
        const star = starRays(inst, spot.facing, t);
        const d = star.reach * yd;
        const width = Math.max(2, (sh.width ?? 2) * yd);
        const pic = mech.image as { src?: string; blend?: string; rotate?: number; scale?: number; opacity?: number } | undefined;
        const wavePic = star.wave && pic?.src ? image(pic.src) : null;
        g.strokeStyle = base;
        g.lineWidth = width;
        g.globalAlpha = star.alpha * fade;
        for (const e of star.angles) {
          const a = screenAngle(e);
          if (wavePic) {
            // the image at the wave front, its top facing outwards
            const size = Math.max(12, width * (pic!.scale ?? 1));
            g.save();
            g.translate(x + Math.cos(a) * d, y + Math.sin(a) * d);
            g.rotate(a + Math.PI / 2 + ((pic!.rotate ?? 0) * Math.PI) / 180);
            g.globalAlpha = star.alpha * fade * (pic!.opacity ?? 1);
            if (pic!.blend === 'screen') g.globalCompositeOperation = 'screen';
            g.drawImage(wavePic, -size / 2, -size / 2, size, size);
            g.restore();
            continue;
          }
          g.beginPath();
          if (star.wave) g.arc(x, y, Math.max(1, d), a - 0.12, a + 0.12);
          else {
            g.moveTo(x, y);
            g.lineTo(x + Math.cos(a) * d, y + Math.sin(a) * d);
          }
          g.stroke();
        }
        g.globalAlpha = 1;
      }
      if (withLabels) {
        const label = labelFor(inst);
        const recent = t - inst.start < 2500;
        let text: string | null = null;
        let alpha = fade;
        if (label && (mech.link || concerns(f, inst) || recent)) {
          text = mech.link && anchorTrack ? shortName(anchorTrack.name) : label;
          if (!mech.link && !concerns(f, inst)) alpha *= Math.min(1, (2500 - (t - inst.start)) / 500);
          if (mech.side != null) text += ` · ${tr(inst.side === 0 ? 'replay.sideUnknown' : 'replay.sideInferred')}`;
        }
        if (text || extra.length) labelAbove(inst, x, top, base, alpha, text, extra);
      }
    }
    // Settled soaks stay for 2.5 s after their end.
    if (!compact) {
      for (const inst of instances) {
        if (inst.start > t) break;
        if (!inst.mech.count || inst.settled == null || !mechanicDrawn(f, inst)) continue;
        const age = t - inst.end;
        if (age <= 0 || age > 2500) continue;
        const spot = mechanicSpotAt(inst, byActor, inst.end);
        const ry = mechanicRadiusAt(inst, inst.end);
        if (!spot || !onMap(spot.map) || ry === null) continue;
        const [x, y] = at(spot.x, spot.y);
        const fade = 0.6 * (1 - age / 2500);
        circlePath(g, x, y, ry * yd);
        fillStroke(g, inst.mech.ok_color ?? tones.good, fade);
        let text = tr('replay.soaked', { n: inst.settled });
        if (inst.settledDamage != null) text += ` · ${tr('replay.perPlayer', { v: formatCompact(inst.settledDamage) })}`;
        asks.push({ key: `s:${inst.mech.id}:${inst.start}`, text, x, y: y - ry * yd - line / 2 - 2, color: inst.mech.ok_color ?? tones.good, priority: IMPORTANT, alpha: Math.min(1, fade / 0.6) });
      }
    }
  }
}
