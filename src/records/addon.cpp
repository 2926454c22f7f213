#include "records/addon.hpp"

namespace dl::records {

using json::Record;
using json::RecordDesc;

const RecordDesc& describe(const AddonTarget*) {
  static const auto desc = Record<AddonTarget>("AddonTarget")
                               .required("version", &AddonTarget::version)
                               .required("log_dir", &AddonTarget::log_dir)
                               .required("addons_dir", &AddonTarget::addons_dir)
                               .required("addons_dir_exists", &AddonTarget::addons_dir_exists)
                               .required("supported", &AddonTarget::supported)
                               .optional("installed_version", &AddonTarget::installed_version)
                               .required("up_to_date", &AddonTarget::up_to_date)
                               .done();
  return desc;
}

const RecordDesc& describe(const AddonStatus*) {
  static const auto desc = Record<AddonStatus>("AddonStatus")
                               .required("bundled_version", &AddonStatus::bundled_version)
                               .required("targets", &AddonStatus::targets)
                               .done();
  return desc;
}

}  // namespace dl::records
