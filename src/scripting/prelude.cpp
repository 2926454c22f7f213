#include "scripting/run.hpp"

namespace dl::scripting {

const std::string_view kScriptBuiltins =
#include "scripting/builtins.inc"
    ;

// The standard library functions this engine lacks, then the script API:
// console, __makePull and dl; everything else stays inside the functions.
// Events are fetched through the natives only when asked for.
const std::string_view kScriptPrelude =
#include "scripting/builtins.inc"
    R"js((function () {
  "use strict";
  var g = globalThis;
  var stringify = JSON.stringify;
  var hasOwn = Object.prototype.hasOwnProperty;
  function given(v) { return v !== undefined && v !== null; }
  function orNull(v) { return given(v) ? v : null; }
  function text(v) {
    if (typeof v === "string") return v;
    if (v === undefined) return "undefined";
    var s = stringify(v);
    return s === undefined ? "" : s;
  }
  function out() {
    var parts = [];
    for (var i = 0; i < arguments.length; i++) parts.push(text(arguments[i]));
    g.__log(parts.join(" "));
  }
  g.console = { log: out, info: out, warn: out, error: out };

  var tracks = new Map();
  function track(pull, id) {
    if (!tracks.has(id)) tracks.set(id, g.__track(id));
    return tracks.get(id);
  }

  g.__makePull = function (meta, context) {
    if (meta === null || typeof meta !== "object") throw new TypeError("metadata is not an object");
    var rawActors = given(meta.actors) ? meta.actors : [];
    if (!Array.isArray(rawActors)) throw new TypeError("metadata actors is not a list");
    var actors = rawActors.map(function (a) {
      return {
        id: a.actor_id, name: a.name, guid: orNull(a.guid), type: a.unit_type,
        npcId: orNull(a.npc_id), owner: orNull(a.owner_actor_id), class: orNull(a.class),
        spec: orNull(a.spec)
      };
    });
    var byId = new Map();
    actors.forEach(function (a) { byId.set(a.id, a); });
    var fights = Array.isArray(meta.fights) ? meta.fights : [];
    var fight = fights.length > 0 && given(fights[0]) ? fights[0] : {};
    var spellNames = given(meta.spell_names) ? meta.spell_names : {};

    var info = {
      encounterId: orNull(fight.encounter_id),
      encounterName: orNull(fight.encounter_name),
      difficulty: orNull(fight.difficulty),
      kill: orNull(fight.success),
      durationMs: given(fight.end_ms) && given(fight.start_ms) ? fight.end_ms - fight.start_ms : g.__lastT
    };
    if (context !== null && typeof context === "object") {
      Object.keys(context).forEach(function (k) { info[k] = context[k]; });
    }
    if (given(info.deathCutoffMs)) info.durationMs = Math.min(info.durationMs, info.deathCutoffMs);

    var keep = null;
    var scope = context !== null && typeof context === "object" ? context.scope : undefined;
    if (scope) {
      var ids = null;
      if (Array.isArray(scope.targets) && scope.targets.length > 0) {
        ids = new Set();
        actors.forEach(function (a) {
          if (a.npcId !== null && scope.targets.includes(a.npcId)) ids.add(a.id);
        });
      }
      keep = function (e) {
        return (!given(scope.fromMs) || e.t >= scope.fromMs) &&
          (!given(scope.toMs) || e.t <= scope.toMs) &&
          (ids === null || ids.has(e.src) || ids.has(e.dst));
      };
    }
    function find(filter) {
      var rows = g.__find(stringify(filter || {}), false);
      return keep ? rows.filter(keep) : rows;
    }
    var events;
    var pull = {
      info: info,
      actors: actors,
      players: actors.filter(function (a) { return a.type === "player"; }),
      actor: function (id) { var a = byId.get(id); return a === undefined ? null : a; },
      name: function (id) { var a = byId.get(id); return a === undefined ? null : a.name; },
      spellName: function (id) { return hasOwn.call(spellNames, id) ? spellNames[id] : null; },
      npcs: function (npcId) { return actors.filter(function (a) { return a.npcId === npcId; }); },
      find: find,
      first: function (filter) {
        if (!keep) return g.__find(stringify(filter || {}), true);
        var rows = find(filter);
        return rows.length > 0 ? rows[0] : null;
      }
    };
    Object.defineProperty(pull, "events", {
      enumerable: true,
      get: function () {
        if (events === undefined) {
          var all = g.__all();
          events = keep ? all.filter(keep) : all;
        }
        return events;
      }
    });
    return pull;
  };

  g.dl = {
    auraWindows: function (pull, spellId, options) {
      var filter = { spell: spellId, type: ["SPELL_AURA_APPLIED", "SPELL_AURA_REMOVED"] };
      if (options && options.src !== undefined) filter.src = options.src;
      if (options && options.dst !== undefined) filter.dst = options.dst;
      var open = new Map();
      var windows = [];
      pull.find(filter).forEach(function (e) {
        var key = String(e.src) + "|" + String(e.dst);
        if (e.type === "SPELL_AURA_APPLIED") {
          if (!open.has(key)) open.set(key, { src: e.src, dst: e.dst, start: e.t, end: null });
        } else if (e.type === "SPELL_AURA_REMOVED") {
          var w = open.get(key);
          if (w) {
            w.end = e.t;
            windows.push(w);
            open.delete(key);
          }
        }
      });
      open.forEach(function (w) {
        w.end = pull.info.durationMs;
        w.open = true;
        windows.push(w);
      });
      return windows.sort(function (a, b) { return a.start - b.start; });
    },
    track: track,
    positionAt: function (pull, id, t) {
      var points = track(pull, id);
      if (points.length === 0 || points[0].t > t) return null;
      var lo = 0, hi = points.length - 1;
      while (lo < hi) {
        var mid = Math.floor((lo + hi + 1) / 2);
        if (points[mid].t <= t) lo = mid; else hi = mid - 1;
      }
      return points[lo];
    },
    facingOffset: function (from, to) {
      if (!given(from) || !given(from.facing) || !given(to)) return null;
      var b = Math.atan2(to.y - from.y, to.x - from.x);
      var full = 2 * Math.PI;
      var d = ((from.facing - b + Math.PI) % full + full) % full - Math.PI;
      return Math.abs(d) * 180 / Math.PI;
    },
    distance: function (a, b) {
      if (!a || !b) return null;
      return Math.hypot(a.x - b.x, a.y - b.y);
    },
    around: function (pull, time, before, after, filter) {
      var f = Object.assign({}, filter);
      f.from = time - before;
      f.to = time + after;
      return pull.find(f);
    },
    countBy: function (items, key) {
      var counts = {};
      for (var item of items) {
        var k = String(typeof key === "function" ? key(item) : item[key]);
        var n = hasOwn.call(counts, k) ? counts[k] + 1 : 1;
        Object.defineProperty(counts, k, { value: n, writable: true, enumerable: true, configurable: true });
      }
      return counts;
    }
  };
})();
)js";

}  // namespace dl::scripting
