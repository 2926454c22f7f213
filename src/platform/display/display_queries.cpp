#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/display/display.hpp"

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/file_read.hpp"
#include "base/process_table.hpp"
#include "json/record.hpp"
#include "platform/drm/drm.hpp"

namespace dl::platform::display {
namespace {

namespace fs = std::filesystem;

enum class EngineClass { Render, Encode, Copy, Other };

EngineClass engine_class(const std::string& name) {
  if (name == "render" || name == "gfx" || name.starts_with("gfx_") || name == "rcs") {
    return EngineClass::Render;
  }
  if (name == "video" || name == "enc" || name.starts_with("enc_") || name.starts_with("vcn") ||
      name == "vcs") {
    return EngineClass::Encode;
  }
  if (name == "copy" || name == "dma" || name.starts_with("sdma") || name == "bcs") {
    return EngineClass::Copy;
  }
  return EngineClass::Other;
}

std::string percent(double value) { return fmt::format("{:.1f}%", value); }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// "N", "N KiB" or "N MiB" (bytes without a unit) as bytes.
std::optional<std::uint64_t> memory_bytes(std::string_view value) {
  const std::size_t blank = value.find_first_of(" \t");
  const std::string_view number = value.substr(0, blank);
  const std::string_view unit =
      blank == std::string_view::npos ? std::string_view() : trim_blanks(value.substr(blank));
  const auto n = parse_decimal<std::uint64_t>(number);
  if (!n) return std::nullopt;
  if (unit.empty()) return *n;
  if (unit == "KiB") return *n * 1024;
  if (unit == "MiB") return *n * 1024 * 1024;
  return std::nullopt;
}

// The device's own memory: amdgpu's "vram", xe's "vram0", i915's "local0".
bool device_region(std::string_view region) {
  return region.starts_with("vram") || region.starts_with("local");
}

std::string mebibytes(std::uint64_t bytes) { return fmt::format("{}MB", bytes / 1'048'576); }

}  // namespace

const json::RecordDesc& describe(const DisplayResolution*) {
  static const auto desc = json::Record<DisplayResolution>("DisplayResolution")
                               .required("width", &DisplayResolution::width)
                               .required("height", &DisplayResolution::height)
                               .done();
  return desc;
}

std::vector<DisplayResolution> distinct_by_area(const std::vector<DisplayResolution>& sizes) {
  std::vector<DisplayResolution> out;
  for (const DisplayResolution& size : sizes) {
    if (size.width <= 1 || size.height <= 1) continue;
    if (std::find(out.begin(), out.end(), size) == out.end()) out.push_back(size);
  }
  std::stable_sort(out.begin(), out.end(), [](const DisplayResolution& a, const DisplayResolution& b) {
    return a.width * a.height > b.width * b.height;
  });
  return out;
}

DisplayHdrInfo query_display_hdr(const std::optional<std::string>&) { return DisplayHdrInfo{}; }

std::optional<DrmClient> parse_drm_client(const std::string& fdinfo) {
  DrmClient client;
  bool named = false;
  std::map<std::string, std::uint64_t, std::less<>> resident, memory;  // by region
  std::istringstream lines(fdinfo);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !line.starts_with("drm-")) continue;
    const std::string_view key = std::string_view(line).substr(0, colon);
    const std::string_view value = trim_blanks(std::string_view(line).substr(colon + 1));
    if (key == "drm-driver") {
      client.driver = value;
      named = true;
    } else if (key == "drm-pdev") {
      client.device = value;
    } else if (key == "drm-client-id") {
      client.id = value;
      named = true;
    } else if (key.starts_with("drm-engine-") && !key.starts_with("drm-engine-capacity-")) {
      std::istringstream number{std::string(value)};
      std::uint64_t ns = 0;
      std::string unit;
      if (number >> ns >> unit && unit == "ns") client.engines[std::string(key.substr(11))] += ns;
    } else if (key.starts_with("drm-cycles-")) {
      if (auto n = parse_decimal<std::uint64_t>(value)) {
        client.cycles[std::string(key.substr(11))].first = *n;
      }
    } else if (key.starts_with("drm-total-cycles-")) {
      if (auto n = parse_decimal<std::uint64_t>(value)) {
        client.cycles[std::string(key.substr(17))].second = *n;
      }
    } else if (key.starts_with("drm-resident-") && device_region(key.substr(13))) {
      if (auto bytes = memory_bytes(value)) resident[std::string(key.substr(13))] = *bytes;
    } else if (key.starts_with("drm-memory-") && device_region(key.substr(11))) {
      if (auto bytes = memory_bytes(value)) memory[std::string(key.substr(11))] = *bytes;
    }
  }
  if (!named && client.engines.empty() && client.cycles.empty()) return std::nullopt;
  // The older "drm-memory-" counts resident memory too: one of the two per region.
  for (const auto& [region, bytes] : memory) {
    if (!resident.contains(region)) resident[region] = bytes;
  }
  for (const auto& [region, bytes] : resident)
    client.vram_bytes = client.vram_bytes.value_or(0) + bytes;
  return client;
}

EngineTimes parse_drm_fdinfo(const std::vector<std::string>& fdinfo_texts) {
  EngineTimes times;
  std::set<std::string> clients;
  for (const std::string& text : fdinfo_texts) {
    const auto client = parse_drm_client(text);
    if (!client || client->engines.empty()) continue;
    if (!client->id.empty() && !clients.insert(client->id).second) continue;
    for (const auto& [engine, ns] : client->engines) times[engine] += ns;
  }
  return times;
}

GpuUsageSampler::GpuUsageSampler(GpuFigureSources sources, std::uint64_t now_ns)
    : sources_(std::move(sources)), previous_ns_(now_ns) {
  if (sources_.process_root.empty()) sources_.process_root = process_table_root();
  if (sources_.pid == 0) sources_.pid = static_cast<int>(::getpid());
  previous_ = read();
}

GpuUsageSampler::Read GpuUsageSampler::read() const {
  Read out;
  const fs::path process = sources_.process_root / std::to_string(sources_.pid);
  std::set<std::string> seen;
  std::error_code ec;
  for (fs::directory_iterator it(process / "fdinfo", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string text = read_whole_file(it->path()).value_or("");
    const auto client =
        text.find("drm-") != std::string::npos ? parse_drm_client(text) : std::nullopt;
    if (client && (!client->engines.empty() || !client->cycles.empty() || client->vram_bytes)) {
      // The same client through a second descriptor counts once.
      if (client->id.empty() || seen.insert(client->device + "/" + client->id).second) {
        out.clients.push_back(*client);
      }
      continue;
    }
    std::error_code link_error;
    const std::string target =
        fs::read_symlink(process / "fd" / it->path().filename(), link_error).string();
    if (client || target.starts_with("/dev/dri/") || target.starts_with("/dev/nvidia")) {
      out.silent_device = true;
    }
  }
  return out;
}

GpuUsageSample GpuUsageSampler::sample(std::uint64_t now_ns) {
  Read now = read();
  GpuUsageSample out;
  const std::uint64_t elapsed = now_ns > previous_ns_ ? now_ns - previous_ns_ : 0;
  const auto earlier_of = [this](const DrmClient& client) -> const DrmClient* {
    for (const DrmClient& earlier : previous_.clients) {
      if (earlier.device == client.device && earlier.id == client.id) return &earlier;
    }
    return nullptr;
  };
  const bool engines = std::any_of(now.clients.begin(), now.clients.end(), [](const DrmClient& c) {
    return !c.engines.empty() || !c.cycles.empty();
  });
  if (engines && elapsed > 0) {
    EngineTimes gained;  // per engine, over the clients
    for (const DrmClient& client : now.clients) {
      const DrmClient* earlier = earlier_of(client);
      // Busy time per engine since the previous sample; an engine counted in
      // cycles took its share of the GPU's cycles of the elapsed time (none
      // is known for a client seen for the first time).
      std::vector<std::pair<std::string, std::uint64_t>> busy;
      for (const auto& [engine, ns] : client.engines) {
        std::uint64_t start = 0;
        if (earlier) {
          const auto found = earlier->engines.find(engine);
          if (found != earlier->engines.end()) start = found->second;
        }
        busy.emplace_back(engine, ns < start ? 0 : ns - start);
      }
      for (const auto& [engine, count] : client.cycles) {
        std::uint64_t ns = 0;
        if (earlier) {
          const auto found = earlier->cycles.find(engine);
          if (found != earlier->cycles.end()) {
            const auto [used_before, total_before] = found->second;
            const auto [used, total] = count;
            if (total > total_before && used >= used_before) {
              ns = static_cast<std::uint64_t>(static_cast<double>(used - used_before) /
                                              static_cast<double>(total - total_before) *
                                              static_cast<double>(elapsed));
            }
          }
        }
        busy.emplace_back(engine, ns);
      }
      for (const auto& [engine, ns] : busy) {
        gained[engine] += ns;
        if (!dumped_) {
          out.dump.emplace_back(fmt::format("pid_{} {} {} client {} engine {}", sources_.pid,
                                            client.driver.empty() ? "drm" : client.driver,
                                            client.device.empty() ? "-" : client.device,
                                            client.id.empty() ? "-" : client.id, engine),
                                100.0 * static_cast<double>(ns) / static_cast<double>(elapsed));
        }
      }
    }
    out.load = engine_load({}, gained, elapsed);
  } else if (now.clients.empty() && !now.silent_device &&
             !drm::drm_cards(sources_.sysfs_drm).empty()) {
    // A machine with a card whose GPU this process does not use. A client
    // that gives memory but no engine figures leaves the load unknown.
    out.load = GpuEngineLoad{percent(0), percent(0), percent(0)};
  }
  dumped_ = true;

  std::optional<std::uint64_t> vram;
  for (const DrmClient& client : now.clients) {
    if (client.vram_bytes) vram = vram.value_or(0) + *client.vram_bytes;
  }
  if (!vram) {
    for (const fs::path& card : drm::drm_cards(sources_.sysfs_drm)) {
      const auto text = read_whole_file(card / "device" / "mem_info_vram_used");
      if (!text) continue;
      vram = parse_decimal<std::uint64_t>(trim_ascii_end(*text, " \n"));
      if (vram) break;
    }
  }
  if (vram) out.vram = mebibytes(*vram);
  previous_ = std::move(now);
  previous_ns_ = now_ns;
  return out;
}

GpuEngineLoad engine_load(const EngineTimes& before, const EngineTimes& after,
                          std::uint64_t elapsed_ns) {
  if (after.empty() || elapsed_ns == 0) return GpuEngineLoad{};
  double sums[3] = {0, 0, 0};
  for (const auto& [engine, ns] : after) {
    const auto earlier = before.find(engine);
    const std::uint64_t start = earlier == before.end() ? 0 : earlier->second;
    if (ns < start) continue;
    const double busy = 100.0 * static_cast<double>(ns - start) / static_cast<double>(elapsed_ns);
    switch (engine_class(engine)) {
      case EngineClass::Render:
        sums[0] += busy;
        break;
      case EngineClass::Encode:
        sums[1] += busy;
        break;
      case EngineClass::Copy:
        sums[2] += busy;
        break;
      case EngineClass::Other:
        break;
    }
  }
  return GpuEngineLoad{percent(sums[0]), percent(sums[1]), percent(sums[2])};
}

std::optional<std::string> describe_gpu_adapters(const std::string& sysfs_drm) {
  const std::vector<fs::path> cards = drm::drm_cards(sysfs_drm);
  if (cards.empty()) return std::nullopt;
  const fs::path device = cards.front() / "device";
  std::error_code ec;
  std::string vendor(trim_ascii_end(read_whole_file(device / "vendor").value_or(""), " \n"));
  std::string model(trim_ascii_end(read_whole_file(device / "device").value_or(""), " \n"));
  if (vendor.starts_with("0x")) vendor = vendor.substr(2);
  if (model.starts_with("0x")) model = model.substr(2);
  const std::string driver = fs::read_symlink(device / "driver", ec).filename().string();
  std::string text = driver.empty() ? std::string("drm") : driver;
  if (!vendor.empty() && !model.empty()) text += " (" + vendor + ":" + model + ")";
  return text;
}

}  // namespace dl::platform::display
