#include "json/quote.hpp"
#include "platform/shell/shell.hpp"

namespace dl::platform {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (send_) answer(false, "\"request dropped without an answer\"");
    send_ = std::move(other.send_);
    send_form_ = std::move(other.send_form_);
    other.send_ = nullptr;
    other.send_form_ = nullptr;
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
  send_form_ = nullptr;
  send(ok, std::move(json_text));
}

void Responder::answer_in_form(std::string form, std::string body) {
  if (!send_) return;
  if (!send_form_) {
    std::string text;
    json::append_string(text, "the caller reads no " + form + " answer");
    answer(false, std::move(text));
    return;
  }
  SendForm send_form = std::move(send_form_);
  send_ = nullptr;
  send_form_ = nullptr;
  send_form(std::move(form), std::move(body));
}

}  // namespace dl::platform
