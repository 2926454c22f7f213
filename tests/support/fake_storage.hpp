// A file in the fake service's storage, fetched by signed links: GET of its
// path answers the whole file (200), a range "bytes=N-" or "bytes=N-M" (206
// with its content-range) or 416 past the end, to any page (the answers allow
// every origin, as a media CDN does); the next answers can be cut after a byte
// count. The bytes come from a 1 MiB random block repeated, so files of any
// size cost no memory, or from a real file held in memory (a video a browser
// plays).
//
//   FakeStorage video(service, "/storage/rec-1.mp4", 5'000'000);
//   video.cut_next_after(2'000'000);       // the next answer stops there
//   std::string link = video.url();        // origin + path
//   FakeStorage real(service, "/storage/rec-2.mp4", FakeStorage::Contents{bytes});
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.hpp"

namespace dl::testing {

class FakeStorage {
 public:
  // The bytes of a real file.
  struct Contents {
    std::string bytes;
  };

  FakeStorage(FakeService& service, std::string path, std::uint64_t size, std::uint32_t seed = 1);
  FakeStorage(FakeService& service, std::string path, Contents contents);

  std::string url() const;
  std::uint64_t size() const;
  // The file's bytes (for small files).
  std::string bytes() const;
  // The next answer with a body closes the connection after `bytes` of it.
  void cut_next_after(std::uint64_t bytes);
  // The stored file becomes another one (the source changed).
  void replace(std::uint64_t size, std::uint32_t seed);
  // The "range" headers of every request so far (none: no header).
  std::vector<std::optional<std::string>> ranges() const;

  struct State;

 private:
  void serve();

  FakeService& service_;
  std::string path_;
  std::shared_ptr<State> state_;
};

// The service's side of one cloud recording whose video is `video`: GET
// /api/v1/recordings/{id} (the record), .../download (a link to the video with
// its size), .../playback (the same link to play, kind "mp4") and .../tracks
// (`tracks_json`, an array of track items). `video` must outlive the routes.
void serve_cloud_recording(FakeService& service, const std::string& id,
                           const std::string& recording_json, const FakeStorage& video,
                           const std::string& tracks_json = "[]");

}  // namespace dl::testing
