// Where the service lives. The product talks to one fixed origin; tests and
// dlctl point the client at a stand-in (set_service_origin) together with its
// trust store (set_http_settings in http.hpp).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace dl::cloud {

inline constexpr std::string_view kServiceOrigin = "https://dusklanterns.app";

// The domains a playback or download address may point at: the service's own
// and the two of the content-delivery network that serves recordings' media.
inline constexpr std::array<std::string_view, 2> kMediaCdnDomains = {"media.dusklanterns.net",
                                                                     "cdn.dusklanterns.net"};

// The game maker's host of character renders (portraits the pages show).
inline constexpr std::string_view kCharacterRenderOrigin = "https://render.worldofwarcraft.com";

// Replaces the origin ("https://host[:port]", no trailing "/"); any thread.
void set_service_origin(std::string origin);

// The origin: "https://" and the service host (the web root the browser sign-in
// opens its start page on).
std::string get_service_origin();

// The API base: the origin followed by "/api/v1".
std::string api_base_url();

// The host of the origin, lower-case (the first allowed media domain).
std::string service_host();

}  // namespace dl::cloud
