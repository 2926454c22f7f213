// libFuzzer target for the text reader: any input must be read or refused without
// a crash, and whatever reads must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fixture_records.hpp"
#include "json/envelope.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = dl::json::parse(text);
  if (value) {
    const std::string compact = dl::json::to_text(*value);
    auto again = dl::json::parse(compact);
    if (!again || !(*again == *value)) __builtin_trap();
    auto pretty = dl::json::parse(dl::json::to_pretty_text(*value));
    if (!pretty || !(*pretty == *value)) __builtin_trap();
    (void)dl::json::from_value<fixture::Member>(*value);
    (void)dl::json::from_value<fixture::PhaseTrigger>(*value);
  }

  // Record readers: skipping, both forms, choices, integer keys, the envelope.
  (void)dl::json::from_text<fixture::Member>(text);
  (void)dl::json::from_text<fixture::DeathRecord>(text);
  (void)dl::json::from_text<fixture::UploadPermissions>(text);
  (void)dl::json::from_text<fixture::QueuedUpload>(text);
  (void)dl::json::deserialize_envelope<dl::json::Value>(text);
  (void)dl::json::deserialize_page<fixture::FightPct>(text);
  return 0;
}
