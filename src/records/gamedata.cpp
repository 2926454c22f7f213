#include "records/gamedata.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const GameDataFile*) {
  static const auto desc = Record<GameDataFile>("GameDataFile")
                               .required("kind", &GameDataFile::kind)
                               .required("url", &GameDataFile::url)
                               .optional("sha256", &GameDataFile::sha256)
                               .optional("bytes", &GameDataFile::bytes)
                               .done();
  return desc;
}

const RecordDesc& describe(const GameDataManifest*) {
  static const auto desc = Record<GameDataManifest>("GameDataManifest")
                               .optional("build", &GameDataManifest::build)
                               .required("icon_base", &GameDataManifest::icon_base)
                               .required("files", &GameDataManifest::files)
                               .done();
  return desc;
}

const RecordDesc& describe(const RemoteAppConfig*) {
  static const auto desc = Record<RemoteAppConfig>("AppConfig")
                               .optional("discord_url", &RemoteAppConfig::discord_url)
                               .done();
  return desc;
}

const RecordDesc& describe(const DiagnosticsReceipt*) {
  static const auto desc = Record<DiagnosticsReceipt>("DiagnosticsReceipt")
                               .required("code", &DiagnosticsReceipt::code)
                               .done();
  return desc;
}

}  // namespace dl::records
