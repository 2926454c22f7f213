// The application handle: what the back end uses to send events to the
// interface's windows, and the process-wide slot the set-up fills with it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dl {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends `event` with its JSON payload text to every window. Any thread.
  // Err: the event could not be handed to the windows; callers ignore it.
  virtual Result<void, std::string> emit(std::string_view event, std::string payload_json) = 0;
};

// Fills the set-once slot. Returns false (and changes nothing) when it was
// already filled.
bool set_app_handle(std::shared_ptr<AppHandle> handle);

// The handle once set-up has stored it, else null. Never blocks; a filled
// slot never changes again.
AppHandle* app_handle() noexcept;

}  // namespace dl
