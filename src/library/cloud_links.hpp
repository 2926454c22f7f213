// Forgetting every local link to the service's recordings, for when another
// account signs in.
#pragma once

#include "base/result.hpp"
#include "library/db.hpp"

namespace dl::library {

// REQUIRES: the db lock held. One batch, statement after statement (not a
// transaction): the cloud id, upload id and upload offset of every recording
// set to NULL, the pending cloud deletions and the pending aborts emptied. On
// success the revision moves; on failure the first error (statements before it
// stay applied).
Result<void, DbError> clear_cloud_links(LibraryDb& db);

}  // namespace dl::library
