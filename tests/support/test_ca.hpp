// Certificates made at test time with the openssl command: a certificate
// authority and a server certificate it signed for 127.0.0.1 and localhost.
// Each TestCa is a fresh authority, so two of them never trust each other.
#pragma once

#include <filesystem>
#include <string>

#include "support/child_process.hpp"

namespace dl::testing {

class TestCa {
 public:
  explicit TestCa(const std::string& name = "DuskLanterns Test CA");
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // Whether every file was made.
  bool ok() const { return ok_; }
  // The authority's certificate (PEM): what a client trusts.
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  // The server's certificate and key (PEM).
  std::filesystem::path cert_file() const { return dir_.path() / "server.pem"; }
  std::filesystem::path key_file() const { return dir_.path() / "server.key"; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace dl::testing
