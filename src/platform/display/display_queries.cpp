#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include "platform/display/display.hpp"

#include "base/ascii.hpp"
#include "base/file_read.hpp"

namespace dl::platform::display {
namespace {

namespace fs = std::filesystem;

enum class EngineClass { Render, Encode, Copy, Other };

EngineClass engine_class(const std::string& name) {
  if (name == "render" || name == "gfx" || name.starts_with("gfx_")) return EngineClass::Render;
  if (name == "video" || name == "enc" || name.starts_with("enc_") || name.starts_with("vcn")) {
    return EngineClass::Encode;
  }
  if (name == "copy" || name == "dma" || name.starts_with("sdma")) return EngineClass::Copy;
  return EngineClass::Other;
}

std::string percent(double value) { return fmt::format("{:.1f}%", value); }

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

EngineTimes parse_drm_fdinfo(const std::vector<std::string>& fdinfo_texts) {
  EngineTimes times;
  std::set<std::string> clients;
  for (const std::string& text : fdinfo_texts) {
    std::istringstream lines(text);
    std::string line;
    std::string client;
    EngineTimes mine;
    while (std::getline(lines, line)) {
      if (line.starts_with("drm-client-id:")) client = trim_ascii_end(line.substr(14), " \n");
      if (!line.starts_with("drm-engine-") || line.starts_with("drm-engine-capacity-")) continue;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string engine = line.substr(11, colon - 11);
      std::istringstream value(line.substr(colon + 1));
      std::uint64_t ns = 0;
      std::string unit;
      if (value >> ns >> unit && unit == "ns") mine[engine] += ns;
    }
    if (mine.empty()) continue;
    if (!client.empty() && !clients.insert(client).second) continue;
    for (const auto& [engine, ns] : mine) times[engine] += ns;
  }
  return times;
}

EngineTimes read_own_engine_times() {
  std::vector<std::string> texts;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fdinfo", ec), end; !ec && it != end; it.increment(ec)) {
    std::string text = read_whole_file(it->path()).value_or("");
    if (text.find("drm-engine-") != std::string::npos) texts.push_back(std::move(text));
  }
  return parse_drm_fdinfo(texts);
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
  std::vector<fs::path> cards;
  std::error_code ec;
  for (fs::directory_iterator it(sysfs_drm, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("card") && name.find('-') == std::string::npos) cards.push_back(it->path());
  }
  if (cards.empty()) return std::nullopt;
  std::sort(cards.begin(), cards.end());
  const fs::path device = cards.front() / "device";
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
