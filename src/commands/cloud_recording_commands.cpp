// The commands on recordings that lie on the service: detail, changes, lock,
// playback address, deletion, the links between local and cloud rows, clips,
// shared links, log-report links, the library listing and the spell lookup.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "cloud/media_probe.hpp"
#include "commands/cloud_bodies.hpp"
#include "json/envelope.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "library/db.hpp"
#include "library/db_exec.hpp"
#include "library/db_recordings.hpp"
#include "library/pull_match.hpp"
#include "log/log.hpp"
#include "records/account.hpp"
#include "records/arguments.hpp"
#include "records/cleanup.hpp"
#include "records/pull_match.hpp"
#include "records/selection.hpp"
#include "records/service.hpp"
#include "records/upload.hpp"
#include "runtime/sleep.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

constexpr const char* kTarget = "dusklanterns::commands";

Outcome backend(std::string text) { return encode(CommandError::backend(std::move(text))); }

std::string recording_text(const records::Recording& recording) {
  std::string out;
  records::write_cloud_recording_json(out, recording);
  return out;
}

std::string json_body(const json::Value& value) { return json::to_text(value); }

runtime::Task<Result<void, cloud::CloudError>> abort_conflicting_upload(cloud::CloudClient client,
                                                            std::string upload_id) {
  if (auto checked = cloud::check_path_id(upload_id); !checked) {
    co_return Err(std::move(checked).error());
  }
  cloud::ApiRequest request =
      cloud::build_api_request(client, cloud::Method::Post, "/uploads/" + upload_id + "/abort");
  co_return co_await cloud::send_api_request_unit(std::move(client), std::move(request));
}

// The two unlinking statements for a deleted recording; whether the second ran.
bool unlink_deleted(library::LibraryDb& db, const std::string& id, std::string* failure) {
  (void)library::run_statement(
      db, "UPDATE recordings SET upload_id = NULL, upload_offset = NULL WHERE upload_id = ?1",
      {id});
  auto cleared = library::run_statement(
      db, "UPDATE recordings SET cloud_record_id = NULL WHERE cloud_record_id = ?1", {id});
  if (!cleared) {
    if (failure) *failure = cleared.error().message;
    return false;
  }
  db.bump_revision();
  return true;
}

// Seconds to whole milliseconds: negatives as 0, halves away from zero,
// saturating.
std::int64_t to_ms(double secs) {
  const double ms = std::round(std::max(secs, 0.0) * 1000.0);
  if (!(ms < 9.2233720368547758e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

}  // namespace

// ---- detail and changes --------------------------------------------------------

runtime::Task<Outcome> cloud_recording_detail(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "recordingId");
  auto client = signed_in_client();
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  auto recording = co_await cloud::get_cloud_recording(std::move(*client), std::move(id));
  if (!recording) co_return cloud_failure(recording.error());
  co_return recording_text(*recording);
}

runtime::Task<Outcome> cloud_update_recording(Call call, const Row&) {
  DL_CO_ARG(cloud_id, std::string, call, "cloudId");
  DL_CO_ARG(is_public, bool, call, "isPublic");
  DL_CO_ARG(guild_id, std::optional<std::int64_t>, call, "guildId");
  DL_CO_ARG(share_days, std::optional<std::uint32_t>, call, "shareDays");
  DL_CO_ARG(analysis_public, std::optional<bool>, call, "analysisPublic");
  auto client = signed_in_client();
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  if (auto checked = cloud::check_path_id(cloud_id); !checked)
    co_return cloud_failure(checked.error());
  json::Value body = json::Value::object();
  body["is_public"] = is_public;
  body["guild_id"] = guild_id ? json::Value(*guild_id) : json::Value();
  if (share_days) body["share_days"] = *share_days;
  if (analysis_public) body["analysis_public"] = *analysis_public;
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Patch, "/recordings/" + cloud_id);
  request.json(json_body(body));
  auto recording = co_await cloud::request_recording(std::move(*client), std::move(request));
  if (!recording) co_return cloud_failure(recording.error());
  co_return recording_text(*recording);
}

runtime::Task<Outcome> cloud_set_recording_locked(Call call, const Row&) {
  DL_CO_ARG(cloud_id, std::string, call, "cloudId");
  DL_CO_ARG(locked, bool, call, "locked");
  auto client = signed_in_client();
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  if (auto checked = cloud::check_path_id(cloud_id); !checked)
    co_return cloud_failure(checked.error());
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Patch, "/recordings/" + cloud_id);
  request.json(locked ? R"({"locked":true})" : R"({"locked":false})");
  auto recording = co_await cloud::request_recording(std::move(*client), std::move(request));
  if (!recording) co_return cloud_failure(recording.error());
  co_return recording_text(*recording);
}

runtime::Task<Outcome> cloud_playback_url(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "recordingId");
  auto client = signed_in_client();
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  if (auto checked = cloud::check_path_id(id); !checked) co_return cloud_failure(checked.error());
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Get, "/recordings/" + id + "/playback");
  auto playback =
      co_await request_envelope<records::Playback>(std::move(*client), std::move(request));
  if (!playback) co_return cloud_failure(playback.error());
  if (playback->url) {
    std::optional<std::string> kept = records::keep_https_playback_url(*playback->url);
    if (kept && !cloud::is_allowed_media_host(*kept)) kept.reset();
    playback->url = std::move(kept);
  }
  co_return encode(*playback);
}

// ---- deletion ------------------------------------------------------------------

runtime::Task<Outcome> cloud_delete_recording(Call call, const Row&) {
  DL_CO_ARG(cloud_id, std::string, call, "cloudId");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto client = signed_in_client();
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  if (auto checked = cloud::check_path_id(cloud_id); !checked)
    co_return cloud_failure(checked.error());
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Delete, "/recordings/" + cloud_id);
  auto deleted = co_await cloud::send_api_request_unit(*client, std::move(request));
  if (!deleted) {
    const cloud::CloudError& error = deleted.error();
    const json::Value* upload = nullptr;
    if (error.has_code(records::ApiError::Conflict) && error.api()->details &&
        error.api()->details->is_object()) {
      upload = error.api()->details->find("upload_id");
    }
    if (!upload || !upload->is_string() || upload->as_string().empty()) {
      co_return cloud_failure(error);
    }
    auto aborted = co_await abort_conflicting_upload(*client, upload->as_string());
    if (!aborted) co_return cloud_failure(aborted.error());
  }
  auto guard = (*state)->db->lock();
  if (!guard) co_return backend("db lock");
  std::string failure;
  if (!unlink_deleted(**guard, cloud_id, &failure)) co_return backend(failure);
  co_return encode_null();
}

runtime::Task<Outcome> cloud_bulk_delete_recordings(Call call, const Row&) {
  DL_CO_ARG(ids, std::vector<std::string>, call, "cloudIds");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto client = signed_in_client();
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  json::Value body = json::Value::object();
  json::Value list = json::Value::array();
  for (const std::string& id : ids) list.push_back(id);
  body["ids"] = std::move(list);
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Delete, "/recordings");
  request.json(json_body(body)).timeout(std::chrono::seconds(30));
  auto result = co_await request_envelope<records::BulkDeleteResult>(*client, std::move(request));
  if (!result) co_return cloud_failure(result.error());
  std::vector<records::BulkDeleteFailure> kept;
  for (records::BulkDeleteFailure& failure : result->failed) {
    if (failure.error.code == records::ApiError::Conflict) {
      auto aborted = co_await abort_conflicting_upload(*client, failure.id);
      if (aborted) {
        result->deleted.push_back(failure.id);
        continue;
      }
    }
    kept.push_back(std::move(failure));
  }
  result->failed = std::move(kept);
  {
    auto guard = (*state)->db->lock();
    if (!guard) co_return backend("db lock");
    for (const std::string& id : result->deleted) (void)unlink_deleted(**guard, id, nullptr);
  }
  co_return encode(*result);
}

// ---- links between local and cloud rows ------------------------------------------

runtime::Task<Outcome> cloud_relink_recordings(Call call, const Row&) {
  DL_CO_ARG(pairs, std::vector<records::RelinkPair>, call, "pairs");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto guard = (*state)->db->lock();
  if (!guard) co_return backend("db lock");
  std::uint64_t count = 0;
  for (const records::RelinkPair& pair : pairs) {
    auto changed = library::run_statement(
        **guard,
        "UPDATE recordings SET cloud_record_id = ?1 WHERE id = ?2 AND cloud_record_id IS NULL",
        {pair.cloud_id, pair.local_id});
    if (!changed) {
      DL_WARN(kTarget, "[cloud] relink {} failed: {}", pair.local_id, changed.error().message);
      continue;
    }
    if (*changed > 0) {
      (**guard).bump_revision();
      ++count;
      DL_INFO(kTarget, "[cloud] relinked {} → {}", pair.local_id, pair.cloud_id);
    }
  }
  co_return std::to_string(count);
}

runtime::Task<Outcome> cloud_clear_stale_ids(Call call, const Row&) {
  DL_CO_ARG(ids, std::vector<std::string>, call, "cloudIds");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto guard = (*state)->db->lock();
  if (!guard) co_return backend("db lock");
  for (const std::string& id : ids) {
    auto cleared = library::run_statement(
        **guard, "UPDATE recordings SET cloud_record_id = NULL WHERE cloud_record_id = ?1", {id});
    if (!cleared) co_return backend(cleared.error().message);
    (**guard).bump_revision();
  }
  co_return encode_null();
}

runtime::Task<Outcome> cloud_match_pulls(Call call, const Row&) {
  DL_CO_ARG(items, std::vector<records::PullMatchRequest>, call, "items");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  std::map<std::string, std::optional<std::int64_t>, std::less<>> wanted;
  for (const records::PullMatchRequest& item : items) wanted[item.local_id] = item.guild_id;
  const std::string empty = R"({"matches":[]})";
  if (wanted.empty()) co_return empty;
  std::vector<library::PullMatchItem> described;
  {
    auto guard = (*state)->db->lock();
    if (!guard) co_return backend("db lock: " + guard.error().text());
    auto rows = library::list_recording_index_rows(**guard);
    if (!rows) co_return backend(rows.error().message);
    for (const records::LibraryRecording& row : *rows) {
      auto found = wanted.find(row.id);
      if (found != wanted.end())
        described.push_back(library::pull_match_labels(row, found->second));
    }
  }
  if (described.empty()) co_return empty;
  auto client = signed_in_client();
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  std::string matches;
  bool first_match = true;
  for (std::size_t start = 0; start < described.size(); start += 200) {
    json::Value list = json::Value::array();
    for (std::size_t i = start; i < std::min(described.size(), start + 200); ++i) {
      auto item = json::parse(library::serialize_pull_match_request(described[i]));
      if (item) list.push_back(std::move(*item));
    }
    json::Value body = json::Value::object();
    body["items"] = std::move(list);
    cloud::ApiRequest request =
        cloud::build_api_request(*client, cloud::Method::Post, "/pulls/match");
    request.json(json_body(body));
    auto result = co_await request_envelope<records::MatchResult>(*client, std::move(request));
    if (!result) co_return cloud_failure(result.error());
    for (const records::PullMatch& match : result->matches) {
      if (!first_match) matches += ',';
      first_match = false;
      library::serialize_pull_match(match, matches);
    }
  }
  co_return R"({"matches":[)" + matches + "]}";
}

// ---- clips, shared links, log-report links ---------------------------------------

runtime::Task<Outcome> cloud_clip(Call call, const Row&) {
  DL_CO_ARG(recording_id, std::string, call, "recordingId");
  DL_CO_ARG(start_secs, double, call, "startSecs");
  DL_CO_ARG(end_secs, double, call, "endSecs");
  DL_CO_ARG(title, std::string, call, "title");
  DL_CO_ARG(guild_id, std::optional<std::int64_t>, call, "guildId");
  DL_CO_ARG(is_public, bool, call, "isPublic");
  if (!(end_secs > start_secs)) co_return backend("Ungültiger Clip-Bereich");
  auto client = signed_in_client();
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  if (auto checked = cloud::check_path_id(recording_id); !checked) {
    co_return cloud_failure(checked.error());
  }
  json::Value body = json::Value::object();
  body["start_ms"] = to_ms(start_secs);
  body["end_ms"] = to_ms(end_secs);
  body["guild_id"] = guild_id ? json::Value(*guild_id) : json::Value();
  body["is_public"] = is_public;
  const std::string trimmed(utf8_first_chars(trim_white_space(title), 255));
  body["title"] = trimmed.empty() ? json::Value() : json::Value(trimmed);
  const std::string text = json_body(body);
  const std::string key = new_uuid_v4();
  const std::string path = "/recordings/" + recording_id + "/clips";
  auto send = [&client, &text, &key, &path] {
    cloud::ApiRequest request = cloud::build_api_request(*client, cloud::Method::Post, path);
    request.json(text).header("Idempotency-Key", key).timeout(std::chrono::seconds(30));
    return cloud::request_recording(*client, std::move(request));
  };
  auto recording =
      co_await cloud::retry_service_call(runtime::system_clock(), cloud::RetryPolicy{}, send);
  if (!recording) co_return cloud_failure(recording.error());
  co_return recording_text(*recording);
}

runtime::Task<Outcome> cloud_open_shared(Call call, const Row&) {
  DL_CO_ARG(link, std::string, call, "link");
  std::optional<std::string> id = cloud::parse_shared_link_id(link);
  if (!id) co_return backend("not a DuskLanterns watch link");
  auto client = signed_in_client();
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  auto recording = co_await cloud::get_cloud_recording(std::move(*client), std::move(*id));
  if (!recording) co_return cloud_failure(recording.error());
  co_return recording_text(*recording);
}

runtime::Task<Outcome> find_wcl_link(Call call, const Row&) {
  DL_CO_ARG(id, std::string, call, "id");
  DL_CO_ARG(name, std::string, call, "name");
  DL_CO_ARG(realm, std::string, call, "realm");
  DL_CO_ARG(region, std::string, call, "region");
  DL_CO_ARG(encounter_id, std::uint32_t, call, "encounterId");
  DL_CO_ARG(started_at, std::int64_t, call, "startedAt");
  auto state = state_param(call);
  if (!state) co_return Err(std::move(state).error());
  auto client = signed_in_client();
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  for (char& c : region) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  json::Value body = json::Value::object();
  body["character"] = name;
  body["encounter_id"] = encounter_id;
  body["realm"] = realm;
  body["region"] = region;
  body["started_at"] = started_at;
  cloud::ApiRequest request =
      cloud::build_api_request(*client, cloud::Method::Post, "/wcl/fight-link");
  request.json(json_body(body)).timeout(std::chrono::seconds(25));
  auto link = co_await request_envelope<records::WclLink>(std::move(*client), std::move(request));
  if (!link) co_return cloud_failure(link.error());
  if (!link->url || link->url->empty()) co_return encode_null();
  if (auto guard = (*state)->db->lock()) {
    auto stored = library::set_recording_wcl_url(**guard, id, *link->url);
    if (!stored) DL_WARN(kTarget, "caching WCL url failed: {}", stored.error().message);
  }
  co_return json_string(*link->url);
}

// ---- the cloud library and game data ------------------------------------------

runtime::Task<Outcome> cloud_list_recordings(Call call, const Row&) {
  DL_CO_ARG(cursor, std::optional<std::string>, call, "cursor");
  DL_CO_ARG(limit, std::optional<std::uint32_t>, call, "limit");
  DL_CO_ARG(changed_since, std::optional<std::string>, call, "changedSince");
  auto client = signed_in_client();
  if (!client) co_return cloud_failure(cloud::CloudError::not_logged_in());
  std::uint32_t size = limit.value_or(200);
  if (size == 0) size = 1;
  if (size > 200) size = 200;
  std::vector<std::pair<std::string, std::string>> query = {{"limit", std::to_string(size)}};
  if (cursor && !cursor->empty()) query.emplace_back("cursor", *cursor);
  if (changed_since) {
    std::string trimmed = trim_white_space(*changed_since);
    if (!trimmed.empty()) query.emplace_back("changed_since", std::move(trimmed));
  }
  cloud::ApiRequest request = cloud::build_api_request(
      *client, cloud::Method::Get, cloud::build_api_url_with_query("/recordings", query));
  auto page = co_await cloud::request_recording_page(std::move(*client), std::move(request));
  if (!page) co_return cloud_failure(page.error());
  std::string out = R"({"data":[)";
  for (std::size_t i = 0; i < page->data.size(); ++i) {
    if (i > 0) out += ',';
    records::write_cloud_recording_json(out, page->data[i]);
  }
  out += R"(],"meta":{"next_cursor":)";
  const auto& next = page->meta.next_cursor;
  out += next && !next->empty() ? json_string(*next) : "null";
  if (!page->meta.deleted.empty()) {
    out += R"(,"deleted":[)";
    for (std::size_t i = 0; i < page->meta.deleted.size(); ++i) {
      if (i > 0) out += ',';
      out += json_string(page->meta.deleted[i]);
    }
    out += ']';
  }
  out += "}}";
  co_return out;
}

runtime::Task<Outcome> cloud_gamedata_spells(Call call, const Row&) {
  DL_CO_ARG(ids, std::vector<std::uint32_t>, call, "ids");
  DL_CO_ARG(lang, std::string, call, "lang");
  DL_CO_ARG(spec, std::optional<std::uint32_t>, call, "spec");
  cloud::CloudClient client = cloud::anonymous_client();
  std::string joined;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined += ',';
    joined += std::to_string(ids[i]);
  }
  std::vector<std::pair<std::string, std::string>> query = {{"ids", joined}, {"lang", lang}};
  if (spec) query.emplace_back("spec", std::to_string(*spec));
  cloud::ApiRequest request = cloud::build_api_request(
      client, cloud::Method::Get, cloud::build_api_url_with_query("/gamedata/spells", query));
  request.timeout(std::chrono::seconds(15));
  auto value = co_await cloud::request_json_value(std::move(client), std::move(request));
  if (!value) co_return cloud_failure(value.error());
  co_return json::to_text(*value);
}

}  // namespace dl::commands
