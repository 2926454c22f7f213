// One contract across the wire: the dispatcher's table and the interface's
// wrappers (ui/src/api) name the same commands with the same argument keys,
// and the wrappers' COMMAND_NAMES lists exactly the table's names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "commands/call.hpp"

namespace dl::commands {
namespace {

namespace fs = std::filesystem;

using Keys = std::set<std::string>;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The keys of a row's argument list: "key", "key?" or "key:str", by commas.
Keys row_keys(std::string_view args) {
  Keys keys;
  while (!args.empty()) {
    const std::size_t comma = args.find(',');
    std::string_view key = args.substr(0, comma);
    key = key.substr(0, key.find(':'));
    if (key.ends_with('?')) key.remove_suffix(1);
    if (!key.empty()) keys.emplace(key);
    if (comma == std::string_view::npos) break;
    args.remove_prefix(comma + 1);
  }
  return keys;
}

// The top-level keys of the object literal whose body starts at `at` (just
// after its "{"): each entry is "key", "key: value" or "...spread" (kept as
// written, so that it shows in a failure).
Keys literal_keys(const std::string& text, std::size_t at) {
  Keys keys;
  std::string entry;
  int depth = 0;
  char quote = 0;
  auto flush = [&] {
    static const std::regex kKey(R"(^([A-Za-z_$][\w$]*)\s*(:[\s\S]*)?$)");
    const std::size_t first = entry.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      entry = entry.substr(first, entry.find_last_not_of(" \t\r\n") - first + 1);
      std::smatch m;
      keys.insert(std::regex_match(entry, m, kKey) ? m[1].str() : "<" + entry + ">");
    }
    entry.clear();
  };
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      entry += c;
      if (c == '\\' && i + 1 < text.size()) {
        entry += text[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      entry += c;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) {
      flush();
      continue;
    }
    entry += c;
  }
  flush();
  return keys;
}

// Every command the wrappers of `text` send, with the union of their keys.
void add_wrapper_calls(const std::string& text, std::map<std::string, Keys>& out) {
  static const std::regex kCall(
      R"(invoke(?:Command|Cloud|CommandAnswer)\s*(?:<[^()]*?>)?\(\s*'([a-z0-9_]+)'\s*(,\s*\{)?)");
  for (std::sregex_iterator it(text.begin(), text.end(), kCall), end; it != end; ++it) {
    Keys& keys = out[(*it)[1]];
    if ((*it)[2].matched) {
      const Keys sent = literal_keys(text, static_cast<std::size_t>(it->position() + it->length()));
      keys.insert(sent.begin(), sent.end());
    }
  }
}

// The names in `export const COMMAND_NAMES = [ ... ]`.
std::set<std::string> listed_names(const std::string& text) {
  std::set<std::string> names;
  const std::size_t start = text.find("export const COMMAND_NAMES = [");
  if (start == std::string::npos) return names;
  const std::size_t stop = text.find(']', start);
  static const std::regex kName(R"('([a-z0-9_]+)')");
  const std::string list = text.substr(start, stop - start);
  for (std::sregex_iterator it(list.begin(), list.end(), kName), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

std::string joined(const Keys& keys) {
  std::string out;
  for (const std::string& key : keys) out += (out.empty() ? "" : ",") + key;
  return "{" + out + "}";
}

const fs::path kApi = fs::path(DL_SOURCE_DIR) / "ui" / "src" / "api";

// The reader itself, on a small excerpt in the wrappers' forms.
TEST(CommandContract, ReadsTheWrappersForms) {
  const std::string excerpt = R"ts(
export const a = <T = unknown>(): Promise<T> =>
  invokeCommand<T>('plain_one');
export const b = <T = unknown>(id: unknown, nearMs: number): Promise<T> =>
  invokeCommand<T>('with_keys', { id, nearMs: Math.round(nearMs), spec: isEmpty(s) ? null : s });
export const c = (x: unknown) => invokeCloud<Answer<{ a: 1 }>>('cloud_thing', {
  query: f(x, { inner: 1 }),
  title: `A, ${x}`,
  'quoted': 1,
});
export const d = (id: unknown) => invokeCommandAnswer<T>('with_keys', { id, extra }, [COLUMNS]);
)ts";
  std::map<std::string, Keys> calls;
  add_wrapper_calls(excerpt, calls);
  EXPECT_EQ(calls["plain_one"], Keys{});
  EXPECT_EQ(calls["with_keys"], (Keys{"extra", "id", "nearMs", "spec"}));
  EXPECT_EQ(calls["cloud_thing"], (Keys{"<'quoted': 1>", "query", "title"}));
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(row_keys("id:str,limit?,force"), (Keys{"force", "id", "limit"}));
  EXPECT_EQ(row_keys(""), Keys{});
}

TEST(CommandContract, TableAndWrappersNameTheSameCommandsAndKeys) {
  std::map<std::string, Keys> table;
  for (const Row& row : rows()) table[std::string(row.name)] = row_keys(row.args);

  std::map<std::string, Keys> wrappers;
  const std::string commands_ts = read_text(kApi / "commands.ts");
  ASSERT_FALSE(commands_ts.empty()) << kApi / "commands.ts";
  for (const auto& entry : fs::directory_iterator(kApi)) {
    if (entry.path().extension() != ".ts" || entry.path().filename() == "invoke.ts") continue;
    add_wrapper_calls(read_text(entry.path()), wrappers);
  }

  for (const auto& [name, keys] : table) {
    auto found = wrappers.find(name);
    if (found == wrappers.end()) {
      ADD_FAILURE() << name << ": in the table, no wrapper in ui/src/api";
      continue;
    }
    EXPECT_EQ(joined(found->second), joined(keys))
        << name << ": the wrappers' keys (left) and the table's (right)";
  }
  for (const auto& [name, keys] : wrappers) {
    EXPECT_TRUE(table.contains(name)) << name << ": a wrapper sends it, the table has no such row";
  }

  const std::set<std::string> listed = listed_names(commands_ts);
  for (const auto& [name, keys] : table) {
    EXPECT_TRUE(listed.contains(name)) << name << ": missing from COMMAND_NAMES";
  }
  for (const std::string& name : listed) {
    EXPECT_TRUE(table.contains(name)) << name << ": in COMMAND_NAMES, not in the table";
  }
}

}  // namespace
}  // namespace dl::commands
