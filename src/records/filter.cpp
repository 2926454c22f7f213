#include "records/filter.hpp"

namespace dl::records {

const json::RecordDesc& describe(const Filter*) {
  static const auto desc = json::Record<Filter>("Filter")
                               .optional("type", &Filter::type)
                               .optional("spell", &Filter::spell)
                               .optional("src", &Filter::src)
                               .optional("dst", &Filter::dst)
                               .optional("from", &Filter::from)
                               .optional("to", &Filter::to)
                               .done();
  return desc;
}

}  // namespace dl::records
