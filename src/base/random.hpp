// Random bytes from the kernel, and the tokens and UUIDs made of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dl {

// Fills `out` from getrandom(2): waits until the kernel's pool is ready, goes
// on after a signal (EINTR), throws std::system_error on any other failure.
void fill_random(std::span<std::uint8_t> out);

// `count` random bytes as lower-case hex text (2 * count characters).
std::string random_hex(std::size_t count);

// `bytes` as a version-4 UUID in its 36-character lower-case form: the
// version and variant bits are set, the other 122 bits are the bytes'.
std::string uuid_v4_from_bytes(const std::array<std::uint8_t, 16>& bytes);

// A random version-4 UUID in its 36-character lower-case form.
std::string new_uuid_v4();

}  // namespace dl
