// Upload and download queues, pending clean-ups and app state in the library
// database. The back end stores queue entries exactly as the interface sends
// them. None of these operations moves the revision counter.
//
// REQUIRES for every operation: the caller holds the db lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "library/db.hpp"
#include "records/library.hpp"

namespace dl::library {

// The queue in position order; held_details text that is not JSON reads as none.
// Failure: the first unreadable row's error, and no entries.
Result<std::vector<records::QueuedUpload>, DbError> load_upload_queue(LibraryDb& db);
// Replaces the whole queue in one transaction (positions 0, 1, ...). Failure: the
// first error, rolled back, so the previous queue stays (also for a repeated id).
Result<void, DbError> save_upload_queue(LibraryDb& db,
                                        const std::vector<records::QueuedUpload>& items);

// Recordings with an unfinished upload whose video still exists.
Result<std::vector<records::ResumableUpload>, DbError> list_resumable_uploads(LibraryDb& db);

// Ids in first-insertion order.
Result<std::vector<std::string>, DbError> list_pending_aborts(LibraryDb& db);
Result<std::vector<std::string>, DbError> list_pending_cloud_deletes(LibraryDb& db);
Result<void, DbError> add_pending_abort(LibraryDb& db, std::string_view upload_id);
Result<void, DbError> remove_pending_abort(LibraryDb& db, std::string_view upload_id);
Result<void, DbError> add_pending_cloud_delete(LibraryDb& db, std::string_view cloud_id);
Result<void, DbError> remove_pending_cloud_delete(LibraryDb& db, std::string_view cloud_id);

// The account the persisted upload queue belongs to; a stored text that is not
// a decimal integer reads as none.
Result<std::optional<std::int64_t>, DbError> get_upload_queue_owner(LibraryDb& db);
Result<void, DbError> set_upload_queue_owner(LibraryDb& db, std::int64_t user_id);
// When this library file began (epoch milliseconds), as the open recorded it;
// none for a value that does not read.
Result<std::optional<std::int64_t>, DbError> get_library_created_at(LibraryDb& db);

Result<std::optional<std::string>, DbError> get_recording_upload_id(LibraryDb& db,
                                                                    std::string_view id);

// Partial downloads: (local id, target path) by cloud id.
Result<std::optional<std::pair<std::string, std::string>>, DbError> get_download_part(
    LibraryDb& db, std::string_view cloud_id);
Result<void, DbError> put_download_part(LibraryDb& db, std::string_view cloud_id,
                                        std::string_view local_id, std::string_view target_path);
Result<void, DbError> delete_download_part(LibraryDb& db, std::string_view cloud_id);

// The part file of a download target: "download." + file name + ".part" beside it.
std::string download_part_file(const std::string& target_path);

// The download queue in position order; received is the size of the part file
// of the entry's target (the part row's target wins over save_to), 0 without one.
Result<std::vector<records::QueuedDownload>, DbError> load_download_queue(LibraryDb& db);
// Replaces the queue in one transaction; a repeated cloud_id keeps the later
// entry. received is not stored. Failure: rolled back, previous queue kept.
Result<void, DbError> save_download_queue(LibraryDb& db,
                                          const std::vector<records::QueuedDownload>& items);

}  // namespace dl::library
