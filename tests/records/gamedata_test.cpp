// Reading the engine release, the game-data manifest, the remote configuration and
// the diagnostics receipt.
#include "records/gamedata.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"
#include "records/meter.hpp"
#include "support/read_errors.hpp"

namespace dl::records {
namespace {

using dl::test::error_of;
using dl::test::Case;

TEST(GameDataRead, EngineRelease) {
  const Case cases[] = {
      {R"({"version":"1.4.0","api":2,"url":"http://x","sha256":"AB","signature":"s","x":[{}]})",
       "ok"},
      {R"({"version":"1","api":1,"url":"u","sha256":"h"})", "missing field `signature`"},
      {R"({"api":1,"sha256":"h","signature":"s"})", "missing field `version`"},
      {R"({"version":"1","api":1.0,"url":"u","sha256":"h","signature":"s"})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":"1","api":-1,"url":"u","sha256":"h","signature":"s"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"version":null})", "invalid type: null, expected a string"},
      {R"({"url":"a","url":"b"})", "duplicate field `url`"},
      {R"(["1",1,"u","h"])", "invalid length 4, expected struct EngineRelease with 5 elements"},
      {R"({"version":"1","api":1,"url":"u","sha256":"h","signature":"s"} x)",
       "trailing characters"},
      {"", "EOF while parsing a value"},
      {"1", "invalid type: integer `1`, expected struct EngineRelease"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<EngineRelease>(c.text), c.error);
  }
}

TEST(GameDataRead, ManifestConfigAndReceipt) {
  auto manifest = json::from_text<GameDataManifest>(
      R"({"icon_base":"https://cdn/icons/","files":[{"kind":"spells","url":"/gd/spells.json",)"
      R"("sha256":null,"bytes":1024},["timers","/gd/t.json",null,null]]})");
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_FALSE(manifest->build);
  ASSERT_EQ(manifest->files.size(), 2u);
  EXPECT_EQ(manifest->files[0].bytes, 1024);
  EXPECT_EQ(manifest->files[1].kind, "timers");

  const Case manifests[] = {
      {R"({"build":null,"icon_base":"i","files":[]})", "ok"},
      {R"({"build":"11.2.7"})", "missing field `icon_base`"},
      {R"({"icon_base":"i"})", "missing field `files`"},
      {R"({"icon_base":"i","files":null})", "invalid type: null, expected a sequence"},
      {R"({"icon_base":"i","files":[],"files":[]})", "duplicate field `files`"},
      {R"(["b","i"])", "invalid length 2, expected struct GameDataManifest with 3 elements"},
      {R"([null,"i",[]])", "ok"},
      {R"({"icon_base":"i","files":[{"kind":"k"}]})", "missing field `url`"},
      {R"({"icon_base":"i","files":[["k","u",null]]})",
       "invalid length 3, expected struct GameDataFile with 4 elements"},
      {R"({"icon_base":"i","files":[{"kind":"k","url":"u","bytes":1.5}]})",
       "invalid type: floating point `1.5`, expected i64"},
  };
  for (const Case& c : manifests) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<GameDataManifest>(c.text), c.error);
  }

  EXPECT_EQ(error_of<RemoteAppConfig>("{}"), "ok");
  EXPECT_EQ(error_of<RemoteAppConfig>("[null]"), "ok");
  EXPECT_EQ(error_of<RemoteAppConfig>("[]"),
            "invalid length 0, expected struct AppConfig with 1 element");
  EXPECT_EQ(error_of<DiagnosticsReceipt>("{}"), "missing field `code`");
  EXPECT_EQ(error_of<DiagnosticsReceipt>(R"({"code":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(error_of<DiagnosticsReceipt>(R"(["A1","B2"])"), "trailing characters");
}

TEST(GameDataRead, Announcements) {
  auto minimal = json::from_text<Announcement>(R"({"id":"a1","type":"news","title":"T"})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->body, "");
  EXPECT_EQ(minimal->display, "modal");
  EXPECT_FALSE(minimal->link);

  const Case cases[] = {
      {R"(["a","t","T","b",null,null,"banner",null])", "ok"},
      {"[]", "invalid length 0, expected struct Announcement with 8 elements"},
      {R"(["a","t"])", "invalid length 2, expected struct Announcement with 8 elements"},
      {R"(["a","t","T"])", "invalid length 4, expected struct Announcement with 8 elements"},
      {R"(["a","t","T","b"])", "invalid length 4, expected struct Announcement with 8 elements"},
      {R"(["a","t","T","b",null])",
       "invalid length 5, expected struct Announcement with 8 elements"},
      {R"(["a","t","T","b",null,null])",
       "invalid length 7, expected struct Announcement with 8 elements"},
      {R"(["a","t","T","b",null,null,"m"])",
       "invalid length 7, expected struct Announcement with 8 elements"},
      {R"(["a","t","T","b",null,null,"m",null,1])", "trailing characters"},
      {R"({"id":1,"type":"t","title":"T"})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","title":"T"})", "missing field `type`"},
      {R"({"id":"a","type":"t","title":"T","body":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","type":"t","title":"T","display":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"a","type":"t","title":"T","link":null,"link":"x"})", "duplicate field `link`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Announcement>(c.text), c.error);
  }
  auto written = json::write_text(*minimal);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written,
            R"({"id":"a1","type":"news","title":"T","body":"","link":null,"link_label":null,)"
            R"("display":"modal","image_url":null})");
}

}  // namespace
}  // namespace dl::records
