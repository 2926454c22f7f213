// bench_events_process: `dlctl events` as a user runs it, whole process, on a
// generated long mythic raid pull, beside DuckDB's CSV-to-Parquet of the same
// file; pinned (taskset) to 1, 2, 4 and every core, then optionally the same
// on a log of several GB. Each in both stamp shapes: the older
// "12/14 20:00:00.000" and today's "12/14/2026 20:00:00.000-4".
//
//   bench_events_process DLCTL READERS_DIR [--lines N] [--dir DIR] [--big-gb G]
//                        [--runs R] [--core C] [--cores LIST]
//
// Each run measures, for each core count, dlctl and right after it DuckDB
// with one thread on the same cores (and with as many threads as cores):
// pairs, so that the machine's drift falls on both sides of a ratio alike.
// Prints wall, user and system time, lines/s, peak RSS and page faults per
// run (from /usr/bin/time -v) and the load average before and after; with R
// runs (1 unless told) each figure and each pair's ratio is given as min /
// median / max. The pinned cores start at C (2 unless told); LIST is a
// comma list of core counts, "all" for every core online (1,2,4,all unless
// told).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "raid_log.hpp"

namespace fs = std::filesystem;

namespace {

struct Figures {
  double wall = 0, user = 0, sys = 0;
  long rss_kb = 0, major = 0, minor = 0;
  int status = 0;
};

double clock_seconds(const std::string& text) {
  // "h:mm:ss" or "m:ss.cc"
  double total = 0;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) total = total * 60 + std::atof(part.c_str());
  return total;
}

Figures timed(const std::string& command, const fs::path& report) {
  Figures f;
  const std::string cmd =
      "/usr/bin/time -v -o '" + report.string() + "' " + command + " > /dev/null 2>&1";
  f.status = std::system(cmd.c_str());
  std::ifstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    auto value = [&](std::string_view key) -> const char* {
      size_t at = line.find(key);
      return at == std::string::npos ? nullptr : line.c_str() + at + key.size();
    };
    if (auto v = value("Elapsed (wall clock) time (h:mm:ss or m:ss): ")) f.wall = clock_seconds(v);
    if (auto v = value("User time (seconds): ")) f.user = std::atof(v);
    if (auto v = value("System time (seconds): ")) f.sys = std::atof(v);
    if (auto v = value("Maximum resident set size (kbytes): ")) f.rss_kb = std::atol(v);
    if (auto v = value("Major (requiring I/O) page faults: ")) f.major = std::atol(v);
    if (auto v = value("Minor (reclaiming a frame) page faults: ")) f.minor = std::atol(v);
  }
  return f;
}

void print(const char* what, const Figures& f, size_t lines) {
  std::printf(
      "%-34s %7.2f s wall %7.2f s user %6.2f s sys %10.0f lines/s %7.0f MB peak %9ld faults%s\n",
      what, f.wall, f.user, f.sys, f.wall > 0 ? double(lines) / f.wall : 0.0,
      double(f.rss_kb) / 1024.0, f.major + f.minor, f.status == 0 ? "" : "  (FAILED)");
  std::fflush(stdout);
}

// Min / median / max of one figure over the runs.
void spread(const char* what, std::vector<double> v, const char* unit) {
  if (v.size() < 2) return;
  std::sort(v.begin(), v.end());
  std::printf("  %-32s min %8.2f  median %8.2f  max %8.2f %s\n", what, v.front(), v[v.size() / 2],
              v.back(), unit);
}

// The runs of one command: each printed, then the spread of wall and CPU time.
struct Runs {
  std::vector<Figures> all;
  void add(const Figures& f) { all.push_back(f); }
  std::vector<double> of(double (*get)(const Figures&)) const {
    std::vector<double> v;
    for (const Figures& f : all) v.push_back(get(f));
    return v;
  }
  double median(double (*get)(const Figures&)) const {
    std::vector<double> v = of(get);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};
double wall_of(const Figures& f) { return f.wall; }
double cpu_of(const Figures& f) { return f.user + f.sys; }
double peak_of(const Figures& f) { return double(f.rss_kb) / 1024.0; }

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

using dl::wcl::bench::Stamps;

const char* shape_name(Stamps shape) {
  return shape == Stamps::old ? "old stamps" : "today's stamps";
}

size_t write_log(const fs::path& path, size_t lines, Stamps shape) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  size_t bytes = 0;
  // One pull as long as the log.
  dl::wcl::bench::raid_log(
      lines, lines,
      [&](std::string_view text) { bytes += std::fwrite(text.data(), 1, text.size(), f); }, shape);
  std::fclose(f);
  return bytes;
}

// The cores a run is pinned to: `count` of them from `first` on, wrapping.
std::string core_list(int first, int count, int online) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    if (!list.empty()) list += ',';
    list += std::to_string((first + i) % online);
  }
  return list;
}

// One core count's runs: dlctl, DuckDB on one thread and DuckDB on as many
// threads as cores, and the ratio of each pair.
struct Setting {
  int cores = 1;
  std::string name;
  Runs events, duck, duck_n;
  std::vector<double> ratio, ratio_cpu, ratio_n;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: bench_events_process DLCTL READERS_DIR [--lines N] [--dir DIR] "
                 "[--big-gb G] [--runs R] [--core C] [--cores LIST]\n");
    return 2;
  }
  const std::string dlctl = fs::absolute(argv[1]).string(),
                    readers = fs::absolute(argv[2]).string();
  size_t lines = 2'000'000;
  double big_gb = 0;
  int runs = 1, core = 2;
  std::string counts = "1,2,4,all";
  fs::path dir = fs::temp_directory_path() / "bench-events";
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--lines") lines = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--big-gb") big_gb = std::atof(argv[i + 1]);
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--core") core = std::atoi(argv[i + 1]);
    if (a == "--cores") counts = argv[i + 1];
  }
  const int online = int(sysconf(_SC_NPROCESSORS_ONLN));
  const fs::path script = fs::path(DL_BENCH_DIR) / "duckdb_csv.mjs";
  fs::create_directories(dir);
  const fs::path log = dir / "pull.txt", out = dir / "out", report = dir / "time.txt";
  const std::string events =
      "'" + dlctl + "' events '" + log.string() + "' --out '" + out.string() + "'";
  auto duckdb = [&](int threads) {
    return "node '" + script.string() + "' '" + readers + "' '" + log.string() + "' '" +
           (dir / "duckdb.parquet").string() + "' " + std::to_string(threads);
  };
  for (const Stamps shape : {Stamps::old, Stamps::today}) {
    std::vector<Setting> settings;
    {
      std::stringstream in(counts);
      std::string item;
      while (std::getline(in, item, ',')) {
        Setting s;
        s.cores = item == "all" ? online : std::clamp(std::atoi(item.c_str()), 1, online);
        s.name = item == "all" ? "every core (" + std::to_string(online) + ")"
                               : std::to_string(s.cores) + (s.cores == 1 ? " core" : " cores");
        settings.push_back(std::move(s));
      }
    }
    const size_t bytes = write_log(log, lines, shape);
    std::printf(
        "log (%s): %zu lines, %.0f MB, one pull; cores online: %d; pinned from core %d; load "
        "before: %s\n",
        shape_name(shape), lines, double(bytes) / 1e6, online, core, load().c_str());
    for (int run = 0; run < runs; ++run) {
      for (Setting& s : settings) {
        const std::string pin = "taskset -c " + core_list(core, s.cores, online) + " ";
        const std::string label = "dlctl events, " + s.name;
        s.events.add(timed(pin + events, report));
        print(label.c_str(), s.events.all.back(), lines);
        fs::remove_all(out);
        s.duck.add(timed(pin + duckdb(1), report));
        print("  DuckDB, threads=1, same cores", s.duck.all.back(), lines);
        const Figures& a = s.events.all.back();
        const Figures& d = s.duck.all.back();
        if (a.wall > 0) s.ratio.push_back(d.wall / a.wall);
        if (cpu_of(a) > 0) s.ratio_cpu.push_back(cpu_of(d) / cpu_of(a));
        if (s.cores > 1) {
          const std::string what = "  DuckDB, threads=" + std::to_string(s.cores);
          s.duck_n.add(timed(pin + duckdb(s.cores), report));
          print(what.c_str(), s.duck_n.all.back(), lines);
          if (a.wall > 0) s.ratio_n.push_back(s.duck_n.all.back().wall / a.wall);
        }
        fs::remove(dir / "duckdb.parquet");
      }
    }
    std::printf("over %d run%s (%s):\n", runs, runs == 1 ? "" : "s", shape_name(shape));
    const double one_wall = settings.empty() || settings.front().cores != 1
                                ? 0
                                : settings.front().events.median(wall_of);
    for (const Setting& s : settings) {
      std::printf(" %s, load now %s:\n", s.name.c_str(), load().c_str());
      spread("dlctl, wall", s.events.of(wall_of), "s");
      spread("dlctl, user+sys", s.events.of(cpu_of), "s");
      spread("dlctl, peak", s.events.of(peak_of), "MB");
      spread("DuckDB threads=1, wall", s.duck.of(wall_of), "s");
      spread("DuckDB / dlctl (pairs), wall", s.ratio, "x");
      spread("DuckDB / dlctl (pairs), user+sys", s.ratio_cpu, "x");
      if (s.cores > 1) {
        spread("DuckDB threads=N, wall", s.duck_n.of(wall_of), "s");
        spread("DuckDB threads=N / dlctl, wall", s.ratio_n, "x");
      }
      // The medians, also for a single run.
      const double w = s.events.median(wall_of);
      std::vector<double> r = s.ratio, rn = s.ratio_n;
      std::sort(r.begin(), r.end());
      std::sort(rn.begin(), rn.end());
      std::printf("  median: %.0f lines/s", w > 0 ? double(lines) / w : 0.0);
      if (one_wall > 0 && w > 0 && s.cores > 1)
        std::printf(", %.2fx the one-core speed", one_wall / w);
      if (!r.empty()) std::printf(", DuckDB(1 thread) / dlctl %.1fx", r[r.size() / 2]);
      if (!rn.empty())
        std::printf(", DuckDB(%d threads) / dlctl %.1fx", s.cores, rn[rn.size() / 2]);
      std::printf("\n");
    }
    std::printf("load after: %s\n", load().c_str());
    fs::remove(log);
    if (big_gb > 0) {
      const size_t big_lines = size_t(big_gb * 1e9 / (double(bytes) / double(lines)));
      const size_t big_bytes = write_log(log, big_lines, shape);
      std::printf("big log (%s): %zu lines, %.2f GB; load before: %s\n", shape_name(shape),
                  big_lines, double(big_bytes) / 1e9, load().c_str());
      Figures big = timed(events, report);
      print("dlctl events, big log, every core", big, big_lines);
      std::printf("load after: %s\n", load().c_str());
      fs::remove(log);
      fs::remove_all(out);
    }
  }
  fs::remove(report);
  return 0;
}
