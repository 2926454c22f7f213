// The side-table document read beside a query's table scan (internal): on a
// helper thread while the caller scans, or on the caller's, in get(), when
// no thread can be started. A query reports the document's failure before
// the table's.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <utility>

#include "analysis/frame.hpp"

namespace dl::analysis::detail {

template <typename T>
class Ahead {
 public:
  explicit Ahead(std::function<QueryResult<T>()> read) {
    try {
      result_ = std::async(std::launch::async, read);
    } catch (const std::system_error&) {
      result_ = std::async(std::launch::deferred, std::move(read));
    }
  }
  // Once: waits for the read.
  QueryResult<T> get() { return result_.get(); }

  // The failure of a query whose table could not be opened: the document's
  // when it fails too, else `table_failure`.
  std::string failure_before(std::string table_failure) {
    auto document = get();
    return document ? std::move(table_failure) : std::move(document).error();
  }

 private:
  std::future<QueryResult<T>> result_;
};

// The document's members in `parts` (a mask of MetaPart), the whole
// document checked as read_meta_file checks it.
inline Ahead<records::MetaFile> meta_ahead_of(const std::filesystem::path& video, unsigned parts) {
  return Ahead<records::MetaFile>([video, parts] { return read_meta_parts(video, parts); });
}

}  // namespace dl::analysis::detail
