// JSON forms of the settings records, as the interface exchanges them: record
// descriptors (json/record.hpp) for reading from text or a value and for the
// writers. Objects are written with all keys in declaration order; records are
// read as an object by key or as an array in field order.
//
//   auto slots = dl::json::from_value<std::vector<dl::config::CoverSlot>>(args["slots"]);
//   auto text = dl::json::write_text(settings);   // a UserSettings
#pragma once

#include "config/records.hpp"
#include "config/user_settings.hpp"
#include "json/record_fwd.hpp"

namespace dl::config {

// 22 keys, each with its default when absent.
const json::RecordDesc& describe(const ActivityFilter*);
// `enabled`, `guild_id` (null or absent: none), `kills`, `wipes`.
const json::RecordDesc& describe(const RaidDiffConfig*);
// `lfr`, `normal`, `heroic`, `mythic`, `classic` (absent classic: disabled).
const json::RecordDesc& describe(const RaidDiffConfigs*);
// `label`, `start` (required), `end` (required), `days`.
const json::RecordDesc& describe(const UploadQuietWindow*);
// The fill: tagged by "type" ("color", "image", "default", "blur").
const json::RecordDesc& describe(const CoverFill::Color*);
const json::RecordDesc& describe(const CoverFill::Image*);
const json::RecordDesc& describe(const CoverFill::Default*);
const json::RecordDesc& describe(const CoverFill::Blur*);
const json::ChoiceDesc& describe_choice(const CoverFill*);
// `id`, `x_pct`..`h_pct` required; `enabled` true, `fill` black, `keep_aspect_ratio` false.
const json::RecordDesc& describe(const CoverSlot*);
// `version`, `log_dir` (a string, "path string") required; `enabled` true.
const json::RecordDesc& describe(const GameInstall*);
// "auto", "gpu_performance", "cpu_compatibility".
const json::EnumDesc& describe_enum(const RecorderMode*);
const json::RecordDesc& describe(const UserSettings*);

}  // namespace dl::config
