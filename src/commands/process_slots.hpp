// Process-wide slots that inline commands empty or switch and other parts of
// the back end fill or watch. Any thread.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "runtime/sync.hpp"

namespace dl::commands {

// The latest shared link handed over by the deep-link and single-instance
// handlers; `take_shared_link` empties it.
runtime::PoisonableMutex<std::optional<std::string>>& pending_shared_link();

// Set by `analysis_convert_cancel`; the conversion of old analysis data
// clears it when it starts and checks it between recordings.
std::atomic<bool>& conversion_cancel_flag();

}  // namespace dl::commands
