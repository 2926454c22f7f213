// Snappy decompression against libsnappy: the same bytes out of every
// stream libsnappy writes, and the same verdict on damaged streams.
#include "columnar/snappy_decode.hpp"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace dl::columnar {
namespace {

// Packs `count` four-byte numbers from 1 to `range` in the machine's byte order. The fixed seed
// gives the same bytes on each run, so a failure can be repeated.
std::string little_ids(size_t count, uint32_t range, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(count * 4, '\0');
  for (size_t i = 0; i < count; ++i) {
    const uint32_t v = 1 + rng() % range;
    std::memcpy(out.data() + i * 4, &v, 4);
  }
  return out;
}

// Covers inputs that compress very differently: none at all, a single literal, long repeats,
// random bytes, and columns of small or rising numbers.
std::vector<std::pair<std::string, std::string>> samples() {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("empty", "");
  out.emplace_back("one byte", "x");
  out.emplace_back("zeros", std::string(100000, '\0'));
  std::mt19937 rng(3);
  std::string noise(70000, '\0');
  for (char& c : noise) c = char(rng());
  out.emplace_back("noise", noise);
  // A text of period p can be coded as copies from p bytes back. When p is shorter than the copy,
  // source and target overlap and the copy must repeat its own output. The periods sit on and
  // beside 8, 16 and 64, where block-wise copying changes its behaviour. Period 3 gives "ahoaho"
  // and so on.
  for (size_t period : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 64, 65}) {
    std::string p;
    for (size_t i = 0; i < 50000; ++i) p.push_back(char('a' + (i % period) * 7 % 26));
    out.emplace_back("period " + std::to_string(period), p);
  }
  out.emplace_back("small ids", little_ids(65536, 40, 1));
  out.emplace_back("spell ids", little_ids(65536, 300, 2));
  std::string times;
  for (uint32_t t = 0; t < 65536; ++t) {
    // The largest value is 65,535 * 300 = 19,660,500, which fits in 32 bits, so the times never
    // wrap.
    const uint32_t v = t * 300;
    times.append(reinterpret_cast<const char*>(&v), 4);
  }
  out.emplace_back("rising times", times);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "SPELL_DAMAGE,Player-1234-ABCDEF" + std::to_string(i % 17) + ",";
  out.emplace_back("text", text);
  return out;
}

std::string compress(const std::string& raw) {
  std::string packed;
  snappy::Compress(raw.data(), raw.size(), &packed);
  return packed;
}

TEST(SnappyDecode, ExpandsWhatLibsnappyCompresses) {
  for (const auto& [name, raw] : samples()) {
    SCOPED_TRACE(name);
    const std::string packed = compress(raw);
    const auto* src = reinterpret_cast<const uint8_t*>(packed.data());
    // Filled with a non-zero byte so that output the decoder fails to write shows up, even in the
    // sample made of zeros.
    std::string out(raw.size(), '\x55');
    ASSERT_TRUE(snappy_decode(src, packed.size(), out.data(), out.size()));
    EXPECT_TRUE(out == raw);
    // Any other expected size is refused.
    std::string longer(raw.size() + 1, '\0');
    EXPECT_FALSE(snappy_decode(src, packed.size(), longer.data(), longer.size()));
    // For the empty sample, size() - 1 would wrap round to a huge number.
    if (!raw.empty()) {
      EXPECT_FALSE(snappy_decode(src, packed.size(), out.data(), out.size() - 1));
    }
  }
}

// libsnappy's verdict on a stream of the length its header gives.
bool libsnappy_accepts(const std::string& packed, std::string* out) {
  size_t length = 0;
  if (!snappy::GetUncompressedLength(packed.data(), packed.size(), &length)) return false;
  // A damaged header can claim a length of gigabytes. The 16 MiB limit keeps the test from
  // allocating that much.
  if (length > (size_t(1) << 24)) return false;
  out->assign(length, '\0');
  return snappy::RawUncompress(packed.data(), packed.size(), out->data());
}

void expect_same_verdict(const std::string& packed) {
  std::string theirs;
  const bool they_accept = libsnappy_accepts(packed, &theirs);
  size_t length = 0;
  // The header is read again because libsnappy_accepts() returns false both for an unusable length
  // and for a bad body. Just the second is a verdict to compare.
  if (!snappy::GetUncompressedLength(packed.data(), packed.size(), &length) ||
      length > (size_t(1) << 24)) {
    return;  // the reader refuses such pages before decompressing
  }
  std::string ours(length, '\0');
  const bool we_accept =
      snappy_decode(reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), ours.data(),
                    ours.size());
  ASSERT_EQ(we_accept, they_accept);
  // Output is compared for accepted streams alone, as a refused one may leave its buffer partly
  // written.
  if (we_accept) {
    EXPECT_TRUE(ours == theirs);
  }
}

TEST(SnappyDecode, JudgesDamagedStreamsAsLibsnappyDoes) {
  std::mt19937 rng(11);
  for (const auto& [name, raw] : samples()) {
    SCOPED_TRACE(name);
    // Short samples keep it affordable to try each possible cut and 400 damaged variants.
    const std::string small = raw.substr(0, 3000);
    const std::string packed = compress(small);
    for (size_t cut = 0; cut < packed.size(); ++cut) {
      SCOPED_TRACE(cut);
      expect_same_verdict(packed.substr(0, cut));
    }
    for (int round = 0; round < 400; ++round) {
      std::string damaged = packed;
      if (damaged.empty()) break;
      const int changes = 1 + int(rng() % 3);
      // Changes one to three bytes. A change may hit the same place twice or write the value
      // already there, which does no harm, since the test compares verdicts and does not expect a
      // refusal.
      for (int k = 0; k < changes; ++k) damaged[rng() % damaged.size()] = char(rng());
      if (rng() % 4 == 0) damaged.push_back(char(rng()));
      SCOPED_TRACE(round);
      expect_same_verdict(damaged);
    }
  }
  // Hand-made streams: a copy before any output, a zero offset, an offset
  // past the output, a literal longer than the input, a length of six bytes.
  const std::string cases[] = {
      std::string("\x04\x01\x01", 3),           std::string("\x05\x00" "a" "\x01\x00", 5),
      std::string("\x06\x04" "ab" "\x01\x05", 6), std::string("\x08\x1c" "ab", 4),
      std::string("\x80\x80\x80\x80\x80\x01", 6), std::string("\x05\x10" "abcde" "\x00" "x", 8),
  };
  // The lengths are passed to the strings above explicitly because the streams contain zero bytes,
  // at which a plain literal would end.
  for (const std::string& c : cases) expect_same_verdict(c);
}

}  // namespace
}  // namespace dl::columnar
