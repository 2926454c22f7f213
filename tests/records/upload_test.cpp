// Reading the upload answers: slot, part addresses, tracks, completion, server time.
#include "records/upload.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

using dl::test::error_of;
using dl::test::Case;

constexpr const char* kUpload =
    R"({"id":"u1","recording_id":"r1","status":"open","part_size_bytes":8388608,)"
    R"("part_count":3,"uploaded_parts":[{"n":1,"etag":"\"e1\"","size_bytes":8388608}],)"
    R"("expires_at":"2026-12-16T00:00:00Z"})";
constexpr const char* kRecording =
    R"({"id":"r1","status":"uploading","is_public":false,"content_type":"raid"})";
constexpr const char* kTrack =
    R"({"id":"t1","kind":"audio","name":"voice","content_type":"audio/mp4","status":"pending",)"
    R"("size_bytes":1024,"package_version":null})";

TEST(UploadRead, SlotAndUpload) {
  auto slot = json::from_text<UploadSlot>(std::string(R"({"upload":)") + kUpload +
                                          R"(,"recording":)" + kRecording + "}");
  ASSERT_TRUE(slot) << slot.error().text();
  EXPECT_EQ(slot->upload.part_count, 3u);
  ASSERT_EQ(slot->upload.uploaded_parts.size(), 1u);
  EXPECT_EQ(slot->upload.uploaded_parts[0].etag, "\"e1\"");
  EXPECT_EQ(slot->recording.id, "r1");

  const Case slots[] = {
      {R"({})", "missing field `upload`"},
      {R"({"upload":null})", "invalid type: null, expected struct Upload"},
      {R"([])", "invalid length 0, expected struct UploadSlot with 2 elements"},
  };
  for (const Case& c : slots) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<UploadSlot>(c.text), c.error);
  }
  EXPECT_EQ(error_of<UploadSlot>(std::string(R"({"upload":)") + kUpload + "}"),
            "missing field `recording`");

  const Case uploads[] = {
      {R"(["u","r","s",1,1,[],"e"])", "ok"},
      {R"(["u","r","s",1,1])", "invalid length 6, expected struct Upload with 7 elements"},
      {R"({"id":"u","recording_id":"r","status":"s","part_size_bytes":1,"part_count":1,)"
       R"("expires_at":"e"})",
       "ok"},
      {R"({"id":"u","recording_id":"r","status":"s","part_size_bytes":1,"part_count":1,)"
       R"("uploaded_parts":null,"expires_at":"e"})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"u","recording_id":"r","status":"s","part_size_bytes":1,)"
       R"("part_count":4294967296,"expires_at":"e"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"u","recording_id":"r","status":"s","part_size_bytes":-1,"part_count":1,)"
       R"("expires_at":"e"})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : uploads) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Upload>(c.text), c.error);
  }
}

TEST(UploadRead, PartsAndTracks) {
  const Case parts[] = {
      {R"({"parts":[]})", "ok"},
      {R"({"parts":[{"n":1,"url":"https://s/1","expires_at":"e"},[2,"https://s/2","e"]]})", "ok"},
      {R"({})", "missing field `parts`"},
      {R"({"parts":null})", "invalid type: null, expected a sequence"},
      {R"({"parts":[{"url":"u"}]})", "missing field `n`"},
      {R"({"parts":[{"n":1,"n":2}]})", "duplicate field `n`"},
      {R"({"parts":[[1,"u"]]})", "invalid length 2, expected struct UploadPartUrl with 3 elements"},
      {R"({"parts":[{"n":1.0,"url":"u","expires_at":"e"}]})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"([])", "invalid length 0, expected struct Parts with 1 element"},
  };
  for (const Case& c : parts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Parts>(c.text), c.error);
  }
  EXPECT_EQ(error_of<UploadedPart>(R"({"n":1,"etag":"e"})"), "missing field `size_bytes`");
  EXPECT_EQ(error_of<UploadedPart>(R"([1,"e"])"),
            "invalid length 2, expected struct UploadedPart with 3 elements");

  auto slot = json::from_text<TrackSlot>(std::string(R"({"track":)") + kTrack +
                                         R"(,"url":"https://s/t","expires_at":"e"})");
  ASSERT_TRUE(slot) << slot.error().text();
  EXPECT_FALSE(slot->track.package_version);
  const Case tracks[] = {
      {R"({"track":{"kind":"audio"},"url":"u","expires_at":"e"})", "missing field `id`"},
      {R"(["https://s/t","e"])", "invalid type: string \"https://s/t\", expected struct Track"},
      {R"({"url":"u","expires_at":"e"})", "missing field `track`"},
  };
  for (const Case& c : tracks) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<TrackSlot>(c.text), c.error);
  }
  const Case track_cases[] = {
      {R"(["t","audio","n","audio/mp4","ok",5,7])", "ok"},
      {R"(["t","audio","n","audio/mp4","ok",5])",
       "invalid length 6, expected struct Track with 7 elements"},
      {R"({"id":"t","kind":"k","name":"n","content_type":"c","status":"s","size_bytes":1,)"
       R"("package_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"t","kind":3})", "invalid type: integer `3`, expected a string"},
      {R"({"id":"t"})", "missing field `kind`"},
  };
  for (const Case& c : track_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Track>(c.text), c.error);
  }
}

TEST(UploadRead, CompletionAndServerTime) {
  EXPECT_EQ(error_of<Completed>(std::string(R"({"recording":)") + kRecording + "}"), "ok");
  EXPECT_EQ(error_of<Completed>("[]"),
            "invalid length 0, expected struct Completed with 1 element");
  EXPECT_EQ(error_of<Completed>(R"({"recording":null})"),
            "invalid type: null, expected struct Recording");
  EXPECT_EQ(error_of<ServerTime>(R"({"now":"2026-12-15T05:00:00+00:00"})"),
            "missing field `request_received_at`");
  EXPECT_EQ(error_of<ServerTime>(R"(["a","b","c"])"), "trailing characters");
}

TEST(UploadRead, DownloadAddresses) {
  struct Row {
    std::string (*read)(const std::string&);
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {error_of<Playback>, R"({"kind":"hls","expires_at":"e"})", "ok"},
      {error_of<Playback>, R"([null,"hls","e"])", "ok"},
      {error_of<Playback>, R"([null,"hls"])",
       "invalid length 2, expected struct Playback with 3 elements"},
      {error_of<Playback>, R"({"url":"u","expires_at":"e"})", "missing field `kind`"},
      {error_of<DownloadLink>, R"(["https://s/v",10,"video/mp4","e"])", "ok"},
      {error_of<DownloadLink>, R"({"url":"u","size_bytes":-1,"content_type":"c","expires_at":"e"})",
       "invalid value: integer `-1`, expected u64"},
      {error_of<DownloadLink>, R"(["u",10,"c"])",
       "invalid length 3, expected struct DownloadLink with 4 elements"},
      {error_of<TrackDownload>, R"(["t","audio","voice","audio/mp4","ready",5,null,null,"e"])",
       "ok"},
      {error_of<TrackDownload>, R"(["t","audio","voice","audio/mp4","ready",5,null,null])",
       "invalid length 8, expected struct TrackDownload with 9 elements"},
      {error_of<TrackDownload>,
       R"({"id":"t","kind":"k","name":"n","content_type":"c","status":"s","size_bytes":1,)"
       R"("expires_at":"e","extra":{"a":[1]}})",
       "ok"},
      {error_of<TrackDownload>,
       R"({"id":"t","kind":"k","name":"n","content_type":"c","status":"s","size_bytes":1})",
       "missing field `expires_at`"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.read(r.text), r.error);
  }
}

}  // namespace
}  // namespace dl::records
