#include "library/db_pull_text.hpp"

#include "json/record.hpp"

namespace dl::library {

Result<std::vector<records::DeathRecord>, json::Error> parse_death_records_json(
    std::string_view text) {
  return json::from_text<std::vector<records::DeathRecord>>(text);
}

Result<std::vector<records::InterruptRecord>, json::Error> parse_interrupt_records_json(
    std::string_view text) {
  return json::from_text<std::vector<records::InterruptRecord>>(text);
}

Result<std::vector<records::HpSample>, json::Error> parse_hp_samples_json(std::string_view text) {
  return json::from_text<std::vector<records::HpSample>>(text);
}

Result<records::RecordingTech, json::Error> parse_recording_tech_json(std::string_view text) {
  return json::from_text<records::RecordingTech>(text);
}

Result<records::PvpInfo, json::Error> parse_pvp_info_json(std::string_view text) {
  return json::from_text<records::PvpInfo>(text);
}

}  // namespace dl::library
