// The service's upload endpoints on a FakeService, and the object storage
// behind the pre-signed addresses they hand out: a second HTTPS server of its
// own (certificate of the same TestCa) that reads PUT bodies as they stream in,
// so that faults can strike in the middle of a part.
//
//   FakeUploads uploads(ca, service, {.part_size = 1 << 20});
//   uploads.storage_fault(3, StorageFault::cut_mid_body());   // part 3, once
//   ... run an upload ...
//   uploads.object_sha256(uploads.last_upload_id()) == sha256 of the file
//
// Routes: POST /api/v1/uploads, GET /api/v1/uploads/{id}, POST .../parts,
// .../complete, .../abort; POST /api/v1/recordings/{id}/tracks and
// .../tracks/{track}/complete. Storage: PUT /store/{key} answers 200 with an
// ETag (the part's SHA-256 in hex), 403 for an address marked refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "support/test_ca.hpp"

namespace dl::testing {

struct StorageFault {
  enum class Kind { CutMidBody, Status, NoEtag, Slow };
  Kind kind = Kind::Status;
  unsigned status = 503;                   // Status
  std::chrono::milliseconds pause{0};      // Slow: waited after every 64 KiB read
  std::string body;                        // Status: the error body

  static StorageFault cut_mid_body() { return {Kind::CutMidBody}; }
  static StorageFault status_code(unsigned status, std::string body = "") {
    return {Kind::Status, status, {}, std::move(body)};
  }
  static StorageFault no_etag() { return {Kind::NoEtag}; }
  static StorageFault slow(std::chrono::milliseconds pause) { return {Kind::Slow, 200, pause}; }
};

struct FakeUploadOptions {
  std::uint64_t part_size = 1 << 20;
  // Keep no bytes, only counts and hashes of the parts (the benchmark).
  bool discard = false;
};

class FakeUploads {
 public:
  FakeUploads(const TestCa& ca, FakeService& service, FakeUploadOptions options = {});
  ~FakeUploads();
  FakeUploads(const FakeUploads&) = delete;
  FakeUploads& operator=(const FakeUploads&) = delete;

  // Faults for part `n` of any upload, used in order, each once.
  void storage_fault(std::uint32_t n, StorageFault fault);
  // At the next completion, part `n` is gone from the storage (once).
  void lose_part_at_completion(std::uint32_t n);
  // Every PUT from now on is slowed.
  void slow_storage(std::chrono::milliseconds pause_per_64k);

  // The last upload opened, "" before any.
  std::string last_upload_id() const;
  // The parts the storage holds for an upload (part number -> byte count).
  std::map<std::uint32_t, std::uint64_t> stored_parts(const std::string& upload_id) const;
  // Set by a completion: the parts in order, joined; hex SHA-256 of it.
  std::optional<std::string> object_sha256(const std::string& upload_id) const;
  bool aborted(const std::string& upload_id) const;
  // Every PUT the storage got (completed or not), as "{upload}/{n}".
  std::vector<std::string> puts() const;
  // Waits (real time) until the storage holds `count` parts of the last upload.
  bool wait_for_stored(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  std::uint64_t bytes_received() const;
  // The bytes the storage holds of a recording's track, once PUT.
  std::optional<std::string> track_bytes(const std::string& recording_id,
                                         const std::string& name) const;
  // A completed upload's object: its parts in order, joined.
  std::optional<std::string> object_bytes(const std::string& upload_id) const;
  // The tracks PUT for a recording, in name order.
  struct StoredTrack {
    std::string kind;
    std::string name;
    std::string bytes;
  };
  std::vector<StoredTrack> recording_tracks(const std::string& recording_id) const;
  // "https://127.0.0.1:PORT" of the storage.
  std::string storage_origin() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Hex SHA-256 of a file's bytes.
std::string file_sha256(const std::string& path);

}  // namespace dl::testing
