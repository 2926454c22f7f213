// Small service answers handed to the interface unchanged: the game-data manifest,
// the remote application configuration, the diagnostics receipt and announcements. Reading:
// dl::json::from_text<R> (object or array form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record_fwd.hpp"

namespace dl::records {

struct GameDataFile {
  std::string kind;
  std::string url;  // absolute, or relative to the service's base address
  std::optional<std::string> sha256;
  std::optional<std::int64_t> bytes;
  bool operator==(const GameDataFile&) const = default;
};

struct GameDataManifest {
  std::optional<std::string> build;
  std::string icon_base;
  std::vector<GameDataFile> files;
  bool operator==(const GameDataManifest&) const = default;
};

// Read and named as "AppConfig".
struct RemoteAppConfig {
  std::optional<std::string> discord_url;
  bool operator==(const RemoteAppConfig&) const = default;
};

struct DiagnosticsReceipt {
  std::string code;  // the service's reference of the uploaded report
  bool operator==(const DiagnosticsReceipt&) const = default;
};

// One announcement of the service; link and image_url are kept as data (the
// commands that open addresses check them).
struct Announcement {
  std::string id;
  std::string type;
  std::string title;
  std::string body;
  std::optional<std::string> link;
  std::optional<std::string> link_label;
  std::string display = "modal";
  std::optional<std::string> image_url;
  bool operator==(const Announcement&) const = default;
};

const json::RecordDesc& describe(const Announcement*);
const json::RecordDesc& describe(const GameDataFile*);
const json::RecordDesc& describe(const GameDataManifest*);
const json::RecordDesc& describe(const RemoteAppConfig*);
const json::RecordDesc& describe(const DiagnosticsReceipt*);

}  // namespace dl::records
