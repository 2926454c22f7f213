// Shared helpers of the library database tests: temporary folders, the
// sqlite3 command-line tool and small row setters.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "library/db.hpp"
#include "support/temp_dir.hpp"

namespace dl::library::testing {

// Output of a shell command (stdout and stderr), trailing newlines removed.
inline std::string run(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((cmd + " 2>&1").c_str(), "r"), &::pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Single-quoted for the shell.
inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// The real sqlite3 CLI on `db`.
inline std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  return run("sqlite3 " + quote(db.string()) + " " + quote(sql));
}

using dl::test::TempDir;

// Runs SQL on the open library (test set-up only).
void exec_sql(LibraryDb& db, const std::string& sql);

inline void write_file(const std::filesystem::path& p, std::size_t size) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(p.c_str(), "wb"), &std::fclose);
  const std::string bytes(size, 'x');
  std::fwrite(bytes.data(), 1, bytes.size(), f.get());
}

}  // namespace dl::library::testing
