#include "support/test_ca.hpp"

#include <fstream>

namespace dl::testing {

TestCa::TestCa(const std::string& name) : dir_("dl-ca") {
  if (dir_.path().empty()) return;
  const auto at = [this](const char* file) { return (dir_.path() / file).string(); };
  {
    std::ofstream ext(at("server.ext"));
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       at("ca.key"),
       "-out",
       at("ca.pem"),
       "-days",
       "3",
       "-subj",
       "/CN=" + name,
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", at("server.key"), "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey",
       at("ca.key"), "-CAcreateserial", "-out", at("server.pem"), "-days", "3", "-extfile",
       at("server.ext")},
  };
  for (const auto& step : steps) {
    if (run_command(step) != 0) return;
  }
  ok_ = true;
}

}  // namespace dl::testing
