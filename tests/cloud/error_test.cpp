// The pure parts of the client: error bodies and codes, the retry verdict and
// delay, the texts and the interface's error object, shared links, path ids,
// query strings and the PKCE pieces.
#include "cloud/error.hpp"

#include <gtest/gtest.h>

#include "cloud/client.hpp"
#include "cloud/oauth.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace dl::cloud {
namespace {

using namespace std::chrono_literals;

// Needs an error that came from the service: api() is dereferenced unchecked, so callers first
// make sure it is not null. Missing details give the bare word none, which can't be mistaken for
// details holding that string, since JSON text would put it in quotes.
std::string details_text(const CloudError& error) {
  const auto& details = error.api()->details;
  return details ? json::to_text(*details) : "none";
}

TEST(BuildApiError, BodyOrStatusDecidesTheCode) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code;
    std::string message;
    std::string details;
  };
  // In the rows with a null message, a doubled key or trailing text, the body's code equals the
  // one its status gives. Only the message, such as "HTTP 404", shows that the whole body was
  // dropped. A usable body without a message gives an empty message instead, as with invalid_code.
  // A status with no code of its own is spelled out, so 418 becomes http_418.
  const Case cases[] = {
      {404, R"({"error":"not_found","message":"gone"})", "not_found", "gone", "none"},
      {400, R"({"error":"quota_exceeded","message":"full","details":{"scope":"user"}})",
       "quota_exceeded", "full", R"({"scope":"user"})"},
      {400, R"({"error":"invalid_code"})", "invalid_code", "", "none"},
      {409, R"({"error":"conflict","details":null})", "conflict", "", "none"},
      // The array form: error, message, details; the trailing ones may be left out.
      {404, R"(["not_found","no such thing"])", "not_found", "no such thing", "none"},
      {404, R"(["not_found"])", "not_found", "", "none"},
      // Anything unusable: the status decides, the message is "HTTP {status}".
      {404, R"({"message":null,"error":"not_found"})", "not_found", "HTTP 404", "none"},
      {500, R"({"error":"server_error","error":"x"})", "server_error", "HTTP 500", "none"},
      {503, R"({"error":"unavailable"} trailing)", "unavailable", "HTTP 503", "none"},
      {401, "", "unauthenticated", "HTTP 401", "none"},
      {403, "<html>", "forbidden", "HTTP 403", "none"},
      {410, "", "upload_expired", "HTTP 410", "none"},
      {422, "", "validation_failed", "HTTP 422", "none"},
      {426, "", "upgrade_required", "HTTP 426", "none"},
      {429, "", "rate_limited", "HTTP 429", "none"},
      {502, "", "unavailable", "HTTP 502", "none"},
      {504, "", "unavailable", "HTTP 504", "none"},
      {500, "", "server_error", "HTTP 500", "none"},
      {599, "", "server_error", "HTTP 599", "none"},
      {304, "", "http_304", "HTTP 304", "none"},
      {418, "", "http_418", "HTTP 418", "none"},
      // A code outside the list is kept as it came, the empty one too.
      {400, R"({"error":"brand_new_code","message":"m"})", "brand_new_code", "m", "none"},
      {400, R"({"error":"","message":"m"})", "", "m", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    CloudError error = build_api_error(c.status, std::string("req-1"), c.body);
    // An assertion rather than an expectation, because the checks below dereference the pointer. A
    // failure here ends the test and leaves the remaining rows unchecked.
    ASSERT_NE(error.api(), nullptr);
    EXPECT_EQ(error.api()->status, c.status);
    EXPECT_EQ(error.api()->code.text(), c.code);
    EXPECT_EQ(error.api()->message, c.message);
    EXPECT_EQ(details_text(error), c.details);
    // The request id comes from the argument, not the body, so it must survive on both the parsed
    // and the fallback path.
    EXPECT_EQ(error.api()->request_id, "req-1");
  }
}

TEST(RetryVerdict, RetryableErrorsAndBareConflicts) {
  struct Case {
    CloudError error;
    bool retryable;
    bool bare_conflict;
  };
  // For 409 the code and details decide, not the status alone: recording_locked is final, while
  // conflict is retried as long as its details say nothing beyond a wait. Absent details, an empty
  // object, a plain string and a lone retry_after_s all count as bare; an id does not. Rows with
  // an empty body get their code from the status first, so 429 is judged as rate_limited.
  const Case cases[] = {
      {CloudError::network("refused"), true, false},
      {CloudError::timeout(), true, false},
      {CloudError::decode("bad"), false, false},
      {CloudError::not_logged_in(), false, false},
      {CloudError::local("x"), false, false},
      {build_api_error(429, {}, ""), true, false},
      {build_api_error(500, {}, ""), true, false},
      {build_api_error(503, {}, ""), true, false},
      {build_api_error(404, {}, ""), false, false},
      {build_api_error(401, {}, ""), false, false},
      {build_api_error(418, {}, ""), false, false},
      {build_api_error(409, {}, ""), true, true},
      {build_api_error(409, {}, R"({"error":"conflict","details":{}})"), true, true},
      {build_api_error(409, {}, R"({"error":"conflict","details":"text"})"), true, true},
      {build_api_error(409, {}, R"({"error":"conflict","details":{"retry_after_s":3}})"), true,
       true},
      {build_api_error(409, {}, R"({"error":"conflict","details":{"id":"x"}})"), false, false},
      {build_api_error(409, {}, R"({"error":"recording_locked"})"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(display_cloud_error(c.error));
    EXPECT_EQ(is_retryable_error(c.error), c.retryable);
    EXPECT_EQ(is_bare_conflict(c.error), c.bare_conflict);
  }
}

TEST(RetryDelay, ServiceWaitOrBackoff) {
  // The cases rely on the default policy: attempts count from 1, the back-off is 2 s and then 4 s,
  // and it stops at 60 s. Changing those defaults means changing the expected delays below.
  const RetryPolicy policy;
  // The details are spliced in as raw JSON, so they must be valid JSON themselves. Otherwise the
  // body would be unusable and the case would test the plain back-off instead of the wait.
  auto rate_limited = [](const std::string& details) {
    return build_api_error(429, {}, R"({"error":"rate_limited","details":)" + details + "}");
  };
  struct Case {
    CloudError error;
    std::uint32_t attempt;
    // No value means there is no delay to wait out, which differs from 0s, a retry at once.
    std::optional<runtime::Duration> delay;
  };
  // The 60 s limit acts in two ways. A service wait of 60 is taken as it is and 61 gives no delay
  // at all, while a back-off that grows past the limit is held there, as attempt 40 shows. The
  // conflict with an id still gets 2 s although it is not bare, so a delay alone does not mean
  // that the error may be retried; that is the verdict of is_retryable_error.
  const Case cases[] = {
      {rate_limited(R"({"retry_after_s":30})"), 1, 30s},
      {rate_limited(R"({"retry_after_s":60})"), 1, 60s},
      {rate_limited(R"({"retry_after_s":61})"), 1, std::nullopt},
      {rate_limited(R"({"retry_after_s":0})"), 2, 0s},
      // Not a whole non-negative number: the normal back-off.
      {rate_limited(R"({"retry_after_s":2.5})"), 1, 2s},
      {rate_limited(R"({"retry_after_s":"30"})"), 2, 4s},
      {rate_limited(R"({"retry_after_s":-3})"), 1, 2s},
      {rate_limited(R"({"other":1})"), 1, 2s},
      // A conflict with more than the wait in its details is not bare.
      {build_api_error(409, {}, R"({"error":"conflict","details":{"retry_after_s":30,"id":"x"}})"),
       1, 2s},
      {build_api_error(409, {}, R"({"error":"conflict","details":{"retry_after_s":9}})"), 1, 9s},
      {CloudError::network("x"), 1, 2s},
      {CloudError::network("x"), 2, 4s},
      {CloudError::network("x"), 40, 60s},
  };
  for (const Case& c : cases) {
    // The attempt belongs in the trace because the network rows share one error and differ only in
    // that number.
    SCOPED_TRACE(display_cloud_error(c.error) + " attempt " + std::to_string(c.attempt));
    EXPECT_EQ(compute_retry_delay(policy, c.error, c.attempt), c.delay);
  }
}

TEST(CloudErrorTexts, DisplayAndInterfaceObject) {
  struct Case {
    CloudError error;
    std::string display;
    std::string object;
  };
  // Details come out with sorted keys, so b, a turns into a, b. An empty service code stays an
  // empty string, while errors that did not come from the service have a null code. Their message
  // repeats the display text with its prefix, whereas a service error carries only its own
  // message.
  const Case cases[] = {
      {build_api_error(404, std::string("r-9"),
                       R"({"error":"not_found","message":"gone","details":{"b":1,"a":2}})"),
       "api 404 not_found: gone",
       R"({"kind":"api","code":"not_found","status":404,"message":"gone","details":{"a":2,"b":1},"request_id":"r-9"})"},
      {build_api_error(400, {}, R"({"error":"","message":""})"), "api 400 : ",
       R"({"kind":"api","code":"","status":400,"message":"","details":null,"request_id":null})"},
      {CloudError::network("refused"), "network: refused",
       R"({"kind":"network","code":null,"status":null,"message":"network: refused","details":null,"request_id":null})"},
      {CloudError::timeout(), "timeout",
       R"({"kind":"timeout","code":null,"status":null,"message":"timeout","details":null,"request_id":null})"},
      {CloudError::decode("invalid id"), "decode: invalid id",
       R"({"kind":"decode","code":null,"status":null,"message":"decode: invalid id","details":null,"request_id":null})"},
      {CloudError::not_logged_in(), "not_logged_in",
       R"({"kind":"not_logged_in","code":null,"status":null,"message":"not_logged_in","details":null,"request_id":null})"},
      {CloudError::local("failed to parse header value"), "local: failed to parse header value",
       R"({"kind":"local","code":null,"status":null,"message":"local: failed to parse header value","details":null,"request_id":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_cloud_error(c.error), c.display);
    // The object is compared as text, so key order and the explicit nulls are part of what is
    // checked; leaving out an empty field would fail.
    EXPECT_EQ(cloud_error_json(c.error), c.object);
  }
}

TEST(TransportErrors, KindDecidesTheVariant) {
  net::TransportError timeout{net::TransportError::Kind::Timeout,
                              {"error sending request", "timed out"}};
  net::TransportError decode{net::TransportError::Kind::Decode,
                             {"error reading a response body", "bad"}};
  // Three parts show that the whole chain is joined with a colon and a space, not just its first
  // and last entries.
  net::TransportError other{net::TransportError::Kind::Other,
                            {"error sending request", "refused", "port 1"}};
  // The chain is dropped for a timeout: the result equals a plain timeout, without "timed out" or
  // the outer text.
  EXPECT_EQ(cloud_error_from_transport(timeout), CloudError::timeout());
  EXPECT_EQ(cloud_error_from_transport(decode),
            CloudError::decode("error reading a response body: bad"));
  EXPECT_EQ(cloud_error_from_transport(other),
            CloudError::network("error sending request: refused: port 1"));
}

TEST(SharedLinks, WatchLinksGiveTheirId) {
  const std::string id64(64, 'a');
  // Surrounding blanks, a query, a fragment and trailing slashes are removed before the id is
  // judged, so "/watch/Ab-3?t=5#f" yields Ab-3. The host does not matter for http and https. In
  // the dusklanterns scheme, watch stands where a host would, and a doubled slash after it is
  // accepted. A second segment, as in a/b, rejects the link instead of being cut off. An id of 64
  // characters passes and one of 65 does not.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://any.host/watch/Ab-3//", "Ab-3"},
      {"  http://x.example/watch/Ab-3?t=5#f  ", "Ab-3"},
      {"dusklanterns://watch/Ab-3/", "Ab-3"},
      {"dusklanterns://watch//Ab-3", "Ab-3"},
      {"https://x/watch/" + id64, id64},
      {"https://x/watch/" + id64 + "a", std::nullopt},
      {"https://x/watch/a/b", std::nullopt},
      {"https://x/watch/", std::nullopt},
      {"https://x/watch/a_b", std::nullopt},
      {"https://x/other/Ab-3", std::nullopt},
      {"dusklanterns://other/Ab-3", std::nullopt},
      {"ftp://x/watch/Ab-3", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& [link, id] : cases) {
    SCOPED_TRACE(link);
    EXPECT_EQ(parse_shared_link_id(link), id);
  }
}

TEST(PathIds, LettersDigitsAndDashUpTo64) {
  EXPECT_TRUE(check_path_id(std::string(64, 'Z')));
  EXPECT_TRUE(check_path_id("a-1"));
  // Both ends of the length are covered, 0 and 65. The others hold characters that could change or
  // split a path, an escape such as %2F, which is refused and not decoded, and a letter outside
  // ASCII given as its two UTF-8 bytes.
  for (std::string bad :
       {std::string(), std::string(65, 'a'), std::string("a_b"), std::string("a.b"),
        std::string("a/b"), std::string("a b"), std::string("a%2F"), std::string("\xc3\xa9")}) {
    SCOPED_TRACE(bad);
    auto checked = check_path_id(bad);
    ASSERT_FALSE(checked);
    // The error is the same whatever the reason and does not repeat the rejected id.
    EXPECT_EQ(checked.error(), CloudError::decode("invalid id"));
  }
}

TEST(QueryStrings, FormEncodedPairsInOrder) {
  EXPECT_EQ(build_api_url_with_query("/gamedata/spells", {{"ids", "1,2"}, {"lang", "de"}}),
            "/gamedata/spells?ids=1%2C2&lang=de");
  EXPECT_EQ(build_api_url_with_query("/s", {{"q", "a b"}}), "/s?q=a+b");
  EXPECT_EQ(build_api_url_with_query("/s", {{"k", ""}}), "/s?k=");
  // Form encoding keeps * - . _ but escapes the tilde as %7E, unlike percent_encode_component,
  // which leaves it alone. The ä is escaped byte by byte as %C3%A4, and & and = are escaped so
  // that a value can't start a new pair.
  EXPECT_EQ(build_api_url_with_query("/s", {{"x", "*-._~\xc3\xa4&="}}), "/s?x=*-._%7E%C3%A4%26%3D");
  // Without pairs no question mark is added, and the path is passed through unescaped, blank
  // included. Ids therefore have to be fit for a path before they get here.
  EXPECT_EQ(build_api_url_with_query("/a b", {}), "/a b");
}

TEST(PercentCoding, EncodeAndDecodeComponents) {
  EXPECT_EQ(percent_encode_component("http://127.0.0.1:5/callback"),
            "http%3A%2F%2F127.0.0.1%3A5%2Fcallback");
  // A blank becomes %20 and a plus %2B, where the query builder would write a blank as a plus.
  EXPECT_EQ(percent_encode_component("A-z_0.9~ +"), "A-z_0.9~%20%2B");
  // Broken escapes stay as they are instead of failing: a lone %, a cut-off %2 and %zz. A plus is
  // not turned into a blank. A decoded byte that is not valid UTF-8, such as FF, becomes the
  // replacement character, EF BF BD.
  const std::pair<std::string, std::string> decodes[] = {
      {"a%2Fb", "a/b"},       {"a%2fb", "a/b"},        {"x%2", "x%2"},
      {"x%", "x%"},           {"%zz", "%zz"},          {"a+b", "a+b"},
      {"%C3%A4", "\xc3\xa4"}, {"%FF", "\xef\xbf\xbd"}, {"%2D", "-"},
  };
  for (const auto& [in, out] : decodes) EXPECT_EQ(percent_decode_component(in), out) << in;
}

TEST(Pkce, VerifierStateAndS256Challenge) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(base64url(hash_sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The argument counts random bytes, not characters. Base64url packs 3 bytes into 4 characters,
  // so 48 bytes give 64 and 24 give 32, with no padding needed.
  const std::string verifier = generate_pkce_verifier(48);
  const std::string state = generate_pkce_verifier(24);
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(state.size(), 32u);
  // A SHA-256 hash has 32 bytes, which take 43 characters unpadded; 44 would mean that a trailing
  // = was left on.
  EXPECT_EQ(base64url(hash_sha256(verifier)).size(), 43u);
  for (char c : verifier + state) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  }
  // Two calls must differ. With 48 random bytes a chance match is practically impossible, so
  // equality would point to a fixed or repeated seed.
  EXPECT_NE(generate_pkce_verifier(48), verifier);
}

}  // namespace
}  // namespace dl::cloud
