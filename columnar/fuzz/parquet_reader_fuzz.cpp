// libFuzzer entry: any input must give a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "columnar/parquet_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader =
      dl::columnar::ParquetReader::open(std::string(reinterpret_cast<const char*>(data), size));
  if (!reader) return 0;
  for (size_t i = 0; i < reader->num_row_groups(); ++i) {
    auto batch = reader->read_row_group(i);
    if (!batch) continue;
    for (const auto& column : batch->columns) {
      if (column.type() == dl::columnar::Type::Utf8 && column.length() > 0) {
        (void)column.text(column.length() - 1);
      }
    }
  }
  return 0;
}
