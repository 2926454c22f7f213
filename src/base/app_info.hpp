// Facts about the application itself.
#pragma once

#include <string_view>

namespace dl {

// The application version text, written into crash lines, the session
// marker, the diagnostics report and service request headers.
inline constexpr std::string_view kAppVersion = "0.1.25";

// The application identifier, and the one used before it (for migration).
inline constexpr std::string_view kAppIdentifier = "com.dusklanterns.desktop";
inline constexpr std::string_view kLegacyAppIdentifier = "de.tallowbrinker.dusklanterns";

inline constexpr std::string_view kProductName = "DuskLanterns";

}  // namespace dl
