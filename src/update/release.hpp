// Releases as the update endpoints describe them, and the version order the
// update check decides by.
//
// A release document is a JSON object: "version" (or "name"), optional "notes"
// and "pub_date", and the package's "url" and "signature", either directly in
// the object or per target inside "platforms" (this build's target is
// kReleaseTarget). A leading "v" of the version text is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace dl::update {

// The package target this build installs.
inline constexpr std::string_view kReleaseTarget = "linux-x86_64";

// A release that a check returned, with what its download needs.
struct OfferedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package
  std::string signature;  // the package's detached signature (minisign text in Base64)
  // Sent with the package download (the check's headers, or none).
  std::vector<std::pair<std::string, std::string>> headers;
};

// Err: the message text of a document that is no release for this target.
Result<OfferedRelease, std::string> parse_release_document(std::string_view json_text);

// A semantic version: major.minor.patch[-pre][+build].
struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: none
  std::string build;             // empty: none
};
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 by precedence; build metadata breaks a tie last (text order).
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace dl::update
