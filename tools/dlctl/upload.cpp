// dlctl upload ID [--guild N] [--limit KIB] | upload-cancel ID: one upload of
// a library recording of the data folder to the service (see cloud.cpp for
// the service and the credential store), printing every progress record as
// it comes ("progress: JSON") and then the answer ("ok: JSON" or "error: JSON").
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/paths.hpp"
#include "cloud/upload/upload_driver.hpp"
#include "commands/library_cell.hpp"
#include "library/db.hpp"
#include "runtime/runtime.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

class PrintingHandle final : public dl::AppHandle {
 public:
  dl::Result<void, std::string> emit(std::string_view event, std::string payload) override {
    if (event == "cloud-upload") std::printf("progress: %s\n", payload.c_str());
    std::fflush(stdout);
    return dl::Ok{};
  }
};

std::optional<dl::cloud::UploadServices> services() {
  auto library = dl::commands::open_library_cell(dl::data_dir() / "library.db");
  if (!library) {
    std::fprintf(stderr, "dlctl: library: %s\n", library.error().c_str());
    return std::nullopt;
  }
  dl::cloud::UploadServices services;
  services.db = std::move(*library);
  services.uploads = dl::cloud::new_transfer_registry();
  services.upload_rate_limit = dl::runtime::make_atomic<std::uint32_t>(0);
  services.app = std::make_shared<PrintingHandle>();
  return services;
}

int upload(const dlctl::Args& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: dlctl upload ID [--guild N] [--limit KIB]\n");
    return 2;
  }
  auto ready = services();
  if (!ready) return 1;
  std::optional<std::int64_t> guild;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--guild") {
      guild = std::strtoll(args[i + 1].c_str(), nullptr, 10);
    } else if (args[i] == "--limit") {
      ready->upload_rate_limit->store(
          static_cast<std::uint32_t>(std::strtoul(args[i + 1].c_str(), nullptr, 10)));
    } else {
      std::fprintf(stderr, "dlctl: unknown option %s\n", args[i].c_str());
      return 2;
    }
  }
  auto runtime = dl::runtime::Runtime::start();
  if (!runtime) return 1;
  auto result = (*runtime)->block_on(dl::cloud::run_cloud_upload(*ready, args[0], guild));
  (*runtime)->shutdown();
  if (!result) {
    std::printf("error: %s\n", dl::cloud::cloud_error_json(result.error()).c_str());
    return 1;
  }
  std::printf("ok: %s\n", dl::cloud::serialize_upload_outcome(*result).value().c_str());
  return 0;
}

int upload_cancel(const dlctl::Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: dlctl upload-cancel ID\n");
    return 2;
  }
  auto ready = services();
  if (!ready) return 1;
  auto runtime = dl::runtime::Runtime::start();
  if (!runtime) return 1;
  auto result = (*runtime)->block_on(dl::cloud::cancel_cloud_upload(*ready, args[0]));
  (*runtime)->shutdown();
  if (!result) {
    std::printf("error: %s\n", dl::cloud::cloud_error_json(result.error()).c_str());
    return 1;
  }
  std::printf("ok: %s\n", *result ? "true" : "false");
  return 0;
}

const dlctl::Registrar kUpload{"upload", "upload a library recording: upload ID [--guild N] [--limit KIB]",
                               upload};
const dlctl::Registrar kUploadCancel{
    "upload-cancel", "withdraw a recording's unfinished upload: upload-cancel ID", upload_cancel};

}  // namespace
