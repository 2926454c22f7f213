// Display and graphics-adapter queries: the desktop sizes of the attached
// monitors (XRandR), the monitor that shows the game, its HDR state (X11 has
// no HDR output: always SDR), this process's graphics-engine load and video
// memory from the kernel's DRM figures (the fdinfo of its DRM clients, in the
// process table of base/process_table.hpp) where a driver gives them, and the
// adapter's name. Every query degrades to a fixed fallback instead of failing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/record_fwd.hpp"

namespace dl::platform::display {

struct DisplayResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayResolution&) const = default;
};
const json::RecordDesc& describe(const DisplayResolution*);

struct DisplayHdrInfo {
  float sdr_white_nits = 200.0f;
  float peak_nits = 0.0f;
  bool hdr = false;
};

// Keeps sizes with both sides above 1, each pair once, largest area first
// (areas in 32 bits); equal areas keep their order.
std::vector<DisplayResolution> distinct_by_area(const std::vector<DisplayResolution>& sizes);

// The sizes of the CRTCs of the connected outputs of `display` (empty:
// $DISPLAY), through distinct_by_area; empty without a display or RandR.
std::vector<DisplayResolution> collect_display_resolutions(const std::string& display = {});

// The name of the output that shows the centre of `window` (an X window id),
// else of the primary output, else of the first connected one; none without a
// display or RandR.
std::optional<std::string> find_game_monitor_name(const std::string& display,
                                                  std::optional<std::uint64_t> window);

// X11 outputs carry no HDR state: the SDR default for every name.
DisplayHdrInfo query_display_hdr(const std::optional<std::string>& name);

// Busy time per engine in nanoseconds, from the "drm-engine-NAME: N ns" lines
// of DRM file descriptors' fdinfo, each DRM client counted once.
using EngineTimes = std::map<std::string, std::uint64_t>;
EngineTimes parse_drm_fdinfo(const std::vector<std::string>& fdinfo_texts);

// One sample of the load: each a percentage with one decimal and "%", or "n/a".
struct GpuEngineLoad {
  std::string gpu_3d = "n/a";
  std::string gpu_enc = "n/a";
  std::string gpu_copy = "n/a";
  bool operator==(const GpuEngineLoad&) const = default;
};
// The load between two samples `elapsed_ns` apart: render/gfx/rcs engines
// count as 3D, video/enc/vcn/vcs engines as encode, copy/dma/bcs engines as
// copy; other engines are not counted. All "n/a" when there are no engines or no time.
GpuEngineLoad engine_load(const EngineTimes& before, const EngineTimes& after,
                          std::uint64_t elapsed_ns);

// One DRM client as the fdinfo of a descriptor tells it.
struct DrmClient {
  std::string driver;  // "drm-driver"
  std::string device;  // "drm-pdev"
  std::string id;      // "drm-client-id"
  EngineTimes engines;
  // Busy GPU cycles and the GPU's own cycle count per engine class
  // ("drm-cycles-CLASS", "drm-total-cycles-CLASS"), as xe gives them.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> cycles;
  // Resident memory of the device's own regions ("vram…", "local…"), from
  // "drm-resident-REGION" else "drm-memory-REGION"; none when not given.
  std::optional<std::uint64_t> vram_bytes;
};
// The client of one fdinfo text; none when it names no DRM client.
std::optional<DrmClient> parse_drm_client(const std::string& fdinfo);

// Where a process's GPU figures are read.
struct GpuFigureSources {
  std::filesystem::path process_root;  // empty: process_table_root()
  std::filesystem::path sysfs_drm = "/sys/class/drm";
  int pid = 0;  // 0: this process
};

// What the first sample saw per engine of each client: a name and its load
// in percent since the sampler began.
using GpuEngineDump = std::vector<std::pair<std::string, double>>;

struct GpuUsageSample {
  GpuEngineLoad load;
  std::string vram = "n/a";  // "{MiB}MB"
  GpuEngineDump dump;        // the first sample's only
};

// This process's GPU figures from one sample to the next (the metrics
// sampler's), read from the fdinfo of the descriptors it holds:
// - load: the busy time its DRM clients' engines gained per elapsed time
//   (for engines counted in GPU cycles, their share of the GPU's cycles), by
//   engine_load's classes; "0.0%" when it holds no GPU device at all on a
//   machine with a DRM card; "n/a" without a card, or when it holds a GPU
//   device that gives no engine figures (such as /dev/nvidia*);
// - vram: the clients' resident device-local memory, else the amdgpu card's
//   "mem_info_vram_used" in sysfs (the whole card's), in MiB as "{n}MB"; else
//   "n/a".
// Times are monotonic nanoseconds given by the caller. One thread only.
class GpuUsageSampler {
 public:
  // Reads the figures the first sample is measured from.
  GpuUsageSampler(GpuFigureSources sources, std::uint64_t now_ns);
  GpuUsageSample sample(std::uint64_t now_ns);

 private:
  struct Read {
    std::vector<DrmClient> clients;
    bool silent_device = false;  // a GPU device without figures
  };
  Read read() const;

  GpuFigureSources sources_;
  Read previous_;
  std::uint64_t previous_ns_;
  bool dumped_ = false;
};

// "DRIVER (VVVV:DDDD)" of the first DRM card, from sysfs; none when there is
// no card.
std::optional<std::string> describe_gpu_adapters(const std::string& sysfs_drm = "/sys/class/drm");

}  // namespace dl::platform::display
