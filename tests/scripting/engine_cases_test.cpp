// The engine's shared cases (ui/tests/engine/cases.json, also run by Vitest
// on the engine's modules) through the script host and the built-in text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/read.hpp"
#include "json/write.hpp"
#include "scripting/engine.hpp"

namespace dl::scripting {
namespace {

// The cases' pattern: object keys not named are free, arrays match element
// by element, "$absent" asks for a missing key, other values are equal.
std::string mismatch(const json::Value& pattern, const json::Value& value, const std::string& path) {
  if (pattern.is_array()) {
    if (!value.is_array()) return path + ": expected an array, got " + json::to_text(value);
    const auto& p = pattern.as_array();
    const auto& v = value.as_array();
    if (p.size() != v.size()) {
      return path + ": expected " + std::to_string(p.size()) + " elements, got " + json::to_text(value);
    }
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (auto m = mismatch(p[i], v[i], path + "[" + std::to_string(i) + "]"); !m.empty()) return m;
    }
    return {};
  }
  if (pattern.is_object()) {
    if (!value.is_object()) return path + ": expected an object, got " + json::to_text(value);
    for (const auto& [key, p] : pattern.as_object()) {
      const json::Value* v = value.find(key);
      if (p.is_string() && p.as_string() == "$absent") {
        if (v != nullptr) return path + "." + key + ": expected no such key, got " + json::to_text(*v);
        continue;
      }
      if (v == nullptr) return path + "." + key + ": missing";
      if (auto m = mismatch(p, *v, path + "." + key); !m.empty()) return m;
    }
    return {};
  }
  if (pattern.is_number() && value.is_number()) {
    return pattern.as_f64() == value.as_f64() ? std::string() : path + ": expected " + json::to_text(pattern) + ", got " + json::to_text(value);
  }
  return json::to_text(pattern) == json::to_text(value)
             ? std::string()
             : path + ": expected " + json::to_text(pattern) + ", got " + json::to_text(value);
}

json::Value load_cases() {
  std::ifstream in(DL_ENGINE_CASES);
  std::stringstream text;
  text << in.rdbuf();
  auto cases = json::parse(text.str());
  return cases ? std::move(*cases) : json::Value();
}

TEST(EngineCases, TheBuiltInEngineAnswersEveryCaseAsItsModulesDo) {
  const json::Value cases = load_cases();
  ASSERT_TRUE(cases.is_array()) << "cannot read " << DL_ENGINE_CASES;
  ASSERT_FALSE(cases.as_array().empty());
  for (const json::Value& c : cases.as_array()) {
    const std::string name = c.find("name")->as_string();
    const std::string fn = c.find("fn")->as_string();
    SCOPED_TRACE(fn + ": " + name);
    // A fresh engine per case, as every use of the host loads one.
    auto engine = open_engine(BUILTIN_ENGINE, EngineOrigin::BuiltIn);
    ASSERT_TRUE(engine) << engine.error().text;
    auto answer = call_engine_json(*engine, fn, json::to_text(*c.find("input")));
    ASSERT_TRUE(answer) << answer.error().text;
    auto value = json::parse(*answer);
    ASSERT_TRUE(value) << *answer;
    EXPECT_EQ(mismatch(*c.find("expect"), *value, "$"), "");
  }
}

}  // namespace
}  // namespace dl::scripting
