// Pictures through the file dialogs: a screenshot the interface made, saved
// where the user says, and a cover picture copied into the covers folder.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "commands/call.hpp"
#include "commands/export_dialog.hpp"
#include "commands/save_targets.hpp"
#include "log/log.hpp"
#include "platform/dialog/dialog.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dusklanterns::commands";

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The eight bytes every PNG file starts with.
bool is_png(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return bytes.size() >= sizeof kSignature &&
         std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin());
}

}  // namespace

// Standard Base64 with canonical padding; the error texts of the decoder.
Result<std::vector<std::uint8_t>, std::string> decode_base64_canonical(std::string_view text) {
  std::size_t pads = 0;
  while (pads < text.size() && pads < 3 && text[text.size() - 1 - pads] == '=') ++pads;
  const std::size_t body = text.size() - pads;
  for (std::size_t i = 0; i < body; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0) return Err(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  if (body % 4 == 1) return Err(fmt::format("Invalid input length: {}.", body));
  const std::size_t wanted_pads = (4 - body % 4) % 4;
  if (pads != wanted_pads) return Err(std::string("Invalid padding"));
  std::vector<std::uint8_t> out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1U << bits) - 1;
    }
  }
  // Bits left over in the last symbol must be zero.
  if (bits > 0 && acc != 0) {
    return Err(fmt::format("Invalid last symbol {}, offset {}.",
                           static_cast<unsigned char>(text[body - 1]), body - 1));
  }
  return out;
}

runtime::Task<Outcome> save_screenshot(Call call, const Row&) {
  DL_CO_ARG(png_base64, std::string, call, "pngBase64");
  DL_CO_ARG(default_name, std::string, call, "defaultName");
  DL_CO_ARG(dialog_title, std::optional<std::string>, call, "dialogTitle");
  DL_CO_ARG(typed_path, std::optional<std::string>, call, "typedPath");
  std::string_view text = png_base64;
  if (const auto comma = text.rfind(','); comma != std::string_view::npos) {
    text.remove_prefix(comma + 1);
  }
  auto bytes = decode_base64_canonical(text);
  if (!bytes) co_return encode(CommandError::backend("screenshot decode: " + bytes.error()));

  // Without a dialog the user types the path: a new PNG file in a folder
  // they may write, never one that exists, never in the data folder.
  std::optional<fs::path> chosen;
  if (typed_path) {
    if (!is_png(*bytes)) co_return encode(CommandError::backend("screenshot: not a PNG picture"));
    auto target = check_save_target(*typed_path, ".png", data_dir(), TakenName::Refused);
    if (!target) {
      co_return encode(
          CommandError::backend("screenshot: " + save_fault_text(target.error(), ".png")));
    }
    chosen = std::move(*target);
  } else {
    platform::FileDialog dialog;
    dialog.kind = platform::FileDialog::Kind::SaveFile;
    dialog.title = dialog_title.value_or("Screenshot speichern");
    dialog.filter = std::make_pair(std::string("PNG-Bild"), std::string("png"));
    dialog.suggested_name = default_name;
    auto picked = co_await platform::pick_on_thread(export_dialogs(), std::move(dialog));
    if (!picked.shown()) co_return encode(no_dialog_error());
    if (!picked) co_return encode_null();
    chosen = *picked;
  }

  std::FILE* out = std::fopen(chosen->c_str(), typed_path ? "wbx" : "wb");
  int error = out == nullptr ? errno : 0;
  bool written = out != nullptr &&
                 std::fwrite(bytes->data(), 1, bytes->size(), out) == bytes->size();
  if (out != nullptr && !written) error = errno;
  if (out != nullptr && std::fclose(out) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    co_return encode(CommandError::backend(
        "screenshot write: " + io_error_text({error, std::system_category()})));
  }
  co_return json_string(utf8_lossy(chosen->string()));
}

runtime::Task<Outcome> pick_cover_image(Call call, const Row&) {
  DL_CO_ARG(dialog_title, std::optional<std::string>, call, "dialogTitle");
  platform::FileDialog dialog;
  dialog.kind = platform::FileDialog::Kind::OpenFile;
  dialog.title = dialog_title.value_or("Cover-Bild wählen");
  dialog.filter = std::make_pair(std::string("Bilder"), std::string("png"));
  dialog.more_extensions = {"jpg", "jpeg", "gif", "apng", "webp"};
  auto chosen = co_await platform::pick_on_thread(export_dialogs(), std::move(dialog));
  if (!chosen.shown()) co_return encode(no_dialog_error());
  if (!chosen) co_return encode_null();

  const fs::path covers = data_dir() / "covers";
  std::error_code ec;
  fs::create_directories(covers, ec);
  if (ec) {
    DL_ERROR(kTarget, "covers dir: {}", io_error_text(ec));
    co_return encode_null();
  }
  const fs::path name = chosen->filename();
  if (name.empty()) co_return encode_null();
  const fs::path target = covers / name;
  fs::copy_file(*chosen, target, fs::copy_options::overwrite_existing, ec);
  if (ec) co_return encode_null();
  co_return json_string(utf8_lossy(target.string()));
}

}  // namespace dl::commands
