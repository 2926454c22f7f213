// dlctl json read RECORD  reads one record from stdin and prints its compact form,
//                         or the reader's error text (stderr, exit 1).
// dlctl json value [RECORD]  prints the sorted value form of stdin's JSON value, or
//                         of the record read from it.
// dlctl json records      lists the record names.
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "config/settings_json.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "records/account.hpp"
#include "records/analysis.hpp"
#include "records/arguments.hpp"
#include "records/cleanup.hpp"
#include "records/command_results.hpp"
#include "records/cooldown_data.hpp"
#include "records/encounter_db.hpp"
#include "records/filter.hpp"
#include "records/gamedata.hpp"
#include "records/handlers.hpp"
#include "records/library.hpp"
#include "records/meta_file.hpp"
#include "records/meter.hpp"
#include "records/pull.hpp"
#include "records/pull_match.hpp"
#include "records/service.hpp"
#include "records/upload.hpp"
#include "records/upload_rules.hpp"
#include "tools/dlctl/commands.hpp"

namespace {

namespace json = dl::json;
namespace rec = dl::records;
namespace cfg = dl::config;

// Compact output comes from write_text on the typed record, a step that can fail. Value output
// goes through to_value first and then to_text, giving the same kind of text that "value" prints
// when no record name is given.
enum class Form { Compact, Value };

// Reads the record from text and gives the requested form, or the error text.
using Reader = std::function<dl::Result<std::string, std::string>(std::string_view, Form)>;

// Turns a compile-time type into a Reader that can be picked by name at run time. The lambda
// captures nothing; T is fixed when the template is instantiated, and std::function hides it
// behind one signature. Both forms are compiled for each T, so a type put in the table needs
// support for from_text, to_value and write_text, even if one form is never asked for.
template <typename T>
Reader reader() {
  return [](std::string_view text, Form form) -> dl::Result<std::string, std::string> {
    // Both forms start from the typed record and not from the input text, so the output shows what
    // T kept of the input. Input that T's reader rejects ends here, and the error text becomes the
    // Result's error.
    auto read = json::from_text<T>(text);
    if (!read) return dl::Err{read.error().text()};
    // There is no error check on this path: the text from to_text is wrapped as a success straight
    // away.
    if (form == Form::Value) return json::to_text(json::to_value(*read));
    // Writing can fail even after a good read. That error leaves through the same string channel
    // as a read error, so run() prints both alike and exits with 1 for both.
    auto written = json::write_text(*read);
    if (!written) return dl::Err{written.error().text()};
    // The text is moved out of the local result into the returned one, which spares a copy of what
    // may be a large document.
    return std::move(*written);
  };
}

// Maps the names accepted on the command line to their readers, and is used both for listing and
// for lookup, so the two cannot disagree. The map sorts by key, so "dlctl json records" prints in
// byte order, starting with Account, whatever the grouping below. std::less<> also allows lookup
// by a string-like key without building a std::string.
const std::map<std::string, Reader, std::less<>>& readers() {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid for callers. The key is written by hand and need not match the type: "AppConfig" reads a
  // RemoteAppConfig. Keys must be unique, because a map built from a list with a repeated key
  // keeps one of the entries and drops the other without an error.
  static const std::map<std::string, Reader, std::less<>> table = {
      // analysis results
      {"PlayerRow", reader<rec::PlayerRow>()},
      {"NpcRow", reader<rec::NpcRow>()},
      {"SpellRow", reader<rec::SpellRow>()},
      {"CastBar", reader<rec::CastBar>()},
      {"AuraUptime", reader<rec::AuraUptime>()},
      {"SpellEventRow", reader<rec::SpellEventRow>()},
      {"ExternalRow", reader<rec::ExternalRow>()},
      {"ResurrectRow", reader<rec::ResurrectRow>()},
      {"MeleeHitRow", reader<rec::MeleeHitRow>()},
      {"DefensiveUse", reader<rec::DefensiveUse>()},
      {"TrackMarker", reader<rec::TrackMarker>()},
      {"ShieldSample", reader<rec::ShieldSample>()},
      {"ReplayActorTrack", reader<rec::ReplayActorTrack>()},
      {"DeathDetailEvent", reader<rec::DeathDetailEvent>()},
      {"DeathDetailAura", reader<rec::DeathDetailAura>()},
      {"HealCooldownWindow", reader<rec::HealCooldownWindow>()},
      {"DeathDetail", reader<rec::DeathDetail>()},
      {"MultiPull", reader<rec::MultiPull>()},
      {"CheatDeathUse", reader<rec::CheatDeathUse>()},
      {"MultiPullDeath", reader<rec::MultiPullDeath>()},
      {"MultiPullResult", reader<rec::MultiPullResult>()},
      // encounter database
      {"EncounterDb", reader<rec::EncounterDb>()},
      {"EncounterEntry", reader<rec::EncounterEntry>()},
      {"EntityDef", reader<rec::EntityDef>()},
      {"PhaseDef", reader<rec::PhaseDef>()},
      {"PhaseTrigger", reader<rec::PhaseTrigger>()},
      {"Raid", reader<rec::Raid>()},
      {"CurrentRaid", reader<rec::CurrentRaid>()},
      // cooldown data
      {"RawDef", reader<rec::RawDef>()},
      {"RawIds", reader<rec::RawIds>()},
      {"RawMod", reader<rec::RawMod>()},
      {"RawSecs", reader<rec::RawSecs>()},
      {"RawCharges", reader<rec::RawCharges>()},
      // script and engine event filter
      {"Filter", reader<rec::Filter>()},
      // analysis side document
      {"MetaFile", reader<rec::MetaFile>()},
      {"MetaActor", reader<rec::MetaActor>()},
      {"MetaFight", reader<rec::MetaFight>()},
      {"MetaCast", reader<rec::MetaCast>()},
      {"MetaAura", reader<rec::MetaAura>()},
      {"MetaDeaths", reader<rec::MetaDeaths>()},
      {"MetaDeath", reader<rec::MetaDeath>()},
      {"MetaActorName", reader<rec::MetaActorName>()},
      // library
      {"LibraryRecording", reader<rec::LibraryRecording>()},
      {"QueuedUpload", reader<rec::QueuedUpload>()},
      {"QueuedDownload", reader<rec::QueuedDownload>()},
      {"ResumableUpload", reader<rec::ResumableUpload>()},
      {"EngineRelease", reader<rec::EngineRelease>()},
      // pulls
      {"RecapEntry", reader<rec::RecapEntry>()},
      {"DefensiveState", reader<rec::DefensiveState>()},
      {"DeathRecord", reader<rec::DeathRecord>()},
      {"CombatantStats", reader<rec::CombatantStats>()},
      {"GearItem", reader<rec::GearItem>()},
      {"RosterMember", reader<rec::RosterMember>()},
      {"KeystoneInfo", reader<rec::KeystoneInfo>()},
      {"PvpInfo", reader<rec::PvpInfo>()},
      {"BossKill", reader<rec::BossKill>()},
      {"FightPct", reader<rec::FightPct>()},
      {"HpSample", reader<rec::HpSample>()},
      {"InterruptRecord", reader<rec::InterruptRecord>()},
      {"TimelineSpan", reader<rec::TimelineSpan>()},
      {"PhaseResult", reader<rec::PhaseResult>()},
      {"RecordingTech", reader<rec::RecordingTech>()},
      {"PullMatch", reader<rec::PullMatch>()},
      {"MatchResult", reader<rec::MatchResult>()},
      // service
      {"Account", reader<rec::Account>()},
      {"Notice", reader<rec::Notice>()},
      {"Entitlement", reader<rec::Entitlement>()},
      {"GuildLimit", reader<rec::GuildLimit>()},
      {"TokenGrant", reader<rec::TokenGrant>()},
      {"ShareLink", reader<rec::ShareLink>()},
      {"WclLink", reader<rec::WclLink>()},
      {"Phase", reader<rec::Phase>()},
      {"Death", reader<rec::Death>()},
      {"RecordingPermissions", reader<rec::RecordingPermissions>()},
      {"BossTotals", reader<rec::BossTotals>()},
      {"Recording", reader<rec::Recording>()},
      {"Plan", reader<rec::Plan>()},
      {"Storage", reader<rec::Storage>()},
      {"GuildPermissions", reader<rec::GuildPermissions>()},
      {"Guild", reader<rec::Guild>()},
      {"GuildMember", reader<rec::GuildMember>()},
      {"InviteCreator", reader<rec::InviteCreator>()},
      {"InviteJoin", reader<rec::InviteJoin>()},
      {"GuildInvite", reader<rec::GuildInvite>()},
      {"NewInvite", reader<rec::NewInvite>()},
      {"Upload", reader<rec::Upload>()},
      {"UploadedPart", reader<rec::UploadedPart>()},
      {"UploadSlot", reader<rec::UploadSlot>()},
      {"UploadPartUrl", reader<rec::UploadPartUrl>()},
      {"Parts", reader<rec::Parts>()},
      {"Track", reader<rec::Track>()},
      {"TrackSlot", reader<rec::TrackSlot>()},
      {"Completed", reader<rec::Completed>()},
      {"ServerTime", reader<rec::ServerTime>()},
      {"Playback", reader<rec::Playback>()},
      {"DownloadLink", reader<rec::DownloadLink>()},
      {"TrackDownload", reader<rec::TrackDownload>()},
      {"Announcement", reader<rec::Announcement>()},
      {"GameDataFile", reader<rec::GameDataFile>()},
      {"GameDataManifest", reader<rec::GameDataManifest>()},
      {"AppConfig", reader<rec::RemoteAppConfig>()},
      {"DiagnosticsReceipt", reader<rec::DiagnosticsReceipt>()},
      {"RaidRule", reader<rec::RaidRule>()},
      {"MplusRule", reader<rec::MplusRule>()},
      {"PvpRule", reader<rec::PvpRule>()},
      {"AllowedRule", reader<rec::AllowedRule>()},
      {"UploadRule", reader<rec::UploadRule>()},
      {"UploadPermissions", reader<rec::UploadPermissions>()},
      {"CleanupRule", reader<rec::CleanupRule>()},
      {"GuildUploadRules", reader<rec::GuildUploadRules>()},
      {"SavedUploadRules", reader<rec::SavedUploadRules>()},
      {"GuildCleanupRules", reader<rec::GuildCleanupRules>()},
      {"CleanupPreview", reader<rec::CleanupPreview>()},
      {"BulkDeleteFailure", reader<rec::BulkDeleteFailure>()},
      {"BulkDeleteResult", reader<rec::BulkDeleteResult>()},
      // command results
      {"GameHealth", reader<rec::GameHealth>()},
      {"HealthReport", reader<rec::HealthReport>()},
      {"SystemSupport", reader<rec::SystemSupport>()},
      {"DiskStatus", reader<rec::DiskStatus>()},
      {"StorageUsage", reader<rec::StorageUsage>()},
      {"UpdateInfo", reader<rec::UpdateInfo>()},
      {"EncounterDbInfo", reader<rec::EncounterDbInfo>()},
      {"EncounterReplay", reader<rec::EncounterReplay>()},
      {"AnalysisFailure", reader<rec::AnalysisFailure>()},
      {"AnalysisExport", reader<rec::AnalysisExport>()},
      {"LegacyConvertResult", reader<rec::LegacyConvertResult>()},
      {"DiagnosticsUploadResult", reader<rec::DiagnosticsUploadResult>()},
      {"AnalysisProgress", reader<rec::AnalysisProgress>()},
      // command arguments
      {"MixTrack", reader<rec::MixTrack>()},
      {"AudioTrackInput", reader<rec::AudioTrackInput>()},
      {"ScriptPullJob", reader<rec::ScriptPullJob>()},
      {"PullMatchRequest", reader<rec::PullMatchRequest>()},
      {"RelinkPair", reader<rec::RelinkPair>()},
      // settings
      {"ActivityFilter", reader<cfg::ActivityFilter>()},
      {"RaidDiffConfig", reader<cfg::RaidDiffConfig>()},
      {"RaidDiffConfigs", reader<cfg::RaidDiffConfigs>()},
      {"UploadQuietWindow", reader<cfg::UploadQuietWindow>()},
      {"CoverFill", reader<cfg::CoverFill>()},
      {"CoverSlot", reader<cfg::CoverSlot>()},
      {"GameInstall", reader<cfg::GameInstall>()},
      {"UserSettings", reader<cfg::UserSettings>()},
  };
  return table;
}

// Reads up to end of input; the default-constructed second iterator is the end marker. Stream
// buffer iterators skip no whitespace, unlike formatted reads with >>, so spaces and line breaks
// inside the document reach the parser unchanged. Empty input gives an empty string and is left
// for the parser to judge.
std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Returns the exit code so that callers can write "return usage()". Code 2 means the command line
// was wrong, while 1 means the input could not be read or written as asked.
int usage() {
  std::fprintf(stderr,
               "usage: dlctl json read RECORD < FILE | dlctl json value [RECORD] < FILE | "
               "dlctl json records\n");
  return 2;
}

// The arguments start after the word "json", so args[0] is the action and args[1], if present, the
// record name. Results go to stdout and messages to stderr, which keeps a failed run from mixing
// error text into piped output.
int run(const dlctl::Args& args) {
  // Handled before the general checks because it takes no record and must not wait for stdin. With
  // an extra word, as in "records Plan", it falls through and ends in usage.
  if (args.size() == 1 && args[0] == "records") {
    for (const auto& [name, read] : readers()) std::printf("%s\n", name.c_str());
    return 0;
  }
  // The size is checked before args[0] is read below, since indexing an empty list would be
  // undefined.
  if (args.empty() || args.size() > 2) return usage();
  // From here the action is either "value" or "read". The two checks that follow turn away other
  // words and a "read" without a record name, so a single argument further down can only mean a
  // plain "value".
  const bool as_value = args[0] == "value";
  if (!as_value && args[0] != "read") return usage();
  if (!as_value && args.size() != 2) return usage();

  // Input is read to its end before the record name is looked up, so an unknown name is reported
  // after stdin closes.
  const std::string text = read_stdin();
  // A Result needs a starting state, so it begins as an error with empty text. Both branches below
  // replace it before it is tested, or leave the function.
  dl::Result<std::string, std::string> out = dl::Err{std::string()};
  if (args.size() == 2) {
    // The match is exact and case-sensitive: "Plan" is found, "plan" is not.
    auto found = readers().find(args[1]);
    if (found == readers().end()) {
      std::fprintf(stderr, "unknown record %s (dlctl json records lists them)\n", args[1].c_str());
      // A wrong name counts as a command line mistake, so the code is 2, as for usage, and not the
      // 1 given for bad input.
      return 2;
    }
    out = found->second(text, as_value ? Form::Value : Form::Compact);
  } else {
    // With no record name the text is parsed as plain JSON, and no record type checks its fields.
    // Printing uses the same to_text as the Value form, so this output can be compared with that
    // of "value RECORD" to see what reading into the type changes.
    auto parsed = json::parse(text);
    if (parsed) {
      out = json::to_text(*parsed);
    } else {
      out = dl::Err{parsed.error().text()};
    }
  }
  // One exit for the read, write and parse failures of both branches; nothing has been written to
  // stdout by this point.
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().c_str());
    return 1;
  }
  // The result is passed as an argument and not as the format, so percent signs in the JSON are
  // printed as they are.
  std::printf("%s\n", out->c_str());
  return 0;
}

// A namespace-scope object, set up during static initialization before main looks in the command
// table. The first string is the word typed after dlctl and the second the summary shown in its
// usage. No other code names this object, so the build has to link this file in directly; a linker
// can leave out an archive member that nothing refers to.
const dlctl::Registrar kJson{"json", "read a record or value from stdin and print it", run};

}  // namespace
