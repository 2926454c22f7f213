// The wrappers of the service's answers: Envelope {data} for single objects and
// Page {data, meta} for lists, with the paging record ListMeta {next_cursor, deleted}.
//
//   auto slot = dl::json::deserialize_envelope<UploadSlot>(body);   // Result<UploadSlot, Error>
//   auto page = dl::json::deserialize_page<Recording>(body);        // Result<Page<Recording>, Error>
//
// Both read the object form ({"data":...}) and the array form ([payload] /
// [[items], meta]); other keys are skipped. A failure is the reading error with its
// position; nothing of the payload is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace dl::json {

struct ListMeta {
  std::optional<std::string> next_cursor;  // none or empty: this page is the last
  std::vector<std::string> deleted;

  bool operator==(const ListMeta&) const = default;
};
const RecordDesc& describe(const ListMeta*);

template <typename T>
struct Envelope {
  T data{};
};

template <typename T>
struct Page {
  std::vector<T> data;
  ListMeta meta;
};

template <typename T>
const RecordDesc& describe(const Envelope<T>*) {
  static const RecordDesc desc = Record<Envelope<T>>("Envelope")  //
                                     .required("data", &Envelope<T>::data)
                                     .done();
  return desc;
}

template <typename T>
const RecordDesc& describe(const Page<T>*) {
  static const RecordDesc desc = Record<Page<T>>("Page")
                                     .required("data", &Page<T>::data)
                                     .defaulted("meta", &Page<T>::meta)
                                     .done();
  return desc;
}

// The payload of an envelope, or the reading error.
template <typename T>
Result<T, Error> deserialize_envelope(std::string_view body) {
  auto r = from_text<Envelope<T>>(body);
  if (!r) return Err{std::move(r).error()};
  return std::move(r->data);
}

// The items and paging information of a page, or the reading error.
template <typename T>
Result<Page<T>, Error> deserialize_page(std::string_view body) {
  return from_text<Page<T>>(body);
}

}  // namespace dl::json
