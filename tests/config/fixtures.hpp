// Shared helpers of the settings tests: a fresh folder per test, file access,
// and Python's tomllib as an independent reader of written files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace dl::config::testing {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// Runs python3 with `d` bound to tomllib's reading of `file`; passes when every
// assertion in `checks` holds. `f32(x)` rounds x to single precision.
// Gives "" on success, else the interpreter's output.
std::string python_toml_check(const std::filesystem::path& file, const std::string& checks);

// A fresh folder per test, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override;
  dl::test::TempDir tmp_{"dl-config"};
  std::filesystem::path dir_;
  std::filesystem::path config_path_;  // dir_/config.toml, not created
};

}  // namespace dl::config::testing
