#include "platform/secret/fake_secret_store.hpp"

#include <utility>

namespace dl::platform {

void FakeSecretStore::fail_next(Op op, std::string message) {
  std::lock_guard lock(mutex_);
  fail_once_[op] = std::move(message);
}

void FakeSecretStore::fail_always(Op op, std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  if (message) {
    fail_always_[op] = std::move(*message);
  } else {
    fail_always_.erase(op);
  }
}

void FakeSecretStore::put(std::string target, std::string secret) {
  std::lock_guard lock(mutex_);
  entries_[std::move(target)] = std::move(secret);
}

std::optional<std::string> FakeSecretStore::peek(const std::string& target) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(target);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::size_t FakeSecretStore::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t FakeSecretStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto found = calls_.find(op);
  return found == calls_.end() ? 0 : found->second;
}

std::optional<SecretError> FakeSecretStore::begin(Op op) {
  ++calls_[op];
  if (auto once = fail_once_.find(op); once != fail_once_.end()) {
    SecretError error{std::move(once->second)};
    fail_once_.erase(once);
    return error;
  }
  if (auto always = fail_always_.find(op); always != fail_always_.end()) {
    return SecretError{always->second};
  }
  return std::nullopt;
}

Result<std::optional<std::string>, SecretError> FakeSecretStore::read(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Op::Read)) return Err(std::move(*failure));
  auto found = entries_.find(target);
  if (found == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

Result<void, SecretError> FakeSecretStore::write(std::string_view target, std::string_view,
                                                 std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Op::Write)) return Err(std::move(*failure));
  entries_[std::string(target)] = std::string(secret);
  return Ok();
}

Result<void, SecretError> FakeSecretStore::remove(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Op::Remove)) return Err(std::move(*failure));
  if (auto found = entries_.find(target); found != entries_.end()) entries_.erase(found);
  return Ok();
}

}  // namespace dl::platform
