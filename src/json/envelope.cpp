#include "json/envelope.hpp"

namespace dl::json {

const RecordDesc& describe(const ListMeta*) {
  static const RecordDesc desc = Record<ListMeta>("ListMeta")
                                     .optional("next_cursor", &ListMeta::next_cursor)
                                     .defaulted("deleted", &ListMeta::deleted)
                                     .done();
  return desc;
}

}  // namespace dl::json
