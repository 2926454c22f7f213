// The release archive: a gzip-compressed tar of an installed program's folder
// (bin/dusklanterns, share/dusklanterns/...), entries relative to that folder.
//
// Unpacking refuses the whole archive, before anything is written, when its
// stream is truncated or damaged, when an entry's path is absolute or leaves
// the folder (a ".." that climbs out, also through a symbolic link's target),
// when an entry is a hard link, device or pipe, or when it holds no
// bin/dusklanterns. Regular files keep their permission bits (owner
// read/write always set, no set-id bits).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dl::update {

// Unpacks `archive` into `folder`, which must not exist yet and is created.
// Err: the refusal's text; `folder` may then hold part of the files and is
// the caller's to remove.
Result<void, std::string> unpack_release_archive(std::string_view archive,
                                                 const std::filesystem::path& folder);

}  // namespace dl::update
