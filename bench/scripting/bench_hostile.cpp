// Memory after many runs of the hostile and promise tables: the resident set
// after one warm-up pass of every case and again after `runs` more runs (the
// cases that end by themselves, round robin; those stopped by the time limit
// once each, as they only wait). Prints both, raw and after malloc_trim.
//
//   bench_hostile [runs=1000] [--dump-cases]
// --dump-cases writes the cases as JSON for hostile_rss.mjs (the Node anchor).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "commands/script_hostile_cases.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "scripting/run.hpp"

namespace {

using dl::commands::testing::HostileCase;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::vector<HostileCase> all_cases() {
  std::vector<HostileCase> out = dl::commands::testing::promise_cases();
  const auto& more = dl::commands::testing::hostile_cases();
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

bool run(const HostileCase& c) {
  auto r = dl::scripting::run_script_summary(std::string(c.source) + "\nfunction summarize() { return entry(); }",
                                             dl::json::Value::array(), dl::json::Value());
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", c.name, r.error().display().c_str());
    return false;
  }
  if (r->ok != c.ok) {
    std::fprintf(stderr, "%s: unexpected %s\n", c.name, dl::scripting::serialize_script_result(*r).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 1000;
  bool dump = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dump-cases") == 0) dump = true;
    else runs = std::strtol(argv[i], nullptr, 10);
  }
  const std::vector<HostileCase> cases = all_cases();
  if (dump) {
    dl::json::Value list = dl::json::Value::array();
    for (const HostileCase& c : cases) {
      dl::json::Value v = dl::json::Value::object();
      v["name"] = c.name;
      v["source"] = c.source;
      v["slow"] = c.slow;
      list.push_back(std::move(v));
    }
    std::printf("%s\n", dl::json::to_text(list).c_str());
    return 0;
  }
  bool ok = true;
  for (const HostileCase& c : cases) ok = run(c) && ok;
  malloc_trim(0);
  const long warm = rss_kib();
  std::vector<const HostileCase*> quick;
  for (const HostileCase& c : cases) {
    if (!c.slow) quick.push_back(&c);
  }
  for (long i = 0; i < runs; ++i) ok = run(*quick[std::size_t(i) % quick.size()]) && ok;
  const long raw = rss_kib();
  malloc_trim(0);
  const long trimmed = rss_kib();
  std::printf("cases %zu (quick %zu), runs %ld\n", cases.size(), quick.size(), runs);
  std::printf("RSS after warm-up pass: %ld KiB\n", warm);
  std::printf("RSS after %ld runs: %ld KiB (%+ld), after malloc_trim: %ld KiB (%+ld)\n", runs, raw, raw - warm,
              trimmed, trimmed - warm);
  return ok ? 0 : 1;
}
