// Parquet's RLE/bit-packed hybrid encoding and bit packing. Internal to the
// columnar layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dl::columnar::encoding {

// Bits needed for values up to max_value (0 for 0).
int bit_width(uint64_t max_value);

// Appends the hybrid encoding of `values` (each below 2^bit_width) to `out`,
// without a length prefix.
void rle_encode(const uint32_t* values, size_t count, int bit_width, std::string& out);
void rle_encode(const uint8_t* values, size_t count, int bit_width, std::string& out);

// Appends `count` booleans (one byte each, 0 or 1) bit-packed LSB first.
void pack_bools(const uint8_t* values, size_t count, std::string& out);

// Decodes exactly `count` values from the hybrid encoding in [data, data+size).
// False when the input ends early, a run is malformed or a value exceeds
// max_value (when max_value is given).
bool rle_decode(const uint8_t* data, size_t size, int bit_width, size_t count, uint32_t* out,
                uint32_t max_value = UINT32_MAX);

// Decodes exactly `count` levels of bit width 1 (definition levels of a flat
// column) into bytes 0 or 1, and adds the number of ones to *ones. False in
// the cases rle_decode fails with max_value 1.
bool rle_decode_bits(const uint8_t* data, size_t size, size_t count, uint8_t* out, size_t* ones);

// Decodes `count` integers of the DELTA_BINARY_PACKED encoding (arithmetic
// modulo 2^64; INT32 columns take the low 32 bits). False on malformed or
// truncated input or when the stream holds fewer values.
bool delta_decode(const uint8_t* data, size_t size, size_t count, uint64_t* out);

}  // namespace dl::columnar::encoding
