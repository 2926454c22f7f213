// The text of a failed exchange: the failure, then its causes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http.hpp"

namespace dl::net {
namespace {

TEST(TransportErrorText, TheFailureThenEachCause) {
  struct Case {
    std::vector<std::string> chain;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{"error sending request"}, "error sending request"},
      {{"error sending request", "connection refused", "os error 111"},
       "error sending request: connection refused: os error 111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe_error_chain(TransportError{TransportError::Kind::Other, c.chain}), c.text);
  }
}

}  // namespace
}  // namespace dl::net
