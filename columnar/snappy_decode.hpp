// Snappy block decompression straight into a caller's buffer, tuned for the
// streams of Parquet pages (many short copies). The format is libsnappy's
// raw block: a varint of the uncompressed length, then literals and copies.
// Thread-safe (no state).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dl::columnar {

// Decompresses the block `src` (`size` bytes) into `out`, which has room for
// exactly `expected` bytes. False, with `out` partly written, when the block
// is malformed or does not expand to exactly `expected` bytes.
bool snappy_decode(const uint8_t* src, size_t size, char* out, size_t expected);

}  // namespace dl::columnar
