// The analysis engine host: release verification, the choice of the engine
// text, opening failures, the two-step runs and the release update.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "analysis/fixture.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "scripting/engine.hpp"
#include "support/log_capture.hpp"

namespace dl::scripting {
namespace {

namespace fs = std::filesystem;
using analysis::testing::event;
using analysis::testing::read_file;
using analysis::testing::TempDir;
using analysis::testing::write_file;

constexpr const char* kTarget = "dusklanterns::scripting";

std::string b64(const unsigned char* bytes, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A signing pair made for the test, standing in for the service's.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string public_key() const { return b64(pk, sizeof pk); }
  std::string sign(std::string_view text) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    return b64(sig, sizeof sig);
  }
  static std::string sha(std::string_view text) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    return hex;
  }
  records::EngineRelease release(std::string version, std::string_view text) const {
    return {std::move(version), 1, "https://service.test/engine.js", sha(text), sign(text)};
  }
};

std::string engine_text(std::string_view version, std::string_view body = "") {
  return "var DLEngine = (function () { var API = 1; var VERSION = \"" + std::string(version) +
         "\"; return { API: API, VERSION: VERSION" + std::string(body) + " }; })();";
}

TEST(EngineVersions, SemanticVersionOrder) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"1.0.10", "1.0.9", 1}, {"1.1.0-rc.1", "1.1.0", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
               {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-2", "1.0.0-10", -1},
               {"1.0.0", "1.0.0+build", -1}, {"2.0.0", "10.0.0", -1}, {"1.0.2", "1.0.2", 0}};
  for (const auto& c : cases) {
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_semver(*a, *b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_semver(*b, *a), -c.want) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "1.0.0-01", "v1.0.0", "1.0.0+", ""}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  EXPECT_EQ(engine_version_of(BUILTIN_ENGINE)->text(), "1.0.2");
  EXPECT_FALSE(engine_version_of("VERSION = 1.0.0"));
}

TEST(EngineSignature, OnlyTheSignedBytesWithTheirDigestPass) {
  Signer signer, other;
  const std::string text = engine_text("1.1.0");
  const std::string sig = signer.sign(text);
  const std::string sha = Signer::sha(text);
  std::string upper = sha;
  for (char& c : upper) c = char(std::toupper(c));
  std::string tampered = text;
  tampered[10] ^= 1;
  std::string unpadded = sig;
  unpadded.pop_back();
  EXPECT_TRUE(engine_verify_signature(text, sha, sig, signer.public_key()));
  EXPECT_TRUE(engine_verify_signature(text, upper, sig, signer.public_key()));
  EXPECT_FALSE(engine_verify_signature(tampered, sha, sig, signer.public_key()));
  EXPECT_FALSE(engine_verify_signature(tampered, Signer::sha(tampered), sig, signer.public_key()));
  EXPECT_FALSE(engine_verify_signature(text, sha, other.sign(text), signer.public_key()));
  EXPECT_FALSE(engine_verify_signature(text, sha, unpadded, signer.public_key()));
  EXPECT_FALSE(engine_verify_signature(text, sha.substr(1), sig, signer.public_key()));
  EXPECT_FALSE(engine_verify_signature(text, sha, sig));  // the built-in key did not sign it
}

TEST(EngineOpen, ReasonsOfAnEngineThatDoesNotOpen) {
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"var x = 1;", "Engine: kein DLEngine"},
      {"var DLEngine = 5;", "Engine: kein DLEngine"},
      {"var DLEngine = {VERSION: '1.0.0'};", "Engine: kein API"},
      {"var DLEngine = {API: 2, VERSION: '1.0.0'};", "Engine: API 2, erwartet 1"},
      {"var DLEngine = {API: 1};", "Engine: kein VERSION"},
      {"throw new Error('broken');", "Engine: broken\n@eval_script:1:7"},
  };
  for (const auto& c : cases) {
    auto engine = open_engine(c.text, EngineOrigin::BuiltIn);
    ASSERT_FALSE(engine) << c.text;
    EXPECT_EQ(engine.error().text, c.want);
  }
  auto logs = open_engine("for (var i = 0; i < 300; i++) console.log('l', i);" + engine_text("1.0.0"),
                          EngineOrigin::BuiltIn);
  ASSERT_TRUE(logs) << logs.error().text;
  ASSERT_EQ(logs->logs().size(), 200u);
  EXPECT_EQ(logs->logs()[199], "l 199");
}

// An engine written for a newer engine finds the same standard functions
// as the scripts.
TEST(EngineOpen, HasTheNewerStandardFunctions) {
  auto engine = open_engine(
      "console.log(JSON.stringify([[3, 1, 2].toSorted(), [1, 2, 3].findLast(function (x) { return x < 3; }),"
      " Object.groupBy([1, 2], function (x) { return x % 2; }), typeof Iterator.from, Error.isError(new Error())]));" +
          engine_text("1.0.0"),
      EngineOrigin::BuiltIn);
  ASSERT_TRUE(engine) << engine.error().text;
  ASSERT_EQ(engine->logs().size(), 1u);
  EXPECT_EQ(engine->logs()[0], R"([[1,2,3],2,{"0":[2],"1":[1]},"function",true])");
}

class EngineFiles : public ::testing::Test {
 protected:
  fs::path server() const { return dir_.path() / "modules" / "server"; }
  void store(const records::EngineRelease& release, std::string_view text) const {
    fs::create_directories(server());
    write_file(server() / "engine.js", text);
    write_file(server() / "engine.json", records::write_engine_release_pretty_json(release));
  }
  EngineOptions options() const { return EngineOptions{signer_.public_key(), false}; }
  Signer signer_;
  TempDir dir_;
  ::dl::testing::LogCapture logs_;
};

TEST_F(EngineFiles, LoadPicksTheVerifiedNewerReleaseElseTheBuiltIn) {
  {
    auto builtin = engine_load(dir_.path(), options());
    ASSERT_TRUE(builtin) << builtin.error().text;
    EXPECT_EQ(builtin->origin(), EngineOrigin::BuiltIn);
    EXPECT_EQ(builtin->version(), "1.0.2");
    // One engine per thread at a time.
    auto second = engine_load(dir_.path(), options());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "js: another runtime is alive on this thread");
  }

  const std::string newer = engine_text("1.1.0");
  store(signer_.release("1.1.0", newer), newer);
  {
    auto server_engine = engine_load(dir_.path(), options());
    ASSERT_TRUE(server_engine);
    EXPECT_EQ(server_engine->origin(), EngineOrigin::Server);
    EXPECT_EQ(server_engine->version(), "1.1.0");
  }

  std::string tampered = newer;
  tampered.replace(tampered.find("API = 1"), 7, "API = 1;");
  const std::string same = engine_text("1.0.2");
  const std::string older_text = engine_text("1.0.1");
  records::EngineRelease api2 = signer_.release("1.1.0", newer);
  api2.api = 2;
  const struct {
    const char* name;
    records::EngineRelease release;
    std::string text;
  } refused[] = {
      {"tampered", signer_.release("1.1.0", newer), tampered},
      {"same_version_as_builtin", signer_.release("1.0.2", same), same},
      {"record_says_newer_text_older", signer_.release("1.9.0", older_text), older_text},
      {"api_2", api2, newer},
  };
  for (const auto& c : refused) {
    store(c.release, c.text);
    auto engine = engine_load(dir_.path(), options());
    ASSERT_TRUE(engine) << c.name;
    EXPECT_EQ(engine->origin(), EngineOrigin::BuiltIn) << c.name;
  }
  EXPECT_TRUE(logs_.messages_of(kTarget).empty());
}

TEST_F(EngineFiles, LocalOverrideThatFailsIsLoggedAndPassedOver) {
  fs::create_directories(dir_.path() / "modules");
  write_file(dir_.path() / "modules" / "engine.js", "throw new Error('local');");
  EngineOptions o = options();
  o.local_overrides = true;
  {
    auto engine = engine_load(dir_.path(), o);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->origin(), EngineOrigin::BuiltIn);
  }
  auto messages = logs_.messages_of(kTarget);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("lokale Engine " + (dir_.path() / "modules" / "engine.js").string() +
                                  " nicht geladen: backend: Engine: local",
                              0),
            0u)
      << messages[0];

  write_file(dir_.path() / "modules" / "engine.js", engine_text("0.0.1"));
  auto local = engine_load(dir_.path(), o);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->origin(), EngineOrigin::Local);
}

TEST_F(EngineFiles, UpdateInstallsOnlyAVerifiedNewerReleaseThatOpens) {
  const std::string good = engine_text("1.2.0");
  const std::string no_engine = "var nothing = 1; var VERSION = \"1.3.0\";";
  std::string tampered = good;
  tampered[tampered.size() - 2] = ' ';
  records::EngineRelease plain = signer_.release("1.2.0", good);
  plain.url = "http://service.test/engine.js";
  records::EngineRelease upper = plain;
  upper.url = "HTTPS://service.test/engine.js";
  const std::string big(4'194'305, ' ');

  int requests = 0;
  std::uint16_t status = 200;
  std::string body;
  EngineFetch fetch = [&](const std::string&) -> Result<EngineDownload, std::string> {
    ++requests;
    return EngineDownload{status, body};
  };
  const struct {
    const char* name;
    records::EngineRelease release;
    std::uint16_t status;
    std::string body;
    int requests;
    const char* warning;  // empty: none
  } cases[] = {
      {"not_newer_than_builtin", signer_.release("1.0.2", good), 200, good, 0, ""},
      {"older_than_builtin", signer_.release("0.9.0", good), 200, good, 0, ""},
      {"plain_http", plain, 200, good, 0, "Engine 1.2.0: Adresse ohne https, verworfen"},
      {"upper_case_scheme", upper, 200, good, 0, "Engine 1.2.0: Adresse ohne https, verworfen"},
      {"forbidden", signer_.release("1.2.0", good), 403, good, 1, "Engine 1.2.0: HTTP 403 Forbidden"},
      {"tampered_body", signer_.release("1.2.0", good), 200, tampered, 1,
       "Engine 1.2.0: Pruefung nicht bestanden, verworfen"},
      {"too_big", signer_.release("1.2.0", big), 200, big, 1, "Engine 1.2.0: Pruefung nicht bestanden, verworfen"},
      {"no_engine_inside", signer_.release("1.3.0", no_engine), 200, no_engine, 1,
       "Engine 1.3.0: laedt nicht: backend: Engine: kein DLEngine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    requests = 0;
    status = c.status;
    body = c.body;
    update_engine(dir_.path(), c.release, fetch, options());
    EXPECT_EQ(requests, c.requests);
    auto messages = logs_.messages_of(kTarget);
    if (std::string(c.warning).empty()) {
      EXPECT_TRUE(messages.empty());
    } else {
      EXPECT_EQ(messages, std::vector<std::string>{c.warning});
    }
    EXPECT_FALSE(fs::exists(server() / "engine.js"));
  }

  logs_.clear();
  status = 200;
  body = good;
  const records::EngineRelease release = signer_.release("1.2.0", good);
  update_engine(dir_.path(), release, fetch, options());
  EXPECT_EQ(logs_.messages_of(kTarget), std::vector<std::string>{"Engine 1.2.0 vom Server uebernommen"});
  EXPECT_EQ(read_file(server() / "engine.js"), good);
  EXPECT_EQ(*json::from_text<records::EngineRelease>(read_file(server() / "engine.json")), release);
  {
    auto engine = engine_load(dir_.path(), options());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->version(), "1.2.0");
  }

  // The same release again: no request; the same version signed anew: older.
  requests = 0;
  logs_.clear();
  update_engine(dir_.path(), release, fetch, options());
  EXPECT_EQ(requests, 0);
  EXPECT_TRUE(logs_.messages_of(kTarget).empty());
  records::EngineRelease resigned = release;
  resigned.signature = Signer().sign(good);
  update_engine(dir_.path(), resigned, fetch, options());
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(logs_.messages_of(kTarget),
            std::vector<std::string>{"Engine 1.2.0: aelter als der vorhandene Stand 1.2.0, verworfen"});
}

class EngineRuns : public analysis::testing::PackageTest {};

TEST_F(EngineRuns, PhasesSeeEachSelectedRowOnceAndAnswerAPhaseResult) {
  write_video();
  auto cast = event(1500, "SPELL_CAST_SUCCESS", 10, 1);
  cast.spell_id = 42;
  write_events({event(1000, "SPELL_DAMAGE", 1, 10), cast, event(2000, "SPELL_DAMAGE", 1, 10)});
  write_meta(R"({"actors": [{"actor_id": 10, "name": "Boss", "unit_type": "creature", "npc_id": 500}],
    "fights": [{"encounter_id": 77, "start_ms": 0, "end_ms": 3000, "difficulty": 16}], "casts": [], "auras": []})");
  TempDir base;
  fs::create_directories(base.path() / "modules");
  write_file(base.path() / "modules" / "engine.js",
             engine_text("1.5.0",
                         ", phaseRequests: function (input) { return [{type: 'SPELL_CAST_SUCCESS'}, {spell: 42}, {from: 2000}]; },"
                         " phases: function (input) { console.log(input.events.length, input.endMs, input.encounter);"
                         " return {spans: [], curve: [{t: input.events[0].t, hp: 100}], pct: null}; },"
                         " requests: function (m) { return [{src: 1}]; },"
                         " replay: function (input) { return {n: input.events.length, starts: input.phaseStarts, m: input.mechanics}; }"));
  EngineOptions o;
  o.local_overrides = true;
  std::string version;
  ::dl::testing::LogCapture logs;
  auto phases = engine_run_pull(base.path(), video(), records::EncounterDb{}, o, &version);
  ASSERT_TRUE(phases) << phases.error().text;
  ASSERT_TRUE(*phases);
  EXPECT_EQ(version, "1.5.0");
  ASSERT_EQ((*phases)->curve.size(), 1u);
  EXPECT_EQ(logs.messages_of(kTarget), std::vector<std::string>{"[engine 1.5.0] 2 3000 null"});

  {
    auto engine = engine_load(base.path(), o);
    ASSERT_TRUE(engine);
    auto store = engine_pull_columns(video(), std::nullopt);
    ASSERT_TRUE(store);
    auto replay = engine_evaluate_requests(*engine, *store, R"([{"id":1}])", "[]", {0, 1.5});
    ASSERT_TRUE(replay) << replay.error().text;
    EXPECT_EQ(*replay, R"({"n":2,"starts":[0,1.5],"m":[{"id":1}]})");
  }

  write_file(base.path() / "modules" / "engine.js", engine_text("1.5.0"));
  auto missing = engine_run_pull(base.path(), video(), records::EncounterDb{}, o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Engine kennt phaseRequests nicht");

  fs::remove(meta_path());
  auto none = engine_run_pull(base.path(), video(), records::EncounterDb{}, o);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The encounter's entities and phase rules reach the engine as the encounter
// database writes them: absent values left out, an unknown trigger as
// {"type":"Unknown"}.
TEST_F(EngineRuns, TheEncounterReachesTheEngineInTheDatabaseForm) {
  write_video();
  write_events({event(1000, "SPELL_DAMAGE", 1, 10)});
  write_meta(
      R"({"actors": [{"actor_id": 10, "name": "Boss", "unit_type": "creature", "npc_id": 500}],
    "fights": [{"encounter_id": 77, "start_ms": 0, "end_ms": 3000, "difficulty": 16}], "casts": [], "auras": []})");
  auto db = json::from_text<records::EncounterDb>(R"({"encounters": {"77": {"name": "Boss",
    "entities": [{"npc_id": 500, "label": "Boss", "primary": true, "role": null},
                 {"npc_id": 501, "label": "Add", "role": "add"}],
    "phases": {"16": [{"label": "P1", "triggers": [{"type": "cast", "npc_id": 500, "spell_id": 42},
                                                   {"type": "soon", "npc_id": 1}],
                       "hp_npc_ids": [], "share": null}]}}}})");
  ASSERT_TRUE(db) << db.error().text();
  TempDir base;
  fs::create_directories(base.path() / "modules");
  write_file(base.path() / "modules" / "engine.js",
             engine_text("1.5.0",
                         ", phaseRequests: function (input) { return [{from: 0}]; },"
                         " phases: function (input) { console.log(JSON.stringify(input.encounter));"
                         " return {spans: [], curve: [], pct: null}; }"));
  EngineOptions o;
  o.local_overrides = true;
  ::dl::testing::LogCapture logs;
  auto phases = engine_run_pull(base.path(), video(), *db, o);
  ASSERT_TRUE(phases) << phases.error().text;
  EXPECT_EQ(logs.messages_of(kTarget),
            std::vector<std::string>{
                R"([engine 1.5.0] {"entities":[{"label":"Boss","npc_id":500,"primary":true},)"
                R"({"label":"Add","npc_id":501,"primary":false,"role":"add"}],"phases":{"16":[)"
                R"({"label":"P1","repeatable":false,"triggers":[{"npc_id":500,"spell_id":42,)"
                R"("state":"success","type":"cast"},{"type":"Unknown"}]}]}})"});
}

}  // namespace
}  // namespace dl::scripting
