#include "library/cleanup.hpp"

#include <chrono>

#include "base/utf8.hpp"
#include "library/db.hpp"
#include "library/db_scans.hpp"
#include "library/detail/db_sql.hpp"
#include "library/folder.hpp"
#include "library/storage.hpp"
#include "log/log.hpp"

namespace dl::library {
namespace {

constexpr const char* kTarget = "dusklanterns::storage";
constexpr std::uint64_t kGb = 1'000'000'000;
constexpr std::uint64_t kMb = 1'000'000;
constexpr std::int64_t kMinAgeMs = 3'600'000;
constexpr std::int64_t kUnuploadedAgeMs = 86'399'999;

struct Kept {
  const CleanupCandidate* row;
  std::uint64_t size;
};

std::int64_t system_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool eligible(const CleanupCandidate& c, bool protect_unuploaded, std::int64_t now) {
  if (c.permanent || c.has_upload || !c.file_path) return false;
  if (c.kept_since > now) return false;
  const std::int64_t age = now - c.kept_since;
  if (age < kMinAgeMs) return false;
  if (protect_unuploaded && !(age > kUnuploadedAgeMs || c.has_cloud_record)) return false;
  return true;
}

class DbRows : public CleanupRows {
 public:
  explicit DbRows(LibraryDb& db) : db_(db) {}
  Result<std::vector<CleanupCandidate>, std::string> cleanup_candidates() override {
    auto rows = library::cleanup_candidates(db_);
    if (!rows) return Err(rows.error().message);
    return std::move(*rows);
  }
  bool delete_recording_row(const std::string& id) override {
    auto stmt = sql::Stmt::prepare(db_.connection.get(), "DELETE FROM recordings WHERE id = ?1");
    if (!stmt) return false;
    stmt->bind(1, std::string_view(id));
    if (!stmt->run()) return false;
    db_.bump_revision();
    return true;
  }

 private:
  LibraryDb& db_;
};

}  // namespace

CleanupOutcome cleanup_storage(LibraryDb& db, const std::filesystem::path& recordings_dir,
                               const CleanupPolicy& policy, const CleanupEnv& env) {
  DbRows rows(db);
  return cleanup_storage(rows, recordings_dir, policy, env);
}

CleanupOutcome cleanup_storage(CleanupRows& rows, const std::filesystem::path& recordings_dir,
                               const CleanupPolicy& policy, const CleanupEnv& env) {
  namespace fs = std::filesystem;
  auto& volumes = env.volumes ? *env.volumes : platform::storage::system_volumes();
  const bool has_cap = policy.storage_cap_gb != 0;
  const std::uint64_t cap = std::uint64_t{policy.storage_cap_gb} * kGb;
  const std::uint64_t floor = std::uint64_t{policy.min_free_gb} * kGb;

  std::optional<std::uint64_t> free_bytes;
  if (policy.min_free_gb != 0) {
    if (const auto space = disk_free_space(recordings_dir, volumes)) free_bytes = space->first;
  }

  const UsageMap usage = scan_recordings_dir(recordings_dir);
  std::uint64_t used = 0;
  for (const auto& [stem, size] : usage) used += size;

  const auto over_cap = [&] { return has_cap && used > cap; };
  bool floor_enforced = free_bytes.has_value();
  if (!over_cap() && !(floor_enforced && *free_bytes < floor)) return {};

  auto candidates = rows.cleanup_candidates();
  if (!candidates) {
    DL_WARN(kTarget, "storage cleanup: cleanup_candidates failed: {}", candidates.error());
    return {};
  }

  const std::int64_t now = env.now_ms ? *env.now_ms : system_now_ms();
  std::vector<Kept> kept;
  CleanupOutcome outcome;
  for (const auto& c : *candidates) {
    if (!eligible(c, policy.protect_unuploaded, now)) continue;
    // Only what the scan counted may go: a video elsewhere (a former
    // recordings folder) is neither counted nor deleted.
    if (!lies_inside(*c.file_path, recordings_dir)) {
      ++outcome.kept_outside;
      continue;
    }
    std::uint64_t size = 0;
    const std::string name = fs::path(*c.file_path).filename().string();
    const auto it = is_valid_utf8(name) ? usage.find(recording_stem(name)) : usage.end();
    if (it != usage.end()) size = it->second;
    kept.push_back({&c, size});
  }

  if (outcome.kept_outside > 0) {
    DL_INFO(kTarget,
            "storage cleanup: {} recording(s) outside the recordings folder {} are not counted "
            "and are kept",
            outcome.kept_outside, recordings_dir.string());
  }
  if (floor_enforced && *free_bytes < floor) {
    std::uint64_t total = 0;
    for (const auto& k : kept) total += k.size;
    if (*free_bytes + total < floor) {
      outcome.free_space_unreachable = true;
      DL_WARN(kTarget,
              "recordings volume is below {} GB free and deleting every eligible recording ({} "
              "MB) would not reach it — keeping them; free space elsewhere on the drive",
              policy.min_free_gb, total / kMb);
      floor_enforced = false;
    }
  }

  const auto floor_violated = [&] {
    return floor_enforced && *free_bytes + outcome.freed_bytes < floor;
  };
  if (over_cap() || floor_violated()) {
    for (const auto& k : kept) {
      if (!over_cap() && !floor_violated()) break;
      const std::string& path = *k.row->file_path;
      if (!delete_recording_files(path)) {
        DL_WARN(kTarget, "storage cleanup: could not delete {}, keeping its library entry", path);
        continue;
      }
      (void)rows.delete_recording_row(k.row->id);
      used = used > k.size ? used - k.size : 0;
      outcome.freed_bytes += k.size;
      ++outcome.deleted;
    }
  }

  if (outcome.deleted > 0) {
    DL_INFO(kTarget,
            "storage cleanup: removed {} oldest unprotected recording(s) (cap {} GB, min free {} "
            "GB, freed {} MB)",
            outcome.deleted, policy.storage_cap_gb, policy.min_free_gb, outcome.freed_bytes / kMb);
  }
  if (outcome.deleted > 0 || outcome.free_space_unreachable) {
    AppHandle* app = env.app ? env.app : app_handle();
    if (app) {
      (void)app->emit(
          "storage-cleaned",
          // Keys in ascending byte order, as the interface's listeners expect.
          fmt::format("{{\"capGb\":{},\"deleted\":{},\"freeSpaceUnreachable\":{},"
                      "\"freedBytes\":{},\"minFreeGb\":{}}}",
                      policy.storage_cap_gb, outcome.deleted,
                      outcome.free_space_unreachable ? "true" : "false", outcome.freed_bytes,
                      policy.min_free_gb));
    }
  }
  return outcome;
}

}  // namespace dl::library
