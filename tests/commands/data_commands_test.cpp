// A pull's meter events from its analysis package, and game-data files
// fetched from the local fake service, through the dispatcher.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "analysis/package.hpp"
#include "cloud/endpoint.hpp"
#include "commands/helpers.hpp"
#include "commands/library_cell.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "net/http.hpp"
#include "platform/shell/shell.hpp"
#include "support/fake_service.hpp"
#include "support/meter_columns_reader.hpp"
#include "support/test_ca.hpp"
#include "wcl-parser/output.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
using dl::testing::FakeReply;
using dl::testing::FakeRequest;
using testing::Answer;

// ---- get_meter_events --------------------------------------------------------------

constexpr const char* kActors = R"({"meta": {}, "actors": [
  {"actor_id": 1, "name": "Anna-Realm", "unit_type": "player"},
  {"actor_id": 10, "name": "Boss", "unit_type": "creature", "npc_id": 900}
]})";

class MeterEvents : public testing::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    auto library = open_library_cell(data_ / "library.db");
    ASSERT_TRUE(library) << library.error();
    state_->db = std::move(*library);
    manage();
  }
  // A recording row whose video lies in the data folder.
  fs::path add(const std::string& id) {
    const fs::path video = data_ / (id + ".mp4");
    std::ofstream(video) << "video";
    auto guard = state_->db->lock();
    library::ActiveRecording rec;
    rec.id = id;
    rec.content_type = "raid";
    rec.title = "Pull";
    rec.started_at = 1'700'000'000'000;
    EXPECT_TRUE(library::insert_recording(**guard, rec));
    EXPECT_TRUE(library::run_statement(**guard, "UPDATE recordings SET file_path = ?1 WHERE id = ?2",
                                       {video.string(), id}));
    return video;
  }
  void write_package(const fs::path& video, const std::string& events) {
    ASSERT_TRUE(analysis::write_analysis_package(analysis::analysis_paths(video), events, kActors));
  }
};

std::string damage_table(std::int64_t amount) {
  wcl::WclEvent hit;
  hit.fight_id = 1;
  hit.t_ms = 1999;
  hit.event_type = "SPELL_DAMAGE";
  hit.source_actor_id = 1;
  hit.dest_actor_id = 10;
  hit.spell_id = 5;
  hit.amount = amount;
  auto bytes = wcl::build_event_columns({hit});
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

TEST_F(MeterEvents, RowsOfThePackageAndTheReadersMemo) {
  const fs::path video = add("pull");
  write_package(video, damage_table(1200));
  auto first = call("get_meter_events", R"({"id":"pull"})");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->ok) << first->json;
  auto rows = json::parse(first->json);
  ASSERT_TRUE(rows && rows->is_array());
  ASSERT_EQ(rows->as_array().size(), 1u) << first->json;
  const json::Value& row = rows->as_array()[0];
  EXPECT_EQ(row.find("source")->as_string(), "Anna");
  EXPECT_EQ(row.find("target")->as_u64(), 900u);
  EXPECT_EQ(row.find("amount")->as_i64(), 1200);
  EXPECT_TRUE(first->json.starts_with(R"([{"t":1,"ms":1999,"source":"Anna","target":900,)"))
      << first->json;

  // The same pull again is answered without reading its table.
  fs::remove(analysis::analysis_paths(video).events);
  std::ofstream(analysis::analysis_paths(video).events) << "not a table";
  EXPECT_EQ(call("get_meter_events", R"({"id":"pull"})"), first);
}

// A caller that reads the column form gets the list in it exactly where the
// JSON text would be parked, with the rows of that text; a shorter list
// stays JSON text, as do errors. 36,000 rows are too few to be sure of it
// by their count, 40,000 are not.
TEST_F(MeterEvents, AListComesInColumnsWhereItsTextWouldBeParked) {
  const std::vector<std::string> columns{"meter-columns"};
  const fs::path short_pull = add("short");
  write_package(short_pull, damage_table(1200));
  const auto plain = call("get_meter_events", R"({"id":"short"})");
  EXPECT_EQ(call("get_meter_events", R"({"id":"short"})", columns), plain);

  for (const int count : {30'000, 36'000, 40'000}) {
    SCOPED_TRACE(count);
    std::vector<wcl::WclEvent> hits;
    for (int i = 0; i < count; ++i) {
      wcl::WclEvent hit;
      hit.fight_id = 1;
      hit.t_ms = static_cast<std::uint32_t>(i * 7);
      hit.event_type = "SPELL_DAMAGE";
      hit.source_actor_id = 1;
      hit.dest_actor_id = 10;
      hit.spell_id = static_cast<std::uint32_t>(5 + i % 40);
      hit.amount = 100 + i;
      hits.push_back(hit);
    }
    auto table = wcl::build_event_columns(hits);
    ASSERT_TRUE(table);
    const std::string id = "long" + std::to_string(count);
    write_package(add(id), *table);
    const std::string args = R"({"id":")" + id + R"("})";
    const auto text = call("get_meter_events", args);
    const auto packed = call("get_meter_events", args, columns);
    ASSERT_TRUE(text && packed);
    ASSERT_TRUE(text->ok && text->form.empty()) << *text;
    const bool parked = text->json.size() >= platform::kParkedAnswerBytes;
    EXPECT_EQ(parked, count > 30'000) << text->json.size();
    if (!parked) {
      EXPECT_EQ(packed, text);
      continue;
    }
    EXPECT_EQ(packed->form, "meter-columns");
    auto read = dl::testing::read_meter_columns(packed->json);
    ASSERT_TRUE(std::holds_alternative<dl::testing::MeterColumnsRead>(read))
        << std::get<std::string>(read);
    auto parsed = json::parse(text->json);
    ASSERT_TRUE(parsed);
    const auto want = dl::testing::meter_rows_of_json(*parsed);
    ASSERT_TRUE(want);
    EXPECT_EQ(want->size(), std::size_t(count));
    EXPECT_TRUE(std::get<dl::testing::MeterColumnsRead>(read).rows == *want);
  }
  // Errors are no rows.
  EXPECT_EQ(call("get_meter_events", R"({"id":7})", columns)->form, "");
}

TEST_F(MeterEvents, WithoutAPackageTheAnswerIsEmptyAndAnUnusableTableFails) {
  add("bare");  // a video, no package
  EXPECT_EQ(call("get_meter_events", R"({"id":"bare"})"), (Answer{true, "[]"}));
  EXPECT_EQ(call("get_meter_events", R"({"id":"unknown"})"), (Answer{true, "[]"}));
  const fs::path broken = add("broken");
  write_package(broken, "PAR1 not really");
  auto answer = call("get_meter_events", R"({"id":"broken"})");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_TRUE(answer->json.starts_with("\"backend: ")) << answer->json;
  EXPECT_EQ(call("get_meter_events", R"({"id":7})"),
            (Answer{false, R"("invalid args `id` for command `get_meter_events`: )"
                           R"(invalid type: integer `7`, expected a string")"}));
}

// ---- gamedata_fetch ----------------------------------------------------------------

std::string gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class GamedataFetch : public testing::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    ASSERT_TRUE(ca_.ok());
    service_ = std::make_unique<dl::testing::FakeService>(ca_);
    ASSERT_FALSE(service_->origin().empty());
    cloud::set_service_origin(service_->origin());
    net::set_http_settings({ca_.ca_file(), false});
    manage();
  }
  void TearDown() override {
    DispatcherFixture::TearDown();
    cloud::set_service_origin(std::string(cloud::kServiceOrigin));
    net::set_http_settings({});
    service_.reset();
  }
  void serve(const std::string& path, FakeReply reply) {
    service_->route("GET", path, [reply](const FakeRequest&) { return reply; });
  }
  std::optional<Answer> fetch(const std::string& url) {
    return call("gamedata_fetch", json::to_text(json::Value(json::Object{{"url", json::Value(url)}})));
  }

  dl::testing::TestCa ca_;
  std::unique_ptr<dl::testing::FakeService> service_;
};

TEST_F(GamedataFetch, AnswersTheBodyAsTextWhateverItsStatus) {
  FakeReply plain;
  plain.body = "name,id\nBolt\xFF,5\n";
  plain.headers = {{"Content-Type", "text/csv"}};
  serve("/data/plain.csv", plain);
  FakeReply packed;
  packed.body = gzip("{\"spells\":[1,2,3]}\n");
  packed.headers = {{"Content-Type", "application/octet-stream"}};
  serve("/data/packed.json.gz", packed);
  FakeReply missing;
  missing.status = 404;
  missing.body = "<h1>Not here</h1>";
  missing.headers = {{"Content-Type", "text/html"}};
  serve("/data/missing", missing);
  FakeReply empty;
  empty.body = "";
  serve("/data/empty", empty);

  const std::pair<std::string, std::string> cases[] = {
      {"/data/plain.csv", json::to_text(json::Value("name,id\nBolt\xEF\xBF\xBD,5\n"))},
      {"/data/packed.json.gz", json::to_text(json::Value("{\"spells\":[1,2,3]}\n"))},
      {"/data/missing", R"("<h1>Not here</h1>")"},
      {"/data/empty", R"("")"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fetch(service_->origin() + path), (Answer{true, text}));
  }
  // Fetched directly: no token, no headers of the service's request builder.
  for (const auto& r : service_->requests()) EXPECT_FALSE(r.header("authorization"));
}

TEST_F(GamedataFetch, OnlyHttpsAddressesOfTheServiceAreFetched) {
  serve("/data/x", FakeReply::json("{}"));
  const std::string refused = R"("backend: gamedata_fetch: refused non-dusklanterns URL")";
  const std::string host_port = service_->origin().substr(std::string("https://").size());
  const std::string cases[] = {
      "http://" + host_port + "/data/x",
      "HTTPS://" + host_port + "/data/x",
      " " + service_->origin() + "/data/x",
      "https://example.org/data/x",
      "https://dusklanterns.app.example.org/data/x",
      "ftp://dusklanterns.app/data/x",
      "not a url",
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(fetch(url), (Answer{false, refused}));
  }
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(call("gamedata_fetch", "{}"),
            (Answer{false, R"("invalid args `url` for command `gamedata_fetch`: )"
                           R"(command gamedata_fetch missing required key url")"}));
}

TEST_F(GamedataFetch, BodiesAndTextsAreBoundedAndDamageFails) {
  constexpr std::size_t kLimit = 64u * 1024 * 1024;
  FakeReply big;
  big.body = std::string(kLimit + 1, 'a');
  serve("/data/big", big);
  FakeReply bomb;  // 65 MiB of text in a small body: the text ends at the bound
  bomb.body = gzip(std::string(kLimit + 1024 * 1024, 'b'));
  serve("/data/bomb", bomb);
  FakeReply damaged;
  damaged.body = std::string("\x1F\x8B\x08\x00garbage that does not inflate", 34);
  serve("/data/damaged", damaged);
  FakeReply torn;
  torn.body = gzip("a text cut short before its end");
  torn.body.resize(torn.body.size() - 12);
  serve("/data/torn", torn);
  FakeReply latin;
  latin.body = gzip("caf\xE9");
  serve("/data/latin", latin);

  EXPECT_EQ(fetch(service_->origin() + "/data/big"),
            (Answer{false, R"("backend: gamedata_fetch: response too large")"}));
  auto cut = fetch(service_->origin() + "/data/bomb");
  ASSERT_TRUE(cut);
  ASSERT_TRUE(cut->ok) << cut->json.substr(0, 200);
  EXPECT_EQ(cut->json.size(), kLimit + 2);  // the quotes around 64 MiB of "b"
  for (const char* path : {"/data/damaged", "/data/torn", "/data/latin"}) {
    SCOPED_TRACE(path);
    auto answer = fetch(service_->origin() + path);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_TRUE(answer->json.starts_with("\"backend: ")) << answer->json;
  }
}

}  // namespace
}  // namespace dl::commands
