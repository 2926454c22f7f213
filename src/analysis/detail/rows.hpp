// Helpers of the queries that turn events into rows (internal): what a row
// needs of one actor id, worked out once per query, and memory advice for
// long row lists.
#pragma once


#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/frame.hpp"

namespace dl::analysis::detail {

// What the rows need of one actor id.
struct ActorInfo {
  const records::MetaActor* actor = nullptr;  // null: not in the table
  std::uint32_t root = 0;                     // resolve_owner of the id
  const records::MetaActor* root_actor = nullptr;
  std::string short_name;    // of the actor itself
  bool player = false;       // the actor is a player actor
  bool root_player = false;  // the actor is in the table and its root is a player actor
  std::uint32_t npc = 0;     // the actor's npc id, 0 without
  std::uint32_t name = 0;    // the index of short_name in ActorInfos::names()
};

// Actor infos by id: a dense vector for the small ids the parser hands out,
// a hash map beside it for any others; ids in neither are unknown units.
// One query, one thread (at() keeps a scratch entry).
class ActorInfos {
 public:
  explicit ActorInfos(const ActorTable& table) {
    std::uint32_t max_id = 0;
    for (const auto& [id, actor] : table) max_id = std::max(max_id, id);
    const bool dense = max_id < 4 * table.size() + 4096;
    if (dense) dense_.resize(size_t(max_id) + 1);
    names_.emplace_back();
    std::unordered_map<std::string_view, std::uint32_t> name_index{{std::string_view(), 0}};
    for (const auto& [id, actor] : table) {
      ActorInfo info;
      info.actor = actor;
      info.root = resolve_owner(table, id);
      info.root_actor = find_actor(table, info.root);
      info.short_name = std::string(split_on_dash(actor->name));
      info.player = is_player(*actor);
      info.root_player = info.root_actor != nullptr && is_player(*info.root_actor);
      info.npc = actor->npc_id.value_or(0);
      const std::string_view short_name = split_on_dash(actor->name);
      auto [at, added] =
          name_index.try_emplace(short_name, static_cast<std::uint32_t>(names_.size()));
      if (added) names_.emplace_back(short_name);
      info.name = at->second;
      if (dense) {
        dense_[id] = std::move(info);
      } else {
        sparse_.emplace(id, std::move(info));
      }
    }
  }
  // The info of `id`; for an unknown id a scratch entry rooted at itself.
  const ActorInfo& at(std::uint32_t id) const {
    if (id < dense_.size()) {
      const ActorInfo& info = dense_[id];
      if (info.actor != nullptr) return info;
    } else if (!sparse_.empty()) {
      auto found = sparse_.find(id);
      if (found != sparse_.end()) return found->second;
    }
    unknown_.root = id;
    return unknown_;
  }
  // The actors' distinct short names, "" first (the name of an unknown id).
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<ActorInfo> dense_;
  std::unordered_map<std::uint32_t, ActorInfo> sparse_;
  std::vector<std::string> names_;
  mutable ActorInfo unknown_;
};

}  // namespace dl::analysis::detail
