// Small appenders for the library list answers that write a recording's
// members by hand: the texts the record writer gives for the same values.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/quote.hpp"

namespace dl::library::row_json {

inline void put_int(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

inline void put_int(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) {
    put_int(out, *v);
  } else {
    out.append("null", 4);
  }
}

inline void put_bool(std::string& out, bool b) {
  if (b) {
    out.append("true", 4);
  } else {
    out.append("false", 5);
  }
}

// An integer flag: null, or whether it is not 0.
inline void put_flag(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) {
    put_bool(out, *v != 0);
  } else {
    out.append("null", 4);
  }
}

inline void put_bool(std::string& out, const std::optional<bool>& v) {
  if (v) {
    put_bool(out, *v);
  } else {
    out.append("null", 4);
  }
}

inline void put_text(std::string& out, std::string_view v) { json::append_string(out, v); }
inline void put_text(std::string& out, const std::string& v) { json::append_string(out, v); }

inline void put_text(std::string& out, const std::optional<std::string_view>& v) {
  if (v) {
    json::append_string(out, *v);
  } else {
    out.append("null", 4);
  }
}

inline void put_text(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json::append_string(out, *v);
  } else {
    out.append("null", 4);
  }
}

}  // namespace dl::library::row_json
