// A reader of the meter column form of its own (written from the format's
// description, not from the writer), for the tests: it gives each row as a
// page's JSON reader gives a row of the JSON text, so the two forms can be
// compared, and counts the column codes it met.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace dl::testing {

// One member as a JSON reader of doubles holds it; a row's members by key.
using MeterCell = std::variant<double, std::string, bool>;
using MeterRow = std::map<std::string, MeterCell>;

struct MeterColumnsRead {
  std::vector<MeterRow> rows;
  std::array<int, 4> codes{};  // columns met per code
  int blocks = 0;
};

namespace detail {

inline std::uint32_t u32_at(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
inline double f64_at(std::string_view b, std::size_t at) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(b[at + i]);
  return std::bit_cast<double>(bits);
}

}  // namespace detail

// The rows of a column-form answer; an error text when it is malformed.
inline std::variant<MeterColumnsRead, std::string> read_meter_columns(std::string_view b) {
  using detail::f64_at;
  using detail::u32_at;
  static const char* const kKeys[16] = {"t",    "ms",       "source", "target", "spell_id", "kind",
                                        "amount", "over",   "pet",    "pet_name", "crit",   "absorbed",
                                        "miss", "raw",      "victim", "shield"};
  enum Type { kNumber, kText, kFlag };
  static const Type kTypes[16] = {kNumber, kNumber, kText, kNumber, kNumber, kText,
                                  kNumber, kNumber, kFlag, kText,   kFlag,   kNumber,
                                  kText,   kNumber, kText, kFlag};
  MeterColumnsRead out;
  if (b.size() < 16 || b.substr(0, 4) != "DLMC" || u32_at(b, 4) != 1) return "no meter columns";
  const std::uint32_t total = u32_at(b, 8);
  const std::uint32_t blocks = u32_at(b, 12);
  std::size_t at = 16;
  for (std::uint32_t k = 0; k < blocks; ++k) {
    if (at + 16 > b.size()) return "block cut short";
    const std::string_view block = b.substr(at);
    const std::uint32_t size = u32_at(block, 0);
    if (size % 8 != 0 || size < 16 || size > block.size()) return "bad block size";
    const std::uint32_t n = u32_at(block, 4);
    const std::uint32_t text_count = u32_at(block, 8);
    std::vector<std::string> texts;
    std::size_t p = 16;
    for (std::uint32_t t = 0; t < text_count; ++t) {
      if (p + 4 > size) return "texts cut short";
      const std::uint32_t len = u32_at(block, p);
      if (p + 4 + len > size) return "texts cut short";
      texts.emplace_back(block.substr(p + 4, len));
      p += 4 + len;
    }
    p = (p + 7) / 8 * 8;
    std::vector<std::vector<double>> columns(16, std::vector<double>(n));
    for (int f = 0; f < 16; ++f) {
      if (p + 8 > size) return "column cut short";
      const auto code = static_cast<unsigned char>(block[p]);
      const auto width = static_cast<unsigned char>(block[p + 1]);
      const std::uint32_t entries = u32_at(block, p + 4);
      p += 8;
      std::vector<double>& v = columns[f];
      auto unsigned_at = [&](std::size_t q) {
        std::uint64_t x = 0;
        for (int i = width - 1; i >= 0; --i) x = (x << 8) | static_cast<unsigned char>(block[q + i]);
        return x;
      };
      if (code > 3) return "unknown code";
      ++out.codes[code];
      if (code == 0) {
        if (p + 8 > size) return "column cut short";
        for (double& x : v) x = f64_at(block, p);
        p += 8;
      } else if (code == 1) {
        if (width != 1 && width != 2 && width != 4) return "bad width";
        if (p + 8 + std::size_t{width} * n > size) return "column cut short";
        const double base = f64_at(block, p);
        const std::uint64_t none = (std::uint64_t{1} << (8 * width)) - 1;
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::uint64_t o = unsigned_at(p + 8 + std::size_t{width} * i);
          v[i] = o == none ? NAN : base + static_cast<double>(o);
        }
        p += 8 + std::size_t{width} * n;
      } else if (code == 2) {
        if (width != 1 && width != 2) return "bad width";
        if (p + 8 * std::size_t{entries} + std::size_t{width} * n > size) return "column cut short";
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::uint64_t idx = unsigned_at(p + 8 * std::size_t{entries} + std::size_t{width} * i);
          if (idx >= entries) return "index past the table";
          v[i] = f64_at(block, p + 8 * idx);
        }
        p += 8 * std::size_t{entries} + std::size_t{width} * n;
      } else {
        if (p + 8 * std::size_t{n} > size) return "column cut short";
        for (std::uint32_t i = 0; i < n; ++i) v[i] = f64_at(block, p + 8 * std::size_t{i});
        p += 8 * std::size_t{n};
      }
      p = (p + 7) / 8 * 8;
    }
    if (p != size) return "block size does not match its columns";
    for (std::uint32_t i = 0; i < n; ++i) {
      MeterRow row;
      for (int f = 0; f < 16; ++f) {
        const double x = columns[f][i];
        if (std::isnan(x)) continue;  // left out, as the JSON text leaves it out
        if (kTypes[f] == kText) {
          if (x < 0 || x >= static_cast<double>(texts.size()) || x != std::floor(x)) {
            return "text index past the texts";
          }
          row.emplace(kKeys[f], texts[static_cast<std::size_t>(x)]);
        } else if (kTypes[f] == kFlag) {
          if (x != 0 && x != 1) return "not a flag";
          row.emplace(kKeys[f], x == 1);
        } else {
          row.emplace(kKeys[f], x);
        }
      }
      out.rows.push_back(std::move(row));
    }
    ++out.blocks;
    at += size;
  }
  if (at != b.size()) return "bytes after the last block";
  if (out.rows.size() != total) return "the row count does not match";
  return out;
}

// The rows of a JSON text of meter rows as a reader of doubles holds them.
inline std::optional<std::vector<MeterRow>> meter_rows_of_json(const json::Value& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<MeterRow> rows;
  for (const json::Value& item : list.as_array()) {
    if (!item.is_object()) return std::nullopt;
    MeterRow row;
    for (const auto& [key, value] : item.as_object()) {
      if (value.is_number()) {
        row.emplace(key, value.as_f64());
      } else if (value.is_string()) {
        row.emplace(key, value.as_string());
      } else if (value.is_bool()) {
        row.emplace(key, value.as_bool());
      } else {
        return std::nullopt;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace dl::testing
