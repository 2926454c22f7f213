// The application updater of this build: it asks the release endpoints which
// release is offered, downloads a release's package, checks its signature
// against the updater's public key and installs it in place of the running
// copy, then restarts the program.
//
// The running copy is an installed layout: a folder of its own (the prefix of
// `cmake --install`) holding only bin/dusklanterns and share/dusklanterns. An
// update unpacks the release archive beside that folder and swaps the two
// folders with one atomic rename; the old copy is then removed. The running
// process keeps its executable open, so the swap never disturbs it.
//
// Threads: the tasks run on any runtime executor; the blocking steps
// (unpacking, renames) run on the blocking pool when a runtime is current.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "update/release.hpp"

namespace dl::update {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // asked in this order; the first usable answer counts
  std::vector<std::pair<std::string, std::string>> headers;  // sent with the check and the download
  runtime::Duration timeout = std::chrono::seconds(20);
  std::string current_version;
  enum class Offer {
    Newer,         // a release newer than the running version
    AnyDifferent,  // a release whose version differs in any part (build metadata too)
  };
  Offer offer = Offer::Newer;
};

// None: no release is offered (an answer 204, or a release the rule does not
// offer). Err: the message text when no endpoint gave a usable answer.
runtime::Task<Result<std::optional<OfferedRelease>, std::string>> check_for_release(
    UpdaterConfig config);

// Called for every received chunk of the package: its length and the
// announced length ("Content-Length"), none when missing or not a number.
using ChunkSink = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// The whole package, fetched with the release's headers and `timeout`.
runtime::Task<Result<std::string, std::string>> download_package(OfferedRelease release,
                                                                 runtime::Duration timeout,
                                                                 ChunkSink on_chunk);

// The running copy's folder and the program inside it.
struct InstalledLayout {
  std::filesystem::path root;
  std::filesystem::path executable() const { return root / "bin" / "dusklanterns"; }
};

// The layout around `executable`: <root>/bin/dusklanterns with
// <root>/share/dusklanterns beside it, in a folder that holds nothing else
// (bin may hold dlctl too). Err when it is no such layout.
Result<InstalledLayout, std::string> layout_of(const std::filesystem::path& executable);

// Checks `package` against `signature` and `public_key`, unpacks it beside
// `layout.root` and swaps it in. On any failure the running copy is left as
// it was and nothing of the update stays on disk. Blocking.
Result<void, std::string> install_package(std::string_view package, std::string_view signature,
                                          std::string_view public_key,
                                          const InstalledLayout& layout);

// What installing needs of the machine; tests put a fake in its place.
class UpdatePlatform {
 public:
  virtual ~UpdatePlatform() = default;
  // The running copy's layout (the real one: from /proc/self/exe).
  virtual Result<InstalledLayout, std::string> running_copy() = 0;
  // Starts the program of `layout` in place of this process with the same
  // arguments. The real one does not return (it returns only an error).
  virtual Result<void, std::string> restart(const InstalledLayout& layout) = 0;
};
// The process's platform (the real one until a test sets another). Any thread.
std::shared_ptr<UpdatePlatform> update_platform();
void set_update_platform(std::shared_ptr<UpdatePlatform> platform);

// The updater's public key (Base64 of the minisign public-key text): the
// build's setting DL_UPDATER_PUBKEY unless replaced. Empty: no key is set and
// every package is refused.
std::string updater_public_key();
void set_updater_public_key(std::string key);

inline constexpr std::string_view kNoPublicKeyText =
    "no updater public key is set: the update cannot be verified";

// Why this copy cannot install any update, asked before anything is fetched:
// the running copy is not an installed layout, or the build has no public
// key. `code` names the reason for the interface ("not_installed_layout",
// "no_public_key"); `text` is the refusal an install answers with.
struct InstallBlock {
  std::string code;
  std::string text;
};
std::optional<InstallBlock> install_block(UpdatePlatform& platform);

}  // namespace dl::update
