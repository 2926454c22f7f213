/*
 * Reads the update endpoint's release document and parses and orders the version texts it carries.
 * parse_release_document accepts a version only if parse_semver does, so the text it returns can
 * be parsed again for compare_semver. Parsing works from the end of the text, cutting off build
 * and pre-release parts before the three core numbers. Malformed input comes back as an empty
 * optional or as an error text.
 */
#include "update/release.hpp"

#include <charconv>

#include "json/read.hpp"
#include "json/value.hpp"

namespace dl::update {
namespace {

std::optional<unsigned long long> number(std::string_view text) {
  // "0" is a number, but "01" and the empty text are not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large for the type gives an error code, and "1x" stops before the end; both are
  // refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool identifier_ok(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t at = text.find(by);
    // There is one part more than there are separators, so "a..b" gives "a", "", "b" and the empty
    // text gives one empty part. parse_semver relies on this to refuse empty identifiers.
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

bool all_digits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

const std::string* text_of(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  // The pointer refers into the JSON object and is valid only as long as that is. A value of
  // another type counts as missing.
  return found && found->is_string() ? &found->as_string() : nullptr;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // The build part goes first because it may itself contain "-". "1.2.3-beta.2+45" leaves build
  // "45", then pre {"beta", "2"}, then the core "1.2.3".
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    for (const std::string& part : split(version.build, '.')) {
      if (!identifier_ok(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = split(text.substr(dash + 1), '.');
    for (const std::string& part : version.pre) {
      // Leading zeros are refused in numeric pre-release identifiers only: "rc.01" fails, while
      // "rc.0a" and a build of "001" pass.
      if (!identifier_ok(part) || (all_digits(part) && part.size() > 1 && part[0] == '0')) {
        return std::nullopt;
      }
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string> core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal core numbers the version without a pre-release part is the newer: 1.0.0-rc.1 comes
  // before 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    // Numeric identifiers compare by value, so beta.2 comes before beta.10, which text order would
    // turn round.
    if (an && bn) {
      if (int c = cmp(std::stoull(a.pre[i]), std::stoull(b.pre[i]))) return c;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters.
      return an ? -1 : 1;
    } else if (int c = a.pre[i].compare(b.pre[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list wins: rc comes before rc.1.
  if (int c = cmp(a.pre.size(), b.pre.size())) return c;
  // Plain text order, so "+10" comes before "+9", and no build text comes before any.
  const int c = a.build.compare(b.build);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<OfferedRelease, std::string> parse_release_document(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) return Err("the release document is not JSON: " + parsed.error().text());
  const json::Value& doc = *parsed;
  if (!doc.is_object()) return Err(std::string("the release document is not an object"));
  OfferedRelease release;
  const std::string* version = text_of(doc, "version");
  if (!version) version = text_of(doc, "name");
  if (!version) return Err(std::string("the release document has no version"));
  release.version = *version;
  // Dropped before the check, since parse_semver would refuse "v1.4.0".
  if (release.version.starts_with('v')) release.version.erase(0, 1);
  if (!parse_semver(release.version)) {
    return Err("the release version " + release.version + " is no semantic version");
  }
  if (const std::string* notes = text_of(doc, "notes")) release.notes = *notes;
  if (const std::string* date = text_of(doc, "pub_date")) release.pub_date = *date;
  const json::Value* package = &doc;
  // Once "platforms" is an object, only this target's entry counts and a "url" beside it is
  // ignored. Without such an object the document itself is the package.
  if (const json::Value* platforms = doc.find("platforms"); platforms && platforms->is_object()) {
    package = platforms->find(kReleaseTarget);
    if (!package || !package->is_object()) {
      return Err("the release has no package for " + std::string(kReleaseTarget));
    }
  }
  const std::string* url = text_of(*package, "url");
  const std::string* signature = text_of(*package, "signature");
  if (!url || !signature) {
    return Err("the release has no package for " + std::string(kReleaseTarget));
  }
  release.url = *url;
  release.signature = *signature;
  // headers is left empty here.
  return release;
}

}  // namespace dl::update
