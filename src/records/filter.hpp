// The event filter of scripts and of the analysis engine: event types, spells,
// sources and destinations (each one value or a list) and a time window. Reading:
// dl::json::from_text<Filter> / <std::vector<Filter>> on the whole text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace dl::records {

// One value or a JSON array of values, kept as a list (order and duplicates kept).
// Anything else fails with "data did not match any variant of untagged enum
// OneOrMany".
template <typename T>
struct OneOrMany : std::vector<T> {
  using std::vector<T>::vector;
  friend bool operator==(const OneOrMany& a, const OneOrMany& b) {
    return static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }
};

struct Filter {
  std::optional<OneOrMany<std::string>> type;  // event_type names, exact
  std::optional<OneOrMany<std::uint32_t>> spell;
  std::optional<OneOrMany<std::uint32_t>> src;
  std::optional<OneOrMany<std::uint32_t>> dst;
  std::optional<double> from;  // t_ms, inclusive
  std::optional<double> to;    // t_ms, inclusive
  bool operator==(const Filter&) const = default;
};

const json::RecordDesc& describe(const Filter*);

}  // namespace dl::records

template <typename T>
struct dl::json::Codec<dl::records::OneOrMany<T>> {
  static Result<void, Error> read(Source& src, dl::records::OneOrMany<T>& out) {
    auto value = src.take_value();
    if (!value) return Err{std::move(value).error()};
    out.clear();
    if (auto one = from_value<T>(*value)) {
      out.push_back(std::move(*one));
      return Ok{};
    }
    if (auto many = from_value<std::vector<T>>(*value)) {
      out.assign(many->begin(), many->end());
      return Ok{};
    }
    return Err{src.locate(Error{"data did not match any variant of untagged enum OneOrMany", {}})};
  }
  static void write(Writer& w, const dl::records::OneOrMany<T>& v) {
    Codec<std::vector<T>>::write(w, v);
  }
  static Value to_value(const dl::records::OneOrMany<T>& v) {
    return Codec<std::vector<T>>::to_value(v);
  }
};
