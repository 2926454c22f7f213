// Small helpers shared by the combat-log tests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "combatlog/units.hpp"
#include "log/subscriber.hpp"

namespace dl::combatlog::testing {

inline Identity make_identity(std::string name, std::string guid,
                              std::optional<std::string> realm) {
  Identity identity;
  identity.name = std::move(name);
  identity.guid = std::move(guid);
  identity.realm = std::move(realm);
  return identity;
}

// Collects the messages logged (INFO and above) while it lives.
class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()), scope_(std::make_unique<Sink>(state_)) {}

  std::vector<std::string> messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
  }
  // How many messages start with `prefix`.
  size_t count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& m : messages()) n += m.starts_with(prefix);
    return n;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> messages;  // guarded by mutex
  };
  class Sink : public log::Subscriber {
   public:
    explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void on_record(const log::Record& record) override {
      std::lock_guard lock(state_->mutex);
      state_->messages.emplace_back(record.message);
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
  log::ScopedSubscriber scope_;
};

}  // namespace dl::combatlog::testing
