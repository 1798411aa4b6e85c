/*
 * Checks the URL rules and the handling of the key through the four public functions, with plain
 * values and no network. Three of the tests walk a table with one row per input and name the row
 * on failure; the Sanitize test builds a fresh map for each case because the function changes it
 * in place. Errors are compared by their full text, which shows which rule refused the input and
 * not merely that one did. The tests share no changing state, so they can run in any order.
 */
#include "externalapi/baseurl.h"

#include <gtest/gtest.h>

namespace velmora::externalapi {
namespace {

using base::Map;
using base::Value;

// Copies of the messages in baseurl.cpp, which sit in an unnamed namespace there and cannot be
// reached from here.
constexpr const char* kBadChars = "API URLに使用できない文字またはquery/fragmentが含まれています。";
constexpr const char* kBadForm = "API URLの形式が不正です。";
constexpr const char* kUserInfo = "API URLにユーザー情報を含めることはできません。";
constexpr const char* kScheme = "API URLはHTTPSで指定してください。";
constexpr const char* kLoopback = "HTTPは127.0.0.0/8または::1のliteral loopback接続だけ使用できます。";
constexpr const char* kPort = "API URLのポート番号が不正です。";

TEST(NormalizeBaseURL, Table) {
  struct Case {
    const char* in;
    const char* want;  // normal form, or nullptr
    // The exact message when want is nullptr; nullptr for an input that must succeed.
    const char* err;
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"   ", "", nullptr},
      {" https://Example.COM:443/api/v1/ ", "https://example.com/api/v1", nullptr},
      {"HTTPS://example.com", "https://example.com", nullptr},
      {"https://example.com:8443//", "https://example.com:8443", nullptr},
      {"http://127.0.0.1:80/api/", "http://127.0.0.1/api", nullptr},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", nullptr},
      {"http://127.1.2.3:9000/x", "http://127.1.2.3:9000/x", nullptr},
      {"http://[::1]:5000/a", "http://[::1]:5000/a", nullptr},
      {"https://example.com/a%20b", "https://example.com/a%20b", nullptr},
      {"https://example.com/?q=1", nullptr, kBadChars},
      {"https://example.com/#frag", nullptr, kBadChars},
      {"https://example.com\\api", nullptr, kBadChars},
      {"https://exa mple.com", nullptr, kBadChars},
      {"https://example.com/a\tb", nullptr, kBadChars},
      {"example.com/api", nullptr, kBadForm},
      {"https://", nullptr, kBadForm},
      {"https:///path", nullptr, kBadForm},
      {"https://host:abc", nullptr, kBadForm},
      {"https://user:pw@example.com", nullptr, kUserInfo},
      {"https://@example.com", nullptr, kUserInfo},
      {"ftp://example.com", nullptr, kScheme},
      {"ws://127.0.0.1", nullptr, kScheme},
      {"http://localhost:8080", nullptr, kLoopback},
      {"http://example.com", nullptr, kLoopback},
      {"http://10.0.0.1", nullptr, kLoopback},
      {"http://[::2]", nullptr, kLoopback},
      {"https://example.com:0", nullptr, kPort},
      {"https://example.com:65536", nullptr, kPort},
      {"https://example.com:65535", "https://example.com:65535", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeBaseURL(c.in);
    if (c.want) {
      // ASSERT and not EXPECT, because the next line reads a value that exists only on success. A
      // failure here ends the test, so the later rows do not run.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(Sanitize, RepairsOrClears) {
  // A blank URL is valid and already in normal form, so nothing is reported and the key stays.
  Map blank{{"api_base_url", ""}, {"api_key", "k"}};
  EXPECT_FALSE(Sanitize(blank));
  EXPECT_EQ(blank["api_key"], Value("k"));

  // The result is false although the map changes: the trimmed URL is written back, but blanks
  // alone do not count as a change of form.
  Map spaced{{"api_base_url", "  https://example.com  "}, {"api_key", "k"}};
  EXPECT_FALSE(Sanitize(spaced));
  EXPECT_EQ(spaced["api_base_url"], Value("https://example.com"));

  // Lower-casing the host and dropping the slash are reported, yet the key stays because the URL
  // is valid.
  Map upper{{"api_base_url", "https://EXAMPLE.com/"}, {"api_key", "k"}};
  EXPECT_TRUE(Sanitize(upper));
  EXPECT_EQ(upper["api_base_url"], Value("https://example.com"));
  EXPECT_EQ(upper["api_key"], Value("k"));

  // Plain HTTP to a host name breaks the rules, so the address and key are cleared together and
  // "enabled" is turned off.
  Map remote{{"api_base_url", "http://example.com"}, {"api_key", "k"}, {"enabled", true}};
  EXPECT_TRUE(Sanitize(remote));
  EXPECT_EQ(remote["api_base_url"], Value(""));
  EXPECT_EQ(remote["api_key"], Value(""));
  EXPECT_EQ(remote["enabled"], Value(false));

  // Clearing must not add an "enabled" member to a map that had none.
  Map no_enabled{{"api_base_url", "ftp://x"}, {"api_key", "k"}};
  EXPECT_TRUE(Sanitize(no_enabled));
  EXPECT_FALSE(no_enabled.contains("enabled"));
}

TEST(PrepareUpdate, KeyFollowsOnlyTheSameAddress) {
  // Every row is applied to this same map, which PrepareUpdate takes by const reference, so no row
  // builds on the one before.
  Map current{{"api_base_url", "https://example.com/api"}, {"api_key", "stored"}};
  struct Case {
    const char* name;
    Map patch;
    Value want_url;  // null: not in the result
    Value want_key;  // null: not in the result
  };
  const Case cases[] = {
      {"same address, other form, masked key",
       Map{{"api_base_url", "HTTPS://EXAMPLE.COM:443/api/"}, {"api_key", "***"}},
       "https://example.com/api", "stored"},
      {"masked key only", Map{{"api_key", " *** "}}, nullptr, "stored"},
      {"empty key clears", Map{{"api_base_url", "https://example.com/api"}, {"api_key", ""}},
       "https://example.com/api", ""},
      {"new address, masked key", Map{{"api_base_url", "https://other.example"}, {"api_key", "***"}},
       "https://other.example", ""},
      {"new address, no key", Map{{"api_base_url", "https://other.example"}}, "https://other.example", ""},
      {"new address, new key", Map{{"api_base_url", "https://other.example"}, {"api_key", "fresh"}},
       "https://other.example", "fresh"},
      {"other keys only", Map{{"enabled", true}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PrepareUpdate(current, c.patch);
    ASSERT_TRUE(got) << got.error().Text();
    auto url = got->find("api_base_url");
    auto key = got->find("api_key");
    // An absent member and an empty one are different results: absent leaves the setting out of
    // the patch, while "" clears it.
    if (c.want_url.IsNull()) {
      EXPECT_EQ(url, got->end());
    } else {
      ASSERT_NE(url, got->end());
      EXPECT_EQ(url->second, c.want_url);
    }
    if (c.want_key.IsNull()) {
      EXPECT_EQ(key, got->end());
    } else {
      ASSERT_NE(key, got->end());
      EXPECT_EQ(key->second, c.want_key);
    }
  }
  // The message of NormalizeBaseURL must come through PrepareUpdate unchanged.
  auto bad = PrepareUpdate(current, Map{{"api_base_url", "http://example.com"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), kLoopback);
}

TEST(NormalizeOpenAIBaseURL, Table) {
  // Used by the blank first row alone; the other rows bring their own text.
  const std::string fallback = "https://api.openai.com/v1";
  struct Case {
    const char* in;
    const char* want;  // the normal form, or the error text
  };
  const char* chars = "OpenAI base URLに使用できない文字またはquery/fragmentが含まれています";
  const char* form = "OpenAI base URLの形式が不正です";
  const char* scheme = "OpenAI base URLはHTTPS URLを指定してください";
  const char* loopback = "HTTPはlocalhost/loopbackのOpenAI互換APIでのみ使用できます";
  const char* port = "OpenAI base URLのポート番号が不正です";
  for (const auto& c : std::vector<Case>{{"  ", "https://api.openai.com/v1"},
                                         {"HTTPS://Proxy.example/v1///", "https://Proxy.example/v1"},
                                         {"http://127.0.0.1:8081/v1/", "http://127.0.0.1:8081/v1"},
                                         {"http://localhost:9000/v1", "http://localhost:9000/v1"},
                                         {"http://localhost.:9000/v1", loopback},
                                         {"http://[::1]:9000/v1", "http://[::1]:9000/v1"},
                                         {"http://10.0.0.5/v1", loopback},
                                         {"http://localhost.evil.example/v1", loopback},
                                         {"https://h/v1?x=1", chars},
                                         {"https://h/v 1", chars},
                                         {"https://user@h/v1", form},
                                         {"https:///v1", form},
                                         {"ftp://h/v1", scheme},
                                         {"https://h:0/v1", port},
                                         {"https://h:70000/v1", port}}) {
    auto r = NormalizeOpenAIBaseURL(c.in, fallback);
    // One comparison serves both outcomes, because none of the messages could be taken for a
    // normalized URL. EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace velmora::externalapi
