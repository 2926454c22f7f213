// dlctl diagnostics --out FILE [--data-dir DIR]: the diagnostics report as the
// application sends it (gzip). dlctl system: this machine's version text and
// its recording-support record.
#include <cstdio>
#include <fstream>
#include <string>

#include "base/paths.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "platform/system/system.hpp"
#include "lifecycle/diagnostics.hpp"
#include "lifecycle/health.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

const dlctl::Registrar kDiagnostics{
    "diagnostics", "writes the diagnostics report (gzip) to --out FILE ([--data-dir DIR])",
    [](const dlctl::Args& args) {
      std::filesystem::path dir = dl::data_dir();
      std::string out;
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--data-dir" && i + 1 < args.size()) {
          dir = args[++i];
        } else if (args[i] == "--out" && i + 1 < args.size()) {
          out = args[++i];
        } else {
          out.clear();
          break;
        }
      }
      if (out.empty()) {
        std::fprintf(stderr, "usage: dlctl diagnostics --out FILE [--data-dir DIR]\n");
        return 2;
      }
      auto bundle = dl::lifecycle::build_diagnostics_bundle(dir);
      if (!bundle) {
        std::fprintf(stderr, "dlctl: %s\n", bundle.error().c_str());
        return 1;
      }
      std::ofstream file(out, std::ios::binary | std::ios::trunc);
      file << bundle->bytes;
      if (!file.flush()) {
        std::fprintf(stderr, "dlctl: cannot write %s\n", out.c_str());
        return 1;
      }
      return 0;
    }};

const dlctl::Registrar kSystem{
    "system", "the version text and the recording-support record of this machine",
    [](const dlctl::Args& args) {
      if (!args.empty()) {
        std::fprintf(stderr, "usage: dlctl system\n");
        return 2;
      }
      std::printf("%s\n", dl::platform::system::os_version_text().c_str());
      auto text = dl::json::write_text(dl::lifecycle::linux_system_support());
      if (!text) {
        std::fprintf(stderr, "dlctl: %s\n", text.error().text().c_str());
        return 1;
      }
      std::printf("%s\n", text->c_str());
      return 0;
    }};

}  // namespace
