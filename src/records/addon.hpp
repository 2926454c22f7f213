// The game add-on's state per game install, as the add-on commands answer it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace dl::records {

struct AddonTarget {
  std::string version;  // the install's game flavour
  std::string log_dir;
  std::string addons_dir;  // empty when the log folder has no parent
  bool addons_dir_exists = false;
  bool supported = false;  // "retail", "ptr" or "beta"
  std::optional<std::string> installed_version;
  bool up_to_date = false;
  bool operator==(const AddonTarget&) const = default;
};

struct AddonStatus {
  std::string bundled_version;
  std::vector<AddonTarget> targets;
  bool operator==(const AddonStatus&) const = default;
};

const json::RecordDesc& describe(const AddonTarget*);
const json::RecordDesc& describe(const AddonStatus*);

}  // namespace dl::records
