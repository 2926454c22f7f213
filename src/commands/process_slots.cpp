#include "commands/process_slots.hpp"

namespace dl::commands {

runtime::PoisonableMutex<std::optional<std::string>>& pending_shared_link() {
  static runtime::PoisonableMutex<std::optional<std::string>> slot{std::nullopt};
  return slot;
}

std::atomic<bool>& conversion_cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace dl::commands
