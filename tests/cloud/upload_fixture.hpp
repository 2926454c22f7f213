// The set-up of the upload tests: the client's fake service with its upload
// endpoints and storage, a library with one recording whose video is a file
// of random bytes, and the services an upload runs on.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_fixture.hpp"
#include "cloud/upload_driver.hpp"
#include "library/db.hpp"
#include "support/fake_uploads.hpp"

namespace dl::testing {

class EventLog final : public AppHandle {
 public:
  Result<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    return Ok();
  }
  std::vector<std::string> payloads(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

inline constexpr std::uint64_t kPartSize = 256 * 1024;

class UploadTest : public CloudTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A recording with a video of `size` random bytes; its id.
  std::string add_recording(std::uint64_t size, const std::string& id = "rec-local-1");
  std::filesystem::path video_path(const std::string& id) const {
    return files_.path() / (id + ".mp4");
  }
  // A column of the recording's row as text ("NULL" for null).
  std::string column(const std::string& id, const std::string& name);
  std::vector<std::string> pending_aborts();

  cloud::UploadServices services();
  Result<cloud::UploadOutcome, cloud::CloudError> upload(const std::string& id);

  TempDir files_{"dl-upload-files"};
  std::unique_ptr<FakeUploads> uploads_;
  runtime::Locked<library::LibraryDb> db_;
  cloud::TransferRegistry registry_ = cloud::new_transfer_registry();
  runtime::Atomic<std::uint32_t> limit_ = runtime::make_atomic<std::uint32_t>(0);
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::vector<std::string> track_starts_;
};

}  // namespace dl::testing
