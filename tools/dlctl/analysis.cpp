// dlctl analysis convert VIDEO [--log FILE --start N --end N [--pre N]]
//                              [--dir LOGDIR ...] [--started-at MS] [--encounter ID]
//   builds the video's analysis package from the span, the saved slice
//   "<VIDEO>.clog.gz" or a search of the newest log in the folders, and prints
//   {"events":…,"meta":…} or {"error":code,"message":…} (exit 1).
// dlctl analysis QUERY VIDEO [ARGS]: one per-pull query, its result as JSON.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/convert.hpp"
#include "analysis/queries.hpp"
#include "json/write.hpp"
#include "tools/dlctl/commands.hpp"

namespace fs = std::filesystem;
namespace an = dl::analysis;

namespace {

std::optional<std::int64_t> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

int convert(const dlctl::Args& args) {
  if (args.size() < 2) {
    std::fprintf(stderr,
                 "usage: dlctl analysis convert VIDEO [--log FILE --start N --end N "
                 "[--pre N]] [--dir LOGDIR ...] [--started-at MS] [--encounter ID]\n");
    return 2;
  }
  an::Recording recording;
  recording.id = fs::path(args[1]).filename().string();
  recording.file_path = args[1];
  std::optional<an::LogSpan> span;
  std::optional<std::int64_t> pre;
  std::vector<fs::path> dirs;
  for (size_t i = 2; i + 1 < args.size(); i += 2) {
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    if (flag == "--log") {
      if (!span) span.emplace();
      span->log_path = value;
    } else if (flag == "--dir") {
      dirs.emplace_back(value);
    } else {
      auto n = number(value);
      if (!n) {
        std::fprintf(stderr, "analysis convert: not a number: %s\n", value.c_str());
        return 2;
      }
      if (flag == "--start" || flag == "--end") {
        if (!span) span.emplace();
        (flag == "--start" ? span->log_start : span->log_end) = *n;
      } else if (flag == "--pre") {
        pre = *n;
      } else if (flag == "--started-at") {
        recording.started_at = *n;
      } else if (flag == "--encounter") {
        recording.encounter_id = *n;
      } else {
        std::fprintf(stderr, "analysis convert: unknown option %s\n", flag.c_str());
        return 2;
      }
    }
  }
  if (span) span->log_pre = pre && *pre >= 0 && *pre <= span->log_start ? *pre : span->log_start;
  auto result = an::convert_recording_analysis(recording, span, dirs, {});
  dl::json::Writer w;
  w.begin_object();
  if (result) {
    w.key("events");
    w.string(result->events.string());
    w.key("meta");
    w.string(result->meta.string());
  } else {
    w.key("error");
    w.string(an::failure_code(result.error().kind));
    w.key("message");
    w.string(result.error().message);
  }
  w.end_object();
  auto text = std::move(w).finish();
  std::printf("%s\n", text ? text->c_str() : "null");
  return result ? 0 : 1;
}

int run(const dlctl::Args& args) {
  if (args.empty()) {
    std::fprintf(stderr,
                 "usage: dlctl analysis convert VIDEO ... | dlctl analysis QUERY VIDEO [ARGS]\n"
                 "queries: %s\n",
                 an::query_names().c_str());
    return 2;
  }
  if (args[0] == "convert") return convert(args);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: dlctl analysis %s VIDEO [ARGS]\n", args[0].c_str());
    return 2;
  }
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  auto answer = an::run_query_json(args[0], args[1], rest);
  if (!answer) {
    std::fprintf(stderr, "analysis %s: %s\n", args[0].c_str(), answer.error().c_str());
    return answer.error().starts_with("unknown query") ? 2 : 1;
  }
  std::printf("%s\n", answer->c_str());
  return 0;
}

const dlctl::Registrar kAnalysis{"analysis",
                                 "build a video's analysis package or run a query on it", run};

}  // namespace
