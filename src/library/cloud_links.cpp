#include "library/cloud_links.hpp"

#include "library/detail/db_sql.hpp"

namespace dl::library {

Result<void, DbError> clear_cloud_links(LibraryDb& db) {
  auto cleared = sql::exec(db.connection.get(),
                           "UPDATE recordings SET cloud_record_id = NULL, upload_id = NULL, "
                           "upload_offset = NULL;"
                           "DELETE FROM pending_cloud_deletes;"
                           "DELETE FROM pending_aborts;");
  if (!cleared) return cleared;
  db.bump_revision();
  return Ok();
}

}  // namespace dl::library
