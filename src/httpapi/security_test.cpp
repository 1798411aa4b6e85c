#include "httpapi/security.h"

#include <gtest/gtest.h>

namespace velmora::httpapi {
namespace {

TEST(LocalSecurity, OriginIsASchemeAHostAndAPortOnly) {
  LocalSecurity guard("token", 8080);
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      // What browsers send for the dashboard and the overlays.
      {"http://localhost:8080", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080", true},
      {"http://localhost", true},
      {"https://127.0.0.1", true},
      {"HTTP://LocalHost:8080", true},
      // One final "." of the host with its port is removed: a page opened at
      // "localhost." passes, a dot before the port stays and fails.
      {"http://localhost.", true},
      {"http://127.0.0.1.", true},
      {"http://localhost.:8080", false},
      {"http://127.0.0.1.:8080", false},
      {"http://localhost..", false},
      // A loopback name followed by more host.
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example:8080", false},
      {"http://127.0.0.1:8080.evil.example", false},
      // Anything after the host and port.
      {"http://127.0.0.1:8080/", false},
      {"http://127.0.0.1:8080/x", false},
      {"http://127.0.0.1:8080?x", false},
      {"http://127.0.0.1:8080#x", false},
      {"http://127.0.0.1 evil", false},
      {"http://127.0.0.1\\evil.example", false},
      // User information, before or after the loopback name.
      {"http://user@127.0.0.1:8080", false},
      {"http://127.0.0.1:8080@evil.example", false},
      {"http://evil.example#@127.0.0.1", false},
      // Malformed or foreign.
      {"http://", false},
      {"http://:8080", false},
      {"http://localhost:", false},
      {"http://localhost:80a", false},
      {"http://localhost:08080", false},
      {"http://[::1", false},
      {"http://[::1]8080", false},
      {"http://[::1%25lo]:8080", false},
      {"http:/localhost:8080", false},
      {"//localhost:8080", false},
      {"ws://localhost:8080", false},
      {"file:///tmp/x.html", false},
      {"null", false},
      {"http://evil.example", false},
      {"http://localhost:1", false},
      {"http://%6cocalhost:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(guard.OriginAllowed(c.origin), c.allowed) << c.origin;
}

TEST(LocalSecurity, HostTestTakesOneFinalDotAndSocketOriginsNameTheLoopbackExactly) {
  LocalSecurity guard("token", 8080);
  struct Case {
    std::string host;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"localhost", true},
                                         {" LocalHost:8080 ", true},
                                         {"127.0.0.1", true},
                                         {"::1", true},
                                         {"[::1]:8080", true},
                                         {"localhost.", true},
                                         {"LOCALHOST.", true},
                                         {"127.0.0.1.", true},
                                         {"localhost:8080.", true},
                                         {"localhost.:8080", false},
                                         {"127.0.0.1.:8080", false},
                                         {"localhost..", false},
                                         {".", false},
                                         {"", false},
                                         {"::1:8080", false},
                                         {"localhost:", false},
                                         {"localhost:08080", false},
                                         {"localhost:8081", false},
                                         {"127.0.0.2", false},
                                         {"localhost.evil.example", false}})
    EXPECT_EQ(guard.HostAllowed(c.host), c.allowed) << c.host;

  struct SocketCase {
    std::string origin, requestHost;
    bool allowed;
  };
  for (const auto& c : std::vector<SocketCase>{{"http://localhost:9", "127.0.0.1:8080", true},
                                               {"https://127.0.0.1", "127.0.0.1:8080", true},
                                               {"http://[::1]:3000", "127.0.0.1:8080", true},
                                               {"http://LOCALHOST:9", "127.0.0.1:8080", true},
                                               {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
                                               {"http://localhost.:9", "127.0.0.1:8080", false},
                                               {"http://localhost.", "127.0.0.1:8080", false},
                                               {"http://127.0.0.1.:9", "127.0.0.1:8080", false},
                                               {"http://[::1].:9", "127.0.0.1:8080", false},
                                               {"http://localhost.:8080", "localhost:8080", false}})
    EXPECT_EQ(guard.SocketOriginAllowed(c.origin, c.requestHost), c.allowed) << c.origin;
}

}  // namespace
}  // namespace velmora::httpapi
