#include "json/write.hpp"
#include "platform/shell/shell.hpp"

namespace dl::platform {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (send_) answer(false, "\"request dropped without an answer\"");
    send_ = std::move(other.send_);
    other.send_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (send_) answer(false, "\"request dropped without an answer\"");
}

void Responder::answer(bool ok, std::string json_text) {
  if (!send_) return;
  Send send = std::move(send_);
  send_ = nullptr;
  send(ok, std::move(json_text));
}

}  // namespace dl::platform
