// Small helpers shared by the combat-log tests.
#pragma once

#include <optional>
#include <string>

#include "combatlog/units.hpp"

namespace dl::combatlog::testing {

inline Identity make_identity(std::string name, std::string guid,
                              std::optional<std::string> realm) {
  Identity identity;
  identity.name = std::move(name);
  identity.guid = std::move(guid);
  identity.realm = std::move(realm);
  return identity;
}

}  // namespace dl::combatlog::testing
