// The pull records stored as JSON text in the recordings table, read back from
// a whole column text. The first error fails the read (no partial list); the
// library's row reads turn any failure into an empty list or no record.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/error.hpp"
#include "records/pull.hpp"

namespace dl::library {

Result<std::vector<records::DeathRecord>, json::Error> parse_death_records_json(
    std::string_view text);
Result<std::vector<records::InterruptRecord>, json::Error> parse_interrupt_records_json(
    std::string_view text);
Result<std::vector<records::HpSample>, json::Error> parse_hp_samples_json(std::string_view text);
Result<records::RecordingTech, json::Error> parse_recording_tech_json(std::string_view text);
Result<records::PvpInfo, json::Error> parse_pvp_info_json(std::string_view text);

}  // namespace dl::library
