#include "config/fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dl::config::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string python_toml_check(const std::filesystem::path& file, const std::string& checks) {
  const std::filesystem::path script = file.string() + ".check.py";
  write_file(script,
             "import struct, sys, tomllib\n"
             "def f32(x):\n"
             "    return struct.unpack('f', struct.pack('f', x))[0]\n"
             "with open(sys.argv[1], 'rb') as fh:\n"
             "    d = tomllib.load(fh)\n" +
                 checks + "\n");
  const std::string command = "python3 '" + script.string() + "' '" + file.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "could not start python3";
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  std::filesystem::remove(script);
  if (status == 0) return "";
  return output.empty() ? "python3 failed" : output;
}

void TempDir::SetUp() {
  ASSERT_FALSE(tmp_.path().empty());
  dir_ = tmp_.path();
  config_path_ = dir_ / "config.toml";
}

}  // namespace dl::config::testing
