// bench_events_process: `dlctl events` as a user runs it, whole process, on a
// generated long mythic raid pull, beside DuckDB's CSV-to-Parquet of the same
// file on one thread; on every core and on one (taskset), then optionally
// the same on a log of several GB. Each in both stamp shapes: the older
// "12/14 20:00:00.000" and today's "12/14/2026 20:00:00.000-4".
//
//   bench_events_process DLCTL READERS_DIR [--lines N] [--dir DIR] [--big-gb G]
//                        [--runs R] [--core C]
//
// Prints wall, user and system time, lines/s, peak RSS and page faults per
// run (from /usr/bin/time -v) and the load average before and after. The
// one-core runs pin both dlctl and DuckDB to core C (2 unless told); with
// R runs (1 unless told) each figure is given as min / median / max.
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: bench_events_process DLCTL READERS_DIR [--lines N] [--dir DIR] [--big-gb G]\n");
    return 2;
  }
  const std::string dlctl = fs::absolute(argv[1]).string(),
                    readers = fs::absolute(argv[2]).string();
  size_t lines = 2'000'000;
  double big_gb = 0;
  int runs = 1, core = 2;
  fs::path dir = fs::temp_directory_path() / "bench-events";
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--lines") lines = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--big-gb") big_gb = std::atof(argv[i + 1]);
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--core") core = std::atoi(argv[i + 1]);
  }
  const fs::path script = fs::path(DL_BENCH_DIR) / "duckdb_csv.mjs";
  fs::create_directories(dir);
  const fs::path log = dir / "pull.txt", out = dir / "out", report = dir / "time.txt";
  const std::string events =
      "'" + dlctl + "' events '" + log.string() + "' --out '" + out.string() + "'";
  const std::string duckdb = "node '" + script.string() + "' '" + readers + "' '" + log.string() +
                             "' '" + (dir / "duckdb.parquet").string() + "'";
  const std::string pin = "taskset -c " + std::to_string(core) + " ";
  for (const Stamps shape : {Stamps::old, Stamps::today}) {
    const size_t bytes = write_log(log, lines, shape);
    std::printf(
        "log (%s): %zu lines, %.0f MB, one pull; cores online: %ld; one core: %d; load before: "
        "%s\n",
        shape_name(shape), lines, double(bytes) / 1e6, sysconf(_SC_NPROCESSORS_ONLN), core,
        load().c_str());
    Runs all, one, duck, duck_one;
    for (int run = 0; run < runs; ++run) {
      all.add(timed(events, report));
      print("dlctl events, every core", all.all.back(), lines);
      one.add(timed(pin + events, report));
      print("dlctl events, one core (taskset)", one.all.back(), lines);
      duck.add(timed(duckdb, report));
      print("DuckDB CSV to Parquet, threads=1", duck.all.back(), lines);
      duck_one.add(timed(pin + duckdb, report));
      print("DuckDB, threads=1, one core", duck_one.all.back(), lines);
      fs::remove_all(out);
    }
    if (runs > 1) {
      std::printf("over %d runs (%s):\n", runs, shape_name(shape));
      spread("dlctl every core, wall", all.of(wall_of), "s");
      spread("dlctl every core, user+sys", all.of(cpu_of), "s");
      spread("dlctl one core, wall", one.of(wall_of), "s");
      spread("dlctl one core, user+sys", one.of(cpu_of), "s");
      spread("dlctl peak", all.of(peak_of), "MB");
      spread("DuckDB, wall", duck.of(wall_of), "s");
      spread("DuckDB, user+sys", duck.of(cpu_of), "s");
      spread("DuckDB one core, wall", duck_one.of(wall_of), "s");
      spread("DuckDB one core, user+sys", duck_one.of(cpu_of), "s");
    }
    // Medians: the ratios of the goals, by wall time and, as on a loaded
    // machine the wall clock shows the others' work too, by CPU time.
    const double a = all.median(wall_of), o = one.median(wall_of), d = duck.median(wall_of),
                 d1 = duck_one.median(wall_of);
    if (a > 0 && o > 0)
      std::printf(
          "%s: %.0f lines/s every core; DuckDB / dlctl, wall: %.1fx (every core), %.1fx (one "
          "core)\n",
          shape_name(shape), double(lines) / a, d / a, d1 / o);
    const double ac = all.median(cpu_of), oc = one.median(cpu_of), dc = duck.median(cpu_of),
                 d1c = duck_one.median(cpu_of);
    if (ac > 0 && oc > 0)
      std::printf("%s: DuckDB / dlctl, user+sys: %.1fx (every core), %.1fx (one core)\n",
                  shape_name(shape), dc / ac, d1c / oc);
    std::printf("load after: %s\n", load().c_str());
    fs::remove(log);
    fs::remove(dir / "duckdb.parquet");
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
