// dlctl analysis convert VIDEO [--log FILE --start N --end N [--pre N]]
//                              [--dir LOGDIR ...] [--started-at MS] [--encounter ID]
//   builds the video's analysis package from the span, the saved slice
//   "<VIDEO>.clog.gz" or a search of the newest log in the folders, and prints
//   {"events":…,"meta":…,"unreadable_stamps":N} (N lines whose time stamp
//   did not read) or {"error":code,"message":…} (exit 1).
// dlctl analysis QUERY VIDEO [ARGS]: one per-pull query, its result as JSON.
// dlctl analysis register VIDEO [--id ID]: adds a finished recording of the
//   video to the data folder's library (for `dlctl invoke analysis_* …`).
// dlctl analysis VIEW VIDEO [ARGS]: one view as JSON; VIEW is npc-casts,
//   positions, defensives, death-detail PLAYER NEAR_MS, or
//   multi [--cutoff N] [--window LO HI] [--no-cheats] VIDEO... (ids are the paths).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/convert.hpp"
#include "analysis/death_detail.hpp"
#include "analysis/defensives.hpp"
#include "analysis/multi.hpp"
#include "analysis/positions.hpp"
#include "analysis/queries.hpp"
#include "base/paths.hpp"
#include "combatlog/defensives.hpp"
#include "commands/library_cell.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "records/analysis.hpp"
#include "tools/dlctl/commands.hpp"

namespace fs = std::filesystem;
namespace an = dl::analysis;

namespace {

// Accepts a text only when strtoll consumes it to the last character: "12" gives 12, "12x" stops
// at the x and gives nothing. The empty text is turned away first, because strtoll would stop at
// its terminator at once and it would pass as 0.
std::optional<std::int64_t> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

// Options are read as flag and value pairs into the recording, the span and the folder list, then
// handed to the conversion in one call. Exit code 2 means bad arguments, 1 a failed conversion; a
// failure is still printed as JSON on stdout, so a caller can parse the output in both cases.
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
      // The span comes into being with the first of --log, --start or --end, in any order. With
      // none of them it stays empty, which tells the conversion that no span was given.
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
  // Waits until all options are read, since --pre may come before --start. A value outside
  // 0..log_start falls back to log_start: with --start 5000, --pre 3000 is kept, while --pre 6000
  // or no --pre gives 5000. Without a span, --pre has no effect.
  if (span) span->log_pre = pre && *pre >= 0 && *pre <= span->log_start ? *pre : span->log_start;
  auto result = an::convert_recording_analysis(recording, span, dirs, {});
  dl::json::Writer w;
  w.begin_object();
  if (result) {
    w.key("events");
    w.string(result->events.string());
    w.key("meta");
    w.string(result->meta.string());
    w.key("unreadable_stamps");
    w.u64(result->unreadable_stamps);
  } else {
    w.key("error");
    w.string(an::failure_code(result.error().kind));
    w.key("message");
    w.string(result.error().message);
  }
  w.end_object();
  auto text = std::move(w).finish();
  std::printf("%s\n", text ? text->c_str() : "null");
  // The exit code follows the conversion alone, not whether the JSON text could be built.
  return result ? 0 : 1;
}

// Adds the row in two steps, insert and then finish, which have to carry the same id and run in
// this order, because the second completes the row that the first created. The id is printed last,
// so seeing it on stdout means both steps succeeded.
int register_recording(const dlctl::Args& args) {
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--id")) {
    std::fprintf(stderr, "usage: dlctl analysis register VIDEO [--id ID]\n");
    return 2;
  }
  // The stored path is made absolute so that it does not depend on the folder this command was
  // started from.
  const fs::path video = fs::absolute(args[1]);
  // The default id is the file name, the same one convert gives its recording: "clips/a.mp4"
  // becomes "a.mp4".
  const std::string id = args.size() == 4 ? args[3] : video.filename().string();
  auto library = dl::commands::open_library_cell(dl::data_dir() / "library.db");
  if (!library) {
    std::fprintf(stderr, "dlctl: library: %s\n", library.error().c_str());
    return 1;
  }
  // The guard lives until the function returns, so the insert and the finish happen under one
  // lock.
  auto guard = (*library)->lock();
  if (!guard) return 1;
  dl::library::ActiveRecording row;
  row.id = id;
  row.content_type = "manual";
  row.title = video.filename().string();
  dl::library::FinishArgs finish;
  finish.id = id;
  finish.file_path = video.string();
  if (auto added = dl::library::insert_recording(**guard, row); !added) {
    std::fprintf(stderr, "dlctl: %s\n", added.error().message.c_str());
    return 1;
  }
  if (auto done = dl::library::finish_recording(**guard, finish); !done) {
    std::fprintf(stderr, "dlctl: %s\n", done.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", id.c_str());
  return 0;
}

// For views whose result type json::write_text can write. Returns 0 or 1 and never -1, so run()
// takes a failed view as handled and does not go on to try it as a query.
template <typename T>
int print_json(const char* view, const dl::Result<T, std::string>& result) {
  if (!result) {
    std::fprintf(stderr, "analysis %s: %s\n", view, result.error().c_str());
    return 1;
  }
  auto text = dl::json::write_text(*result);
  if (!text) return 1;
  std::printf("%s\n", text->c_str());
  return 0;
}

// Flags and videos may be mixed in any order; an argument that matches no flag is taken as a
// video. Counting starts at 1 because args[0] is the view's own name.
int multi(const dlctl::Args& args) {
  std::optional<std::uint32_t> cutoff;
  std::optional<std::pair<double, double>> window;
  bool cheats = true;
  std::vector<an::MultiPullInput> pulls;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--cutoff" && i + 1 < args.size()) {
      cutoff = std::uint32_t(std::strtoul(args[++i].c_str(), nullptr, 10));
    } else if (args[i] == "--window" && i + 2 < args.size()) {
      window = std::make_pair(std::strtod(args[i + 1].c_str(), nullptr),
                              std::strtod(args[i + 2].c_str(), nullptr));
      // Steps over LO and HI; the loop's own increment then moves on. With --window at index 1, i
      // becomes 3 here and the next argument read is 4.
      i += 2;
    } else if (args[i] == "--no-cheats") {
      cheats = false;
    } else {
      pulls.push_back({args[i], args[i]});
    }
  }
  auto view = an::compute_multi_pull_view(pulls, cutoff, window, cheats);
  if (!view) {
    std::fprintf(stderr, "analysis multi: %s\n", view.error().c_str());
    return 1;
  }
  std::string out;
  dl::records::encode_analysis_multi_result(out, *view);
  std::printf("%s\n", out.c_str());
  return 0;
}

// The views; -1 when `name` is none of them.
int view(const dlctl::Args& args) {
  // Needs at least one argument; run() has checked that before it calls.
  const std::string& name = args[0];
  if (name == "multi") return multi(args);
  // A name without a video is left to run(), which prints the usage line for it.
  if (args.size() < 2) return -1;
  const fs::path video = args[1];
  if (name == "npc-casts") return print_json("npc-casts", an::build_cast_tracks(video));
  if (name == "positions") return print_json("positions", an::build_position_tracks(video));
  if (name == "defensives") {
    return print_json("defensives", an::compute_defensives_view(
                                        video, dl::combatlog::load_defensive_catalog(dl::data_dir())));
  }
  if (name == "death-detail") {
    // The number is tested here so that the call below can dereference number(args[3]) without a
    // check of its own.
    if (args.size() != 4 || !number(args[3])) {
      std::fprintf(stderr, "usage: dlctl analysis death-detail VIDEO PLAYER NEAR_MS\n");
      return 2;
    }
    auto detail = an::build_death_detail(video, args[2], *number(args[3]),
                                         dl::combatlog::load_defensive_catalog(dl::data_dir()), {});
    if (!detail) {
      std::fprintf(stderr, "analysis death-detail: %s\n", detail.error().c_str());
      return 1;
    }
    std::string out;
    dl::records::encode_death_detail_result(out, *detail);
    std::printf("%s\n", out.c_str());
    return 0;
  }
  return -1;
}

// Tries convert and register first, then the views, and takes what is left as a query name. A new
// view therefore hides a query of the same name.
int run(const dlctl::Args& args) {
  if (args.empty()) {
    std::fprintf(stderr,
                 "usage: dlctl analysis convert VIDEO ... | register VIDEO [--id ID] | "
                 "QUERY VIDEO [ARGS] | VIEW VIDEO [ARGS]\n"
                 "queries: %s\nviews: npc-casts positions defensives death-detail multi\n",
                 an::query_names().c_str());
    return 2;
  }
  if (args[0] == "convert") return convert(args);
  if (args[0] == "register") return register_recording(args);
  // Zero and above is a view's exit code; only -1 goes on to the queries.
  if (int done = view(args); done >= 0) return done;
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: dlctl analysis %s VIDEO [ARGS]\n", args[0].c_str());
    return 2;
  }
  // The size check above keeps begin() + 2 within the arguments; with just a query and a video the
  // list is empty.
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  auto answer = an::run_query_json(args[0], args[1], rest);
  if (!answer) {
    std::fprintf(stderr, "analysis %s: %s\n", args[0].c_str(), answer.error().c_str());
    // The exit code hangs on the wording of the error: text that starts with "unknown query"
    // counts as wrong usage (2), other errors as a failed query (1). Rewording that message in the
    // query code would change the code returned here.
    return answer.error().starts_with("unknown query") ? 2 : 1;
  }
  std::printf("%s\n", answer->c_str());
  return 0;
}

const dlctl::Registrar kAnalysis{"analysis",
                                 "build a video's analysis package or run a query on it", run};

}  // namespace
