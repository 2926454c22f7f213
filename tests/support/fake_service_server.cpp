// The fake service as a program of its own, for the interface's end-to-end
// checks: it prints "origin URL" and "ca FILE" (the authority to trust), then
// takes one JSON command per line on standard input and answers each with a
// line "ok" (or "error TEXT"):
//   {"op":"route","method":"GET","path":"/x","status":200,"body":"...",
//    "query":{"channel":"stable"},"after":{"method":"POST","path":"/y"}}
//                                     a standing answer; with "query" only for
//                                     requests whose query has those values, with
//                                     "after" only once a request to that route came
//                                     (and then before the others); with "body_has"
//                                     only for requests whose body holds that text;
//                                     with "header":{"authorization":"Bearer t"} only
//                                     for requests with those headers (names lower-case)
//   {"op":"once","method":"POST","path":"/x","status":403,"body":"..."}
//                                     one answer for the next request to that
//                                     route, before its standing answer
//   {"op":"push","channel":"public","event":"E","data":{...}}
//   {"op":"wait_subscription","channel":"public"}
//   {"op":"wait_message","event":"pusher:ping"}   a realtime client sent it
//   {"op":"uploads","part_size":1048576}   the upload endpoints and their storage
//   {"op":"slow_storage","pause_ms":40}   every later storage PUT waits that long per 64 KiB
//   {"op":"last_upload"}   answers "json {"upload_id":..,"recording_id":..,"sha256":..}"
//   {"op":"cloud_recording","id":"c2","record":{...},"size":3000000}
//                          a recording of the cloud with its video in storage
//                          (its record, download, playback and tracks routes);
//                          with "file":"/path.mp4" in place of "size" the storage
//                          holds that real file, a video the page can play
//   {"op":"publish_upload","record":{...}}   the last completed upload becomes a
//                          recording of the cloud: the record (its "id" set to the
//                          upload's recording), the uploaded object as its video and
//                          the tracks PUT for it as its track list; answers
//                          "json {"recording_id":..,"tracks":[kinds]}"
//   {"op":"requests","method":"PUT","path":"/x"}   answers "json [bodies]", oldest first
// It ends when standard input closes.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "support/fake_service.hpp"
#include "support/fake_storage.hpp"
#include "support/fake_uploads.hpp"
#include "support/test_ca.hpp"
#include "support/wait.hpp"

namespace {

using dl::testing::FakeReply;
using dl::testing::FakeRequest;

struct Variant {
  std::map<std::string, std::string> query;
  std::optional<std::pair<std::string, std::string>> after;  // method, path
  std::optional<std::string> body_has;
  std::map<std::string, std::string> headers;
  FakeReply reply;
};

std::string text_of(const dl::json::Value& v, std::string_view key, std::string fallback = "") {
  const dl::json::Value* found = v.find(key);
  return found && found->is_string() ? found->as_string() : fallback;
}

}  // namespace

int main() {
  dl::testing::TestCa ca;
  if (!ca.ok()) {
    std::printf("error the test certificates could not be made\n");
    return 1;
  }
  dl::testing::FakeService service(ca);
  std::printf("origin %s\nca %s\n", service.origin().c_str(), ca.ca_file().c_str());
  std::fflush(stdout);

  std::unique_ptr<dl::testing::FakeUploads> uploads;
  std::list<dl::testing::FakeStorage> videos;  // the routes keep references to these
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::vector<Variant>> variants;  // guarded by mutex
  std::string line;
  while (std::getline(std::cin, line)) {
    auto command = dl::json::parse(line);
    if (!command || !command->is_object()) {
      std::printf("error not a JSON object\n");
      std::fflush(stdout);
      continue;
    }
    const std::string op = text_of(*command, "op");
    std::string answer = "ok";
    if (op == "route") {
      const std::string method = text_of(*command, "method", "GET");
      const std::string path = text_of(*command, "path");
      Variant variant;
      const dl::json::Value* status = command->find("status");
      variant.reply.status =
          status && status->is_number() ? static_cast<unsigned>(status->as_u64()) : 200;
      variant.reply.body = text_of(*command, "body");
      variant.reply.headers.emplace_back("Content-Type",
                                         text_of(*command, "type", "application/json"));
      if (const dl::json::Value* query = command->find("query"); query && query->is_object()) {
        for (const auto& [key, value] : query->as_object()) {
          variant.query[key] = value.is_string() ? value.as_string() : dl::json::to_text(value);
        }
      }
      if (const dl::json::Value* after = command->find("after"); after && after->is_object()) {
        variant.after.emplace(text_of(*after, "method", "GET"), text_of(*after, "path"));
      }
      if (const dl::json::Value* has = command->find("body_has"); has && has->is_string()) {
        variant.body_has = has->as_string();
      }
      if (const dl::json::Value* headers = command->find("header");
          headers && headers->is_object()) {
        for (const auto& [key, value] : headers->as_object()) {
          variant.headers[key] = value.is_string() ? value.as_string() : dl::json::to_text(value);
        }
      }
      {
        std::lock_guard lock(mutex);
        auto& list = variants[{method, path}];
        std::erase_if(list, [&](const Variant& v) {
          return v.query == variant.query && v.after == variant.after &&
                 v.body_has == variant.body_has && v.headers == variant.headers;
        });
        list.push_back(std::move(variant));
      }
      service.route(method, path, [&mutex, &variants, &service, method, path](const FakeRequest& request) {
        std::lock_guard lock(mutex);
        const Variant* fallback = nullptr;
        for (const Variant& v : variants[{method, path}]) {
          if (v.after && !service.requests_to(v.after->first, v.after->second).empty()) {
            return v.reply;
          }
        }
        for (const Variant& v : variants[{method, path}]) {
          if (v.after) continue;
          if (v.query.empty() && !v.body_has && v.headers.empty()) {
            fallback = &v;
            continue;
          }
          bool match = !v.body_has || request.body.find(*v.body_has) != std::string::npos;
          for (const auto& [key, value] : v.query)
            match = match && request.query_value(key) == value;
          for (const auto& [key, value] : v.headers) match = match && request.header(key) == value;
          if (match) return v.reply;
        }
        return fallback ? fallback->reply : FakeReply::error(404, "not_found", "no such route");
      });
    } else if (op == "once") {
      const dl::json::Value* status = command->find("status");
      FakeReply reply;
      reply.status = status && status->is_number() ? static_cast<unsigned>(status->as_u64()) : 200;
      reply.body = text_of(*command, "body");
      reply.headers.emplace_back("Content-Type", text_of(*command, "type", "application/json"));
      service.push(text_of(*command, "method", "GET"), text_of(*command, "path"), std::move(reply));
    } else if (op == "push") {
      const dl::json::Value* data = command->find("data");
      service.realtime_push(text_of(*command, "channel"), text_of(*command, "event"),
                            data ? dl::json::to_text(*data) : "{}");
    } else if (op == "wait_subscription") {
      if (!service.wait_for_subscription(text_of(*command, "channel"))) answer = "error timeout";
    } else if (op == "wait_message") {
      const std::string event = text_of(*command, "event");
      const bool seen = dl::testing::wait_until([&] {
        for (const std::string& text : service.realtime_received()) {
          auto message = dl::json::parse(text);
          if (message && message->is_object() && text_of(*message, "event") == event) return true;
        }
        return false;
      });
      answer = seen ? "ok" : "error timeout";
    } else if (op == "uploads") {
      const dl::json::Value* size = command->find("part_size");
      dl::testing::FakeUploadOptions options;
      if (size && size->is_number()) options.part_size = size->as_u64();
      if (uploads) answer = "error the uploads are already served";
      else uploads = std::make_unique<dl::testing::FakeUploads>(ca, service, options);
    } else if (op == "slow_storage") {
      const dl::json::Value* pause = command->find("pause_ms");
      if (!uploads || !pause || !pause->is_number()) answer = "error no uploads or no pause_ms";
      else uploads->slow_storage(std::chrono::milliseconds(pause->as_u64()));
    } else if (op == "last_upload") {
      if (!uploads) {
        answer = "error no uploads";
      } else {
        dl::json::Value out = dl::json::Value::object();
        const std::string id = uploads->last_upload_id();
        out["upload_id"] = id;
        // The fake numbers an upload and its recording alike.
        out["recording_id"] = id.empty() ? "" : "rec-" + id.substr(3);
        const auto sha = uploads->object_sha256(id);
        out["sha256"] = sha ? dl::json::Value(*sha) : dl::json::Value();
        answer = "json " + dl::json::to_text(out);
      }
    } else if (op == "cloud_recording") {
      const std::string id = text_of(*command, "id");
      const dl::json::Value* record = command->find("record");
      const dl::json::Value* size = command->find("size");
      const std::string file = text_of(*command, "file");
      std::optional<std::string> bytes;
      if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (in) bytes.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      if (id.empty() || !record || !record->is_object() ||
          (file.empty() ? !size || !size->is_number() : !bytes)) {
        answer = "error cloud_recording needs id, record and a size or a readable file";
      } else {
        if (bytes) {
          videos.emplace_back(service, "/storage/" + id + ".mp4",
                              dl::testing::FakeStorage::Contents{std::move(*bytes)});
        } else {
          videos.emplace_back(service, "/storage/" + id + ".mp4", size->as_u64(),
                              static_cast<std::uint32_t>(videos.size() + 1));
        }
        dl::testing::serve_cloud_recording(service, id, dl::json::to_text(*record), videos.back());
      }
    } else if (op == "publish_upload") {
      const dl::json::Value* record = command->find("record");
      const std::string upload = uploads ? uploads->last_upload_id() : std::string();
      std::optional<std::string> bytes;
      if (!upload.empty()) bytes = uploads->object_bytes(upload);
      if (!record || !record->is_object() || !bytes) {
        answer = "error publish_upload needs a record and a completed upload";
      } else {
        const std::string id = "rec-" + upload.substr(3);
        dl::json::Value published = *record;
        published["id"] = id;
        videos.emplace_back(service, "/storage/" + id + ".mp4",
                            dl::testing::FakeStorage::Contents{std::move(*bytes)});
        const dl::testing::FakeStorage& video = videos.back();
        dl::json::Value tracks = dl::json::Value::array();
        dl::json::Value kinds = dl::json::Value::array();
        for (auto& track : uploads->recording_tracks(id)) {
          videos.emplace_back(service, "/storage/" + id + "-" + track.name,
                              dl::testing::FakeStorage::Contents{track.bytes});
          dl::json::Value item = dl::json::Value::object();
          std::string track_id = "trk-" + track.name;
          std::replace(track_id.begin(), track_id.end(), '_', '-');
          item["id"] = track_id;
          item["kind"] = track.kind;
          item["name"] = track.name;
          item["content_type"] = "application/octet-stream";
          item["status"] = "ready";
          item["size_bytes"] = static_cast<std::uint64_t>(track.bytes.size());
          item["url"] = videos.back().url();
          item["expires_at"] = "2030-01-01T00:00:00Z";
          tracks.push_back(std::move(item));
          kinds.push_back(track.kind);
        }
        dl::testing::serve_cloud_recording(service, id, dl::json::to_text(published), video,
                                           dl::json::to_text(tracks));
        dl::json::Value out = dl::json::Value::object();
        out["recording_id"] = id;
        out["tracks"] = std::move(kinds);
        answer = "json " + dl::json::to_text(out);
      }
    } else if (op == "requests") {
      dl::json::Value bodies = dl::json::Value::array();
      for (const FakeRequest& request :
           service.requests_to(text_of(*command, "method", "GET"), text_of(*command, "path"))) {
        bodies.push_back(request.body);
      }
      answer = "json " + dl::json::to_text(bodies);
    } else {
      answer = "error unknown op";
    }
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  return 0;
}
