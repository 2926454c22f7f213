// The Arrow IPC Schema message, as Arrow-to-Parquet writers keep it in the
// Parquet footer under "ARROW:schema" (base64 of the framed message).
#pragma once

#include <string>
#include <string_view>

#include "columnar/arrow.hpp"
#include "columnar/result.hpp"

namespace dl::columnar {

// The framed message: continuation marker 0xFFFFFFFF, little-endian length,
// the flatbuffer Message (metadata version V5, header Schema) padded to 8
// bytes. Fields carry no metadata of their own; the schema's metadata goes
// into the Schema table's custom_metadata.
std::string encode_schema_message(const Schema& schema);

// Parses a framed (or, as older writers made them, unframed) Schema message
// after verifying the flatbuffer. Fails on a corrupt buffer, a message that
// is not a Schema, a nested or dictionary-encoded field or a type outside
// this layer's set.
Result<Schema> decode_schema_message(std::string_view bytes);

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; fails on any other character.
Result<std::string> base64_decode(std::string_view text);

}  // namespace dl::columnar
