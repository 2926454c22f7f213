// Fight search over a whole combat-log file: every raid encounter and
// keystone run with its start time, ids and byte range (including the 20 s
// of lines before its start), and the byte range of the header line.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "wcl-parser/records.hpp"

namespace dl::wcl {

struct WclScanFight {
  std::optional<int64_t> start_ms;
  std::optional<int64_t> end_ms;
  std::optional<uint64_t> end_offset;
  std::optional<std::string> name;
  std::optional<uint32_t> encounter_id;
  std::optional<uint32_t> difficulty;
  std::optional<uint32_t> keystone_level;
  uint64_t start_offset = 0;
  uint64_t window_offset = 0;
  uint32_t fight_number = 0;
  uint8_t kind = 0;  // 0 raid encounter, 1 keystone run
};

struct WclLogScan {
  std::optional<std::pair<uint64_t, uint64_t>> header;
  std::vector<WclScanFight> fights;
};

// Reads `file` to its end. A line that is not valid UTF-8 is skipped (its
// bytes still count); a read error gives WclError::Io and no partial result.
Result<WclLogScan, WclError> wcl_scan_log_window(std::istream& file);

// (first byte, end byte) of a fight; `file_length` when it never ended.
std::pair<uint64_t, uint64_t> fight_byte_range(const WclScanFight& fight, uint64_t file_length);

}  // namespace dl::wcl
