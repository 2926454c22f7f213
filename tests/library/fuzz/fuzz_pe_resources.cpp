// Any bytes as a program file, a version block and a DIB icon: the reader
// must never read outside its input nor decode more than it allows.
#include <cstddef>
#include <cstdint>
#include <span>

#include "library/pe_resources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto resources = dl::library::pe::read_resources(bytes);
  if (resources.icon && resources.icon->png.empty() &&
      resources.icon->rgba.size() != std::size_t{resources.icon->width} * resources.icon->height * 4) {
    __builtin_trap();
  }
  (void)dl::library::pe::version_file_description(bytes);
  (void)dl::library::pe::decode_dib_icon(bytes);
  return 0;
}
