// One contract across the wire: the dispatcher's table and the interface's
// wrappers (ui/src/api) name the same commands with the same argument keys,
// the wrappers' COMMAND_NAMES lists exactly the table's names, and the calls
// elsewhere in ui/src (stores, components) send table commands and keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// Calls whose command is not a quoted name (a variable, a template): they
// would escape the comparison. Each is given as the text after "(".
std::vector<std::string> unnamed_calls(const std::string& text) {
  static const std::regex kCall(
      R"(invoke(?:Command|Cloud|CommandAnswer)\s*(?:<[^()]*?>)?\(\s*([^'\s][^,)]*))");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kCall), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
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
  // The shell's own commands ("plugin:…") are not the table's.
  std::map<std::string, Keys> shell;
  add_wrapper_calls("invokeCommand<string>('plugin:app|version')", shell);
  EXPECT_TRUE(shell.empty());
  EXPECT_EQ(unnamed_calls("export function invokeCommand<T = unknown>(cmd: string, args = {}) {}\n"
                          "invokeCommand(name, { id }); invokeCloud(`cloud_${x}`);"
                          "invokeCommand('plain_one');"),
            (std::vector<std::string>{"cmd: string", "name", "`cloud_${x}`"}));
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

// Stores and components that call a command themselves rather than through
// a wrapper: each call names a row of the table and sends only its keys.
TEST(CommandContract, CallsOutsideTheWrappersSendTableCommandsAndKeys) {
  std::map<std::string, Keys> table;
  for (const Row& row : rows()) table[std::string(row.name)] = row_keys(row.args);

  const fs::path src = fs::path(DL_SOURCE_DIR) / "ui" / "src";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".ts" && path.extension() != ".vue")) continue;
    ++files;
    const std::string text = read_text(path);
    const std::string where = path.lexically_relative(src).string();
    if (path != kApi / "invoke.ts") {
      for (const std::string& call : unnamed_calls(text)) {
        ADD_FAILURE() << where << ": a command call whose name is not quoted: " << call;
      }
    }
    if (path.parent_path() == kApi) continue;
    std::map<std::string, Keys> sent;
    add_wrapper_calls(text, sent);
    for (const auto& [name, keys] : sent) {
      auto row = table.find(name);
      if (row == table.end()) {
        ADD_FAILURE() << where << " sends " << name << ": the table has no such row";
        continue;
      }
      Keys unknown;
      for (const std::string& key : keys) {
        if (!row->second.contains(key)) unknown.insert(key);
      }
      EXPECT_TRUE(unknown.empty()) << where << " sends " << name << " with " << joined(unknown)
                                   << ", not among the table's keys " << joined(row->second);
    }
  }
  EXPECT_GT(files, 100u) << src;
  // The reader sees a call made outside the wrappers (today every store and
  // component goes through them).
  std::map<std::string, Keys> fixture;
  add_wrapper_calls("const got = await invokeCommand<unknown[]>('views_list');\n"
                    "await invokeCommand('view_save', { view: record });\n",
                    fixture);
  EXPECT_EQ(fixture, (std::map<std::string, Keys>{{"view_save", {"view"}}, {"views_list", {}}}));
}

}  // namespace
}  // namespace dl::commands
