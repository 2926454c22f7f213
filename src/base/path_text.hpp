// Checks of path texts the application is given.
#pragma once

#include <string_view>

namespace dl {

// True when `text` holds a control character: a byte below 0x20, DEL, or a
// C1 control (U+0080 to U+009F) in UTF-8. No folder or file name the
// application uses may hold one; the system would cut a path at a NUL.
bool has_control_character(std::string_view text);

}  // namespace dl
