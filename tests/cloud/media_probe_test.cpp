// The media host guard and the remote MP4 probe against files the fake
// service serves with and without byte ranges.
#include "cloud/media_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cloud/cloud_fixture.hpp"
#include "cloud/endpoint.hpp"

namespace dl::cloud {
namespace {

using testing::FakeReply;
using testing::FakeRequest;

std::string box(const std::string& type, std::uint32_t size, const std::string& payload = "") {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  out += type;
  out += payload;
  out.resize(size, '\0');
  return out;
}

// Answers GET `path` with `file`, honouring Range unless told not to.
void serve_file(testing::FakeService& service, const std::string& path, std::string file,
                bool ranges) {
  service.route("GET", path, [file = std::move(file), ranges](const FakeRequest& request) {
    const auto range = request.header("range");
    FakeReply reply;
    reply.header("Content-Type", "video/mp4");
    if (!ranges || !range) {
      reply.body = file;
      return reply;
    }
    std::uint64_t first = 0, last = 0;
    std::sscanf(range->c_str(), "bytes=%lu-%lu", &first, &last);
    last = std::min<std::uint64_t>(last, file.size() - 1);
    reply.status = 206;
    reply.body = file.substr(first, last - first + 1);
    reply.header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, file.size()));
    return reply;
  });
}

class MediaProbeTest : public testing::CloudTest {
 protected:
  std::vector<std::string> report(const std::string& path) {
    run(probe_remote_media(service_->origin() + path, "clip"));
    return logs_->messages_of("video_probe");
  }
  static bool starts(const std::string& line, const std::string& prefix) {
    return line.rfind(prefix, 0) == 0;
  }
};

TEST_F(MediaProbeTest, AFastStartFileWithRanges) {
  const std::string moov = box("moov", 1000, box("trak", 200, "....avc1....mp4a"));
  const std::string file = box("ftyp", 24) + moov + box("mdat", 5'000'000);
  serve_file(*service_, "/media/a.mp4", file, true);
  const auto lines = report("/media/a.mp4");
  ASSERT_EQ(lines.size(), 7u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(starts(lines[0], "clip: range 0-65535: status 206 (range ok), erstes byte "));
  EXPECT_NE(lines[0].find(", 65536 B in "), std::string::npos);
  EXPECT_EQ(lines[1],
            "clip: header: content-length=65536 · content-range=bytes 0-65535/5001024 · "
            "content-type=video/mp4");
  EXPECT_EQ(lines[2], "clip: dateigroesse 5.0 MB");
  EXPECT_EQ(lines[3], "clip: boxen: ftyp@0.0MB(0.00MB) · moov@0.0MB(0.00MB) · mdat@0.0MB(5.00MB)");
  EXPECT_EQ(lines[4], "clip: aufbau: moov vorne bei 24 B (0.00 MB), faststart");
  EXPECT_TRUE(starts(lines[5], "clip: moov 0.00 MB geladen in "));
  EXPECT_NE(lines[5].find(" ms: avc1, mp4a"), std::string::npos);
  EXPECT_TRUE(starts(lines[6], "clip: durchsatz mitte: "));
  EXPECT_NE(lines[6].find("(2097152 B in "), std::string::npos);
  EXPECT_NE(lines[6].find("cdn-cache=-)"), std::string::npos);
  auto fetched = service_->requests_to("GET", "/media/a.mp4");
  ASSERT_EQ(fetched.size(), 3u);
  EXPECT_EQ(fetched[0].header("range"), "bytes=0-65535");
  EXPECT_EQ(fetched[1].header("range"), "bytes=24-1023");
  EXPECT_EQ(fetched[2].header("range"), "bytes=2500512-4597663");
  EXPECT_EQ(fetched[0].header("authorization"), std::nullopt);
  EXPECT_EQ(fetched[0].header("x-app-version"), std::nullopt);
}

TEST_F(MediaProbeTest, AServerThatIgnoresRangesIsReadNoFurtherThanTheFirstRange) {
  std::string file = box("ftyp", 24) + box("mdat", 3'000'000) + box("moov", 100, "avc1");
  serve_file(*service_, "/media/b.mp4", file, false);
  const auto lines = report("/media/b.mp4");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_NE(lines[0].find("status 200 (RANGE IGNORIERT)"), std::string::npos);
  EXPECT_NE(lines[0].find(", 65536 B in "), std::string::npos);
  EXPECT_EQ(lines[2], "clip: dateigroesse 3.0 MB");
  EXPECT_EQ(lines[3], "clip: boxen: ftyp@0.0MB(0.00MB) · mdat@0.0MB(3.00MB)");
  EXPECT_EQ(lines[4], "clip: aufbau: moov nicht in den ersten Boxen gefunden");
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(service_->requests_to("GET", "/media/b.mp4").size(), 1u);
}

TEST_F(MediaProbeTest, NoSizeMeansNoWalk) {
  service_->route("GET", "/media/c.mp4",
                  [](const FakeRequest&) { return FakeReply::json(box("ftyp", 24), 206); });
  const auto lines = report("/media/c.mp4");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "clip: dateigroesse unbekannt");
}

TEST(MediaBoxes, HeadersAndVerdicts) {
  EXPECT_EQ(parse_box_header("short", 0, 100), std::nullopt);
  auto whole = parse_box_header(box("mdat", 8).replace(0, 4, std::string(4, '\0')), 40, 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size, 60u);  // size 0: to the end of the file
  std::string large = box("mdat", 16);
  large.replace(0, 4, std::string("\0\0\0\1", 4));
  large.replace(8, 8, std::string("\0\0\0\1\0\0\0\0", 8));
  EXPECT_EQ(parse_box_header(large, 0, 1).value().size, 4294967296u);
  EXPECT_EQ(parse_box_header(large.substr(0, 12), 0, 1), std::nullopt);
  EXPECT_EQ(parse_box_header(box("a\x01\x7f~", 8), 0, 8).value().type, "a??~");

  using Boxes = std::vector<BoxEntry>;
  EXPECT_EQ(judge_moov_placement(
                Boxes{{"ftyp", 0, 24}, {"moov", 24, 1000}, {"moof", 1024, 10}, {"moof", 1034, 10}},
                2000, false),
            "FRAGMENTIERT (2+ moof): Player muss Fragmente lesen, um Laenge und Sprungziele zu "
            "kennen");
  EXPECT_EQ(judge_moov_placement(Boxes{{"ftyp", 0, 24}}, 24, true),
            "KEIN moov: Datei unvollstaendig oder kaputt");
  EXPECT_EQ(judge_moov_placement(
                Boxes{{"ftyp", 0, 24}, {"mdat", 24, 3'000'000}, {"moov", 3'000'024, 500'000}},
                3'500'024, true),
            "moov HINTEN bei 3.0 von 3.5 MB: Player braucht eine Range-Anfrage ans Dateiende");
  EXPECT_EQ(name_media_codecs("xxhev1yyOpusmvex"), "hev1, Opus, mvex(fragmentiert)");
  EXPECT_EQ(name_media_codecs("nothing"), "keine bekannten Codecs");
}

TEST(MediaBoxes, SizesFromContentRangeOrLength) {
  using H = HeaderList;
  EXPECT_EQ(parse_content_range(H{{"content-range", "bytes 0-9/12345"}}, 206), 12345u);
  EXPECT_EQ(parse_content_range(H{{"content-range", "bytes 0-9/*"}, {"content-length", "10"}}, 206),
            std::nullopt);
  EXPECT_EQ(parse_content_range(H{{"content-length", "+77"}}, 200), 77u);
  EXPECT_EQ(parse_content_range(H{{"content-length", "77"}}, 206), std::nullopt);
  EXPECT_EQ(list_probe_headers(H{{"server", "x"}, {"age", "\x01"}, {"content-type", "video/mp4"}}),
            "content-type=video/mp4 · server=x · age=?");
}

TEST_F(MediaProbeTest, OnlyTheServiceAndCdnDomainsAreMediaHosts) {
  set_service_origin("https://dusklanterns.app");
  const std::pair<std::string, bool> cases[] = {
      {"https://dusklanterns.app/v.mp4", true},
      {"https://a.b.DuskLanterns.app/v.mp4", true},
      {"https://cdn.dusklanterns.net/v.mp4", true},
      {"https://x.media.dusklanterns.net/v.mp4", true},
      {"https://notdusklanterns.app/v.mp4", false},
      {"https://dusklanterns.app.evil.example/v.mp4", false},
      {"no address", false},
  };
  for (const auto& [address, allowed] : cases)
    EXPECT_EQ(is_allowed_media_host(address), allowed) << address;
  EXPECT_EQ(logs_->messages_of("dusklanterns::cloud::recordings"),
            (std::vector<std::string>{"ignoring a playback URL on notdusklanterns.app",
                                      "ignoring a playback URL on dusklanterns.app.evil.example"}));
}

}  // namespace
}  // namespace dl::cloud
