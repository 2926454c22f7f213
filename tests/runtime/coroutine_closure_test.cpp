// g++ 12 destroys a closure written inside a co_await expression twice, so a
// captured shared_ptr or string is freed twice (a heap corruption that shows
// up much later, elsewhere). This check reads the sources and names every
// co_await statement that builds a lambda in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The text with comments and string literals blanked (lines kept).
std::string code_only(const std::string& text) {
  std::string out = text;
  enum { Code, Line, Block, Str, Chr } mode = Code;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const char next = i + 1 < out.size() ? out[i + 1] : '\0';
    switch (mode) {
      case Code:
        if (c == '/' && next == '/') mode = Line, out[i] = ' ';
        else if (c == '/' && next == '*') mode = Block, out[i] = ' ';
        else if (c == '"') mode = Str;
        else if (c == '\'') mode = Chr;
        break;
      case Line:
        if (c == '\n') mode = Code; else out[i] = ' ';
        break;
      case Block:
        if (c == '*' && next == '/') { out[i] = out[i + 1] = ' '; ++i; mode = Code; }
        else if (c != '\n') out[i] = ' ';
        break;
      case Str:
      case Chr:
        if (c == '\\') { out[i] = ' '; if (i + 1 < out.size() && out[i + 1] != '\n') out[++i] = ' '; }
        else if ((mode == Str && c == '"') || (mode == Chr && c == '\'')) mode = Code;
        else if (c != '\n') out[i] = ' ';
        break;
    }
  }
  return out;
}

// Each co_await statement's text (up to its ';' or the end of its enclosing
// bracket) that holds a lambda introducer followed by a body.
std::vector<std::string> closures_in_co_await(const std::string& code) {
  static const std::regex lambda(R"(\[[^\[\]]*\]\s*(\([^()]*\))?\s*(mutable\s*)?(->[^{;]*)?\{)");
  std::vector<std::string> found;
  std::size_t at = 0;
  while ((at = code.find("co_await", at)) != std::string::npos) {
    const bool word_start = at == 0 || !(std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_');
    std::size_t end = at + 8;
    int depth = 0;
    for (; end < code.size(); ++end) {
      const char c = code[end];
      if (c == '(' || c == '[' || c == '{') ++depth;
      else if (c == ')' || c == ']' || c == '}') { if (--depth < 0) break; }
      else if (c == ';' && depth == 0) break;
    }
    const std::string statement = code.substr(at, end - at);
    if (word_start && std::regex_search(statement, lambda)) {
      const auto line = std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
      found.push_back("line " + std::to_string(line) + ": " + statement.substr(0, 100));
    }
    at = end;
  }
  return found;
}

TEST(CoroutineClosures, TheScannerFindsInPlaceClosuresOnly) {
  struct Case {
    const char* code;
    bool found;
  };
  const Case cases[] = {
      {"auto r = co_await rt.spawn_blocking([p] { return f(p); });", true},
      {"co_await blocking(\n  [bound]() mutable -> bool {\n return true; });", true},
      {"auto job = [p] { return f(p); };\nauto r = co_await rt.spawn_blocking(std::move(job));", false},
      {"auto v = co_await read(items[3]);", false},
      {"// co_await blocking([p] { return 1; });\nco_await go();", false},
      {"co_await say(\"[x] {\");", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!closures_in_co_await(code_only(c.code)).empty(), c.found) << c.code;
  }
}

TEST(CoroutineClosures, NoSourceBuildsAClosureInsideACoAwait) {
  const fs::path root = DL_SOURCE_DIR;
  std::vector<std::string> problems;
  for (const char* folder : {"src", "app", "tools", "tests", "bench", "columnar", "wcl-parser"}) {
    if (!fs::exists(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const fs::path& path = entry.path();
      if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp")) continue;
      if (path.filename() == "coroutine_closure_test.cpp") continue;
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      for (const std::string& hit : closures_in_co_await(code_only(text.str()))) {
        problems.push_back(fs::relative(path, root).string() + " " + hit);
      }
    }
  }
  std::string all;
  for (const std::string& p : problems) all += p + "\n";
  EXPECT_TRUE(problems.empty()) << "name the lambda before the co_await:\n" << all;
}

}  // namespace
