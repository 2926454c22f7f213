#include "records/gamedata.hpp"

#include "json/record.hpp"
#include "records/service.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const Announcement*) {
  using A = Announcement;
  static const auto desc =
      Record<A>("Announcement")
          .required("id", &A::id)
          .required("type", &A::type)
          .required("title", &A::title)
          .defaulted("body", &A::body)
          .optional("link", &A::link)
          .optional("link_label", &A::link_label)
          .defaulted("display", &A::display, std::string(default_announcement_display()))
          .optional("image_url", &A::image_url)
          .done();
  return desc;
}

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
