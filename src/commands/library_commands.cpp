// Commands that read or change the library under the "db lock".
#include <fmt/format.h>

#include "commands/call.hpp"
#include "commands/library_cell.hpp"
#include "library/db.hpp"
#include "library/db_queues.hpp"
#include "records/library.hpp"
#include "state/app_state.hpp"

namespace dl::commands {
namespace {

// Runs `work` under the "db lock". A poisoned lock fails with `poisoned_text`,
// or, when that is empty, with "db lock: " and the lock error.
template <typename F>
Outcome with_db(const Call& call, std::string_view poisoned_text, F&& work) {
  auto state = state_param(call);
  if (!state) return Err(std::move(state).error());
  // Null only when set-up could not open the library.
  if (!(*state)->db) return encode(CommandError::backend("library not open"));
  auto guard = (*state)->db->lock();
  if (!guard) {
    if (poisoned_text.empty()) {
      return encode(CommandError::backend("db lock: " + guard.error().text()));
    }
    return encode(CommandError::backend(std::string(poisoned_text)));
  }
  return work(**guard);
}

template <typename T>
Outcome encode_db(Result<T, library::DbError> result) {
  if (!result) return encode(CommandError::backend(result.error().message));
  if constexpr (std::is_void_v<T>) {
    return encode_null();
  } else {
    return encode(*result);
  }
}

}  // namespace

runtime::Task<Outcome> get_library_rev(Call call, const Row&) {
  co_return with_db(call, "", [](library::LibraryDb& db) {
    return encode(db.revision.load(std::memory_order_relaxed));
  });
}

Outcome cloud_pending_deletes(Call& call, const Row&) {
  return with_db(call, "db lock", [](library::LibraryDb& db) {
    return encode_db(library::list_pending_cloud_deletes(db));
  });
}

Outcome cloud_pending_delete_add(Call& call, const Row&) {
  DL_ARG(cloud_id, std::string, call, "cloudId");
  return with_db(call, "db lock", [&](library::LibraryDb& db) {
    return encode_db(library::add_pending_cloud_delete(db, cloud_id));
  });
}

Outcome cloud_pending_delete_remove(Call& call, const Row&) {
  DL_ARG(cloud_id, std::string, call, "cloudId");
  return with_db(call, "db lock", [&](library::LibraryDb& db) {
    return encode_db(library::remove_pending_cloud_delete(db, cloud_id));
  });
}

Outcome cloud_queue_owner(Call& call, const Row&) {
  return with_db(call, "db lock", [](library::LibraryDb& db) {
    return encode_db(library::get_upload_queue_owner(db));
  });
}

Outcome cloud_set_queue_owner(Call& call, const Row&) {
  DL_ARG(user_id, std::int64_t, call, "userId");
  return with_db(call, "db lock", [&](library::LibraryDb& db) {
    return encode_db(library::set_upload_queue_owner(db, user_id));
  });
}

}  // namespace dl::commands

namespace dl::commands {

Result<runtime::Locked<library::LibraryDb>, std::string> open_library_cell(
    const std::filesystem::path& path) {
  auto opened = library::open_library_db(path);
  if (!opened) return Err(opened.error().message);
  auto cell = std::make_shared<runtime::PoisonableMutex<library::LibraryDb>>();
  auto guard = cell->lock();
  // A new cell is never poisoned.
  (*guard)->connection = std::move((*opened)->connection);
  (*guard)->revision.store((*opened)->revision.load());
  return cell;
}

}  // namespace dl::commands

namespace dl::commands {

Outcome cloud_queue_load(Call& call, const Row&) {
  return with_db(call, "db lock",
                 [](library::LibraryDb& db) { return encode_db(library::load_upload_queue(db)); });
}

Outcome cloud_queue_save(Call& call, const Row&) {
  DL_ARG(items, std::vector<records::QueuedUpload>, call, "items");
  return with_db(call, "db lock", [&](library::LibraryDb& db) {
    return encode_db(library::save_upload_queue(db, items));
  });
}

Outcome cloud_download_queue_load(Call& call, const Row&) {
  return with_db(call, "db lock", [](library::LibraryDb& db) {
    return encode_db(library::load_download_queue(db));
  });
}

Outcome cloud_download_queue_save(Call& call, const Row&) {
  DL_ARG(items, std::vector<records::QueuedDownload>, call, "items");
  return with_db(call, "db lock", [&](library::LibraryDb& db) {
    return encode_db(library::save_download_queue(db, items));
  });
}

Outcome cloud_resumable_uploads(Call& call, const Row&) {
  return with_db(call, "db lock", [](library::LibraryDb& db) {
    return encode_db(library::list_resumable_uploads(db));
  });
}

}  // namespace dl::commands
