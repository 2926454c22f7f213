#include "library/backend.hpp"

#include <system_error>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace dl::library {
namespace {

namespace fs = std::filesystem;

BackendError background_failed() { return BackendError::io_error("background task failed"); }

// Runs `job` (returning Result<T, BackendError>) on the blocking pool of the
// awaiting task's runtime.
template <typename T, typename F>
BackendTask<Result<T, BackendError>> blocking(F job) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) co_return Err(background_failed());
  auto joined = co_await rt->spawn_blocking(std::move(job));
  if (!joined) co_return Err(background_failed());
  co_return std::move(*joined);
}

class LocalBackend : public StorageBackend {
 public:
  explicit LocalBackend(fs::path root) : root_(std::move(root)) {}

  std::string id() const override { return "local"; }
  std::string display_name() const override { return "Local (this PC)"; }
  bool is_remote() const override { return false; }

  BackendTask<Result<void, BackendError>> ensure_dir() override {
    auto job = [root = root_]() -> Result<void, BackendError> {
      std::error_code ec;
      fs::create_directories(root, ec);
      if (ec) return Err(BackendError::io_error(ec));
      return Ok();
    };
    co_return co_await blocking<void>(std::move(job));
  }

  BackendTask<Result<StoredEntry, BackendError>> store(fs::path source, RecordingSummary recording,
                                                       Progress progress) override {
    const fs::path dest = root_ / store_file_task(recording);
    auto size_job = [source]() -> Result<std::uint64_t, BackendError> {
      std::error_code ec;
      const auto status = fs::status(source, ec);
      if (ec || !fs::exists(status)) {
        return Err(BackendError::io_error(
            ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
      }
      const auto size = fs::file_size(source, ec);
      if (ec) return Err(BackendError::io_error(ec));
      return size;
    };
    auto size = co_await blocking<std::uint64_t>(std::move(size_job));
    if (!size) co_return Err(std::move(size).error());

    auto rename_job = [source, dest]() -> Result<bool, BackendError> {
      std::error_code ec;
      fs::rename(source, dest, ec);
      return !ec;
    };
    auto renamed = co_await blocking<bool>(std::move(rename_job));
    if (!renamed) co_return Err(std::move(renamed).error());
    if (!*renamed) {
      auto copy_job = [source, dest]() -> Result<void, BackendError> {
        std::error_code ec;
        fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
        if (ec) return Err(BackendError::io_error(ec));
        return Ok();
      };
      auto copied = co_await blocking<void>(std::move(copy_job));
      if (!copied) co_return Err(std::move(copied).error());
      auto remove_job = [source]() -> Result<void, BackendError> {
        std::error_code ec;
        fs::remove(source, ec);  // a source left behind is not an error
        return Ok();
      };
      (void)co_await blocking<void>(std::move(remove_job));
    }
    if (progress) progress(*size, *size);
    co_return StoredEntry{clone_recording_summary(recording), dest.string(), std::nullopt};
  }

  BackendTask<Result<std::uint64_t, BackendError>> copy(fs::path source, fs::path destination,
                                                        Progress progress) override {
    auto job = [source, destination]() -> Result<std::uint64_t, BackendError> {
      std::error_code ec;
      fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
      if (ec) return Err(BackendError::io_error(ec));
      const auto size = fs::file_size(destination, ec);
      return ec ? std::uint64_t{0} : size;
    };
    auto copied = co_await blocking<std::uint64_t>(std::move(job));
    if (copied && progress) progress(*copied, *copied);
    co_return copied;
  }

  BackendTask<Result<std::vector<StoredEntry>, BackendError>> list() override {
    co_return std::vector<StoredEntry>{};
  }

  BackendTask<Result<void, BackendError>> delete_files(std::vector<std::string> paths) override {
    for (const auto& path : paths) {
      auto job = [path]() -> Result<void, BackendError> {
        std::error_code ec;
        if (!fs::remove(path, ec) && !ec)
          ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (ec) return Err(BackendError::backend("delete " + path + ": " + ec.message()));
        return Ok();
      };
      auto removed = co_await blocking<void>(std::move(job));
      if (!removed) co_return Err(std::move(removed).error());
    }
    co_return Ok();
  }

 private:
  fs::path root_;
};

}  // namespace

RecordingSummary clone_recording_summary(const RecordingSummary& summary) { return summary; }

std::string store_file_task(const RecordingSummary& summary) {
  std::string title = summary.title;
  for (char& c : title) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  return std::to_string(summary.id) + "-" + title + ".mkv";
}

BackendTask<Result<std::optional<std::string>, BackendError>> StorageBackend::status_text() {
  co_return std::optional<std::string>{};
}

Result<std::shared_ptr<StorageBackend>, BackendError> storage_backend_registry(
    const config::BackendConfig& config) {
  if (config.kind != "local") {
    DL_WARN("dusklanterns::backend::registry",
            "config names storage backend '{}', which this build does not have — using local "
            "storage",
            config.kind);
  }
  return std::shared_ptr<StorageBackend>(std::make_shared<LocalBackend>(config.local_root));
}

}  // namespace dl::library
