// dlctl download CLOUD_ID [--save-to PATH]: one download of a cloud recording
// into the library of the data folder (or to PATH), with the service and the
// credential store of cloud.cpp; prints every progress record as it comes
// ("progress: JSON") and then the answer ("ok: JSON" or "error: JSON"). A
// second run resumes what the first left in its part file. PATH follows the
// rule of a file the user names (an existing folder outside the data folder,
// ending in .mp4); a taken name gives a free one beside it.
#include <cstdio>
#include <string>

#include "base/paths.hpp"
#include "cloud/download/download_run.hpp"
#include "commands/library_cell.hpp"
#include "commands/save_targets.hpp"
#include "library/db.hpp"
#include "runtime/runtime.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

class PrintingHandle final : public dl::AppHandle {
 public:
  dl::Result<void, std::string> emit(std::string_view event, std::string payload) override {
    if (event == "cloud-download") std::printf("progress: %s\n", payload.c_str());
    std::fflush(stdout);
    return dl::Ok{};
  }
};

int download(const dlctl::Args& args) {
  std::optional<std::string> save_to;
  if (args.size() == 3 && args[1] == "--save-to") save_to = args[2];
  if (args.empty() || (args.size() != 1 && !save_to)) {
    std::fprintf(stderr, "usage: dlctl download CLOUD_ID [--save-to PATH]\n");
    return 2;
  }
  dl::cloud::DownloadServices services;
  services.app_data_dir = dl::data_dir();
  if (save_to) {
    // The rule of every file the user names; a taken name gets a free one.
    auto target = dl::commands::check_save_target(*save_to, ".mp4", services.app_data_dir,
                                                  dl::commands::TakenName::Allowed);
    if (!target) {
      std::fprintf(stderr, "dlctl: --save-to: %s\n",
                   dl::commands::save_fault_text(target.error(), ".mp4").c_str());
      return 2;
    }
    save_to = target->string();
  }
  services.downloads = dl::cloud::new_transfer_registry();
  auto library = dl::commands::open_library_cell(services.app_data_dir / "library.db");
  if (!library) {
    std::fprintf(stderr, "dlctl: library: %s\n", library.error().c_str());
    return 1;
  }
  services.db = std::move(*library);
  auto runtime = dl::runtime::Runtime::start();
  if (!runtime) {
    std::fprintf(stderr, "dlctl: cannot start the runtime\n");
    return 1;
  }
  auto outcome = (*runtime)->block_on(dl::cloud::run_cloud_download(
      std::make_shared<PrintingHandle>(), args[0], save_to, services,
      dl::cloud::default_download_tuning()));
  (*runtime)->shutdown();
  if (!outcome) {
    std::printf("error: %s\n", dl::cloud::cloud_error_json(outcome.error()).c_str());
    return 1;
  }
  auto text = dl::cloud::serialize_download_outcome(*outcome);
  std::printf("ok: %s\n", text ? text->c_str() : "{}");
  return 0;
}

const dlctl::Registrar kDownload{"download",
                                 "one cloud recording into the library: download ID "
                                 "[--save-to PATH]",
                                 download};

}  // namespace
