// The set-up of the upload tests: the client's fake service with its upload
// endpoints and storage, a library with one recording whose video is a file
// of random bytes, and the services an upload runs on.
#pragma once

#include <string>
#include <vector>

#include "cloud/cloud_fixture.hpp"
#include "cloud/upload/upload_driver.hpp"
#include "library/db.hpp"
#include "support/fake_uploads.hpp"
#include "support/sent_events.hpp"

namespace dl::testing {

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
  std::shared_ptr<dl::test::SentEvents> events_ = std::make_shared<dl::test::SentEvents>();
  std::vector<std::string> track_starts_;
};

}  // namespace dl::testing
