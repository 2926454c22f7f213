#include "orchestrator/testing/fake_engine.hpp"

namespace dl::orchestrator {

void FakeEngine::set_version(Result<std::string, EngineError> version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}

void FakeEngine::set_pull_answer(const std::filesystem::path& video_path,
                                 Result<std::optional<EnginePhases>, EngineError> answer) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(video_path, std::move(answer));
}

std::vector<records::EngineRelease> FakeEngine::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

std::vector<std::filesystem::path> FakeEngine::pulls() const {
  std::lock_guard lock(mutex_);
  return pulls_;
}

std::size_t FakeEngine::load_count() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

void FakeEngine::update_engine(const records::EngineRelease& release,
                               const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  updates_.push_back(release);
}

Result<std::string, EngineError> FakeEngine::load_version(const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  ++loads_;
  return version_;
}

Result<std::optional<EnginePhases>, EngineError> FakeEngine::run_pull(
    const std::filesystem::path&, const std::filesystem::path& video_path,
    const records::EncounterDb&) {
  std::lock_guard lock(mutex_);
  pulls_.push_back(video_path);
  auto it = answers_.find(video_path);
  if (it == answers_.end()) return std::optional<EnginePhases>();
  return it->second;
}

}  // namespace dl::orchestrator
