// dlctl fmp4 probe|defrag|coalesce FILE: the fragmented-MP4 rewrite on a file.
#include <cstdio>
#include <string>

#include "platform/mp4/fmp4.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: dlctl fmp4 probe FILE      (prints true when FILE needs the rewrite)\n"
               "       dlctl fmp4 defrag FILE     (rewrites FILE in place into a plain MP4)\n"
               "       dlctl fmp4 coalesce FILE   (folds a rewritten FILE's fragments into one "
               "mdat)\n");
  return 2;
}

int fail(const dl::platform::mp4::Fmp4Error& error) {
  std::fprintf(stderr, "%s\n", error.text().c_str());
  return 1;
}

int fmp4_command(const dlctl::Args& args) {
  if (args.size() != 2) return usage();
  const std::string& file = args[1];
  if (args[0] == "probe") {
    std::printf("%s\n", dl::platform::mp4::probe_fmp4(file) ? "true" : "false");
    return 0;
  }
  if (args[0] == "defrag") {
    if (!dl::platform::mp4::probe_fmp4(file)) {
      return fail(dl::platform::mp4::defragment_error("not fragmented"));
    }
    auto duration = dl::platform::mp4::defragment_fmp4(file);
    if (!duration) return fail(duration.error());
    std::printf("duration %llu (100 ns) = %.3f s\n", static_cast<unsigned long long>(*duration),
                static_cast<double>(*duration) / 1e7);
    return 0;
  }
  if (args[0] == "coalesce") {
    auto folded = dl::platform::mp4::coalesce_fmp4(file);
    if (!folded) return fail(folded.error());
    std::printf("%s\n", *folded ? "true" : "false");
    return 0;
  }
  return usage();
}

const dlctl::Registrar kFmp4{"fmp4", "fragmented MP4: probe, defrag or coalesce a file",
                             fmp4_command};

}  // namespace
