// Texts in the debug form that error and log messages quote.
#pragma once

#include <string>
#include <string_view>

namespace dl {

// `text` in double quotes with `"`, `\` and control characters escaped
// (\" \\ \n \r \t \0, others as \u{1f}, C1 controls as \u{85}); every other
// byte as it is.
std::string debug_quoted(std::string_view text);

}  // namespace dl
