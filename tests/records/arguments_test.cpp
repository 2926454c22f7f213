// Records read from command arguments: required keys, nulls, number kinds, array
// forms, snake_case keys only, and the lists they arrive in.
#include "records/arguments.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/record.hpp"
#include "records/library.hpp"
#include "records/service.hpp"

namespace dl::records {
namespace {

// The reading error, or "" when the text reads as T.
template <typename T>
std::string error_of(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  if (!value) return "unparsed";
  auto r = json::from_value<T>(*value);
  return r ? std::string() : r.error().message;
}

template <typename T>
T read_ok(const std::string& text) {
  auto r = json::from_value<T>(*json::parse(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : T{};
}

struct ErrorCase {
  const char* name;
  std::function<std::string(const std::string&)> read;
  const char* input;
  const char* expected;  // "" reads
};

TEST(ArgumentsTest, ReadingErrors) {
  const ErrorCase cases[] = {
      {"MixTrack", error_of<MixTrack>, R"({"path": "a.m4a"})", "missing field `volume`"},
      {"MixTrack", error_of<MixTrack>, R"({"volume": 1})", "missing field `path`"},
      {"MixTrack", error_of<MixTrack>, R"({"path": "a.m4a", "volume": true})",
       "invalid type: boolean `true`, expected f32"},
      {"MixTrack", error_of<MixTrack>, R"({"path": 1, "volume": "x"})",
       "invalid type: integer `1`, expected a string"},
      {"MixTrack", error_of<MixTrack>, R"({"path": "a", "volume": 1, "label": "Game"})", ""},
      {"MixTrack", error_of<MixTrack>, R"(["a"])",
       "invalid length 1, expected struct MixTrack with 2 elements"},
      {"MixTrack", error_of<MixTrack>, R"(["a", 1, 2])",
       "invalid length 3, expected fewer elements in array"},
      {"MixTrack", error_of<MixTrack>, R"("a")",
       "invalid type: string \"a\", expected struct MixTrack"},
      {"AudioTrackInput", error_of<AudioTrackInput>, R"({"path": "a.m4a"})",
       "missing field `volume`"},
      {"AudioTrackInput", error_of<AudioTrackInput>, R"([null])",
       "invalid length 1, expected struct AudioTrackInput with 2 elements"},
      {"AudioTrackInput", error_of<AudioTrackInput>, R"([null, 0.5])", ""},
      {"ScriptPullJob", error_of<ScriptPullJob>, R"({"id": "r1"})", "missing field `context`"},
      {"ScriptPullJob", error_of<ScriptPullJob>, R"({"context": 1})", "missing field `id`"},
      {"ScriptPullJob", error_of<ScriptPullJob>, R"({"id": "r1", "context": null})", ""},
      {"RelinkPair", error_of<RelinkPair>, R"({"localId": "r1", "cloudId": "c1"})",
       "missing field `local_id`"},
      {"RelinkPair", error_of<RelinkPair>, R"({"local_id": "r1"})", "missing field `cloud_id`"},
      {"PullMatchRequest", error_of<PullMatchRequest>,
       R"({"local_id": "r1", "guild_id": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"PullMatchRequest", error_of<PullMatchRequest>, R"({"local_id": "r1", "guild_id": 5.0})",
       "invalid type: floating point `5.0`, expected i64"},
      {"PullMatchRequest", error_of<PullMatchRequest>, R"([])",
       "invalid length 0, expected struct PullMatchRequest with 2 elements"},
      {"PullMatchRequest", error_of<PullMatchRequest>, R"(["r1", 1, 2])",
       "invalid length 3, expected fewer elements in array"},
      {"NewInvite", error_of<NewInvite>, R"({"role": "member", "upload_permissions": 5})",
       "invalid type: integer `5`, expected struct UploadPermissions"},
      {"NewInvite", error_of<NewInvite>, R"({"max_uses": 3})", "missing field `role`"},
      {"QueuedUpload", error_of<QueuedUpload>,
       R"({"id": "r", "title": "t", "guild_id": 1, "status": "", "held_reason": null,
           "held_details": null, "upload_id": "u", "error": null})",
       "missing field `auto`"},
      {"QueuedDownload", error_of<QueuedDownload>,
       R"({"cloud_id": "c", "title": "t", "status": "x", "received": null})",
       "invalid type: null, expected i64"},
      {"QueuedDownload", error_of<QueuedDownload>, R"({"cloud_id": "c", "status": "x"})",
       "missing field `title`"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.input);
    EXPECT_EQ(c.read(c.input), c.expected);
  }
}

TEST(ArgumentsTest, OptionalAndNumberValues) {
  EXPECT_EQ(read_ok<AudioTrackInput>(R"({"volume": 0.5})"), (AudioTrackInput{std::nullopt, 0.5f}));
  EXPECT_EQ(read_ok<AudioTrackInput>(R"({"path": null, "volume": 0.5})"),
            (AudioTrackInput{std::nullopt, 0.5f}));
  EXPECT_EQ(read_ok<MixTrack>(R"({"path": "a.m4a", "volume": 2})"), (MixTrack{"a.m4a", 2.0f}));
  // The nearest single-precision value of the number.
  EXPECT_EQ(read_ok<MixTrack>(R"(["b", 0.1])").volume, 0.1f);
  EXPECT_EQ(read_ok<PullMatchRequest>(R"({"local_id": "r1", "guild_id": null})").guild_id,
            std::nullopt);
  EXPECT_EQ(read_ok<PullMatchRequest>(R"(["r1"])"), (PullMatchRequest{"r1", std::nullopt}));
  EXPECT_EQ(read_ok<PullMatchRequest>(R"(["r1", -4])"), (PullMatchRequest{"r1", -4}));
}

TEST(ArgumentsTest, ScriptContextIsKeptAsGiven) {
  const char* contexts[] = {"null", "[1,2]", "\"x\"", R"({"a":{"b":[true]}})"};
  for (const char* context : contexts) {
    SCOPED_TRACE(context);
    auto job = read_ok<ScriptPullJob>(std::string(R"({"id": "r1", "context": )") + context + "}");
    EXPECT_EQ(job.id, "r1");
    EXPECT_EQ(job.context, *json::parse(context));
  }
}

TEST(ArgumentsTest, QueueEntriesAndInvites) {
  auto up = read_ok<QueuedUpload>(
      R"({"id": "r", "title": "t", "status": "", "auto": false, "held_details": {"a": [1]}})");
  EXPECT_EQ(up.status, "");
  ASSERT_TRUE(up.held_details);
  EXPECT_EQ(*up.held_details, *json::parse(R"({"a":[1]})"));
  EXPECT_EQ(read_ok<QueuedDownload>(R"({"cloud_id": "c", "title": "t", "status": "x"})").received,
            0);
  auto invite = read_ok<NewInvite>(R"({"role": "member", "upload_permissions": null})");
  EXPECT_EQ(invite, (NewInvite{"member", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ArgumentsTest, ListsFailWhole) {
  auto ok = json::from_value<std::vector<RelinkPair>>(
      *json::parse(R"([{"local_id": "a", "cloud_id": "b"}, ["c", "d"]])"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (std::vector<RelinkPair>{{"a", "b"}, {"c", "d"}}));
  auto bad = json::from_value<std::vector<MixTrack>>(
      *json::parse(R"([{"path": "a", "volume": 1}, {"path": "b"}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `volume`");
}

}  // namespace
}  // namespace dl::records
