// The labels of the recordings that the interface shows in its upload queue.
#include <map>

#include "cloud/upload_labels.hpp"
#include "commands/call.hpp"
#include "library/db.hpp"
#include "library/db_recordings.hpp"
#include "state/app_state.hpp"

namespace dl::commands {

Outcome cloud_upload_activities(Call& call, const Row&) {
  DL_ARG(ids, std::vector<std::string>, call, "ids");
  auto state = state_param(call);
  if (!state) return Err(std::move(state).error());
  if (!(*state)->db) return encode(CommandError::backend("db lock"));
  auto guard = (*state)->db->lock();
  if (!guard) return encode(CommandError::backend("db lock"));
  std::map<std::string, cloud::UploadLabels> labels;
  for (const std::string& id : ids) {
    auto row = library::get_recording_row(**guard, id);
    if (!row) return encode(CommandError::backend(row.error().message));
    if (!*row) continue;
    labels[id] = cloud::name_upload_labels(**row);
  }
  return encode(labels);
}

}  // namespace dl::commands
