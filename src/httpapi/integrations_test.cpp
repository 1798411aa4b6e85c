// The outside integrations' route table and their failure replies.
#include "httpapi/integrations.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "httpapi/helpers.h"
#include "integrations/manager.h"
#include "tests/support/testsupport.h"
#include "web/router.h"

namespace velmora::httpapi {
namespace {

using base::Map;
using base::Value;
using integrations::IntegrationManager;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// Every test keeps its sealing key in a folder of its own.
class IntegrationTest : public ::testing::Test {
 protected:
  // Must stay declared before state_env_: members are built in declaration order, and the
  // variable's value is read from this folder's path. Destruction runs the other way round, so the
  // environment guard goes before the folder it points to.
  TempDir state_;
  ScopedEnv state_env_{"XDG_STATE_HOME", state_.path().string()};
  TempDir config_;
};

// Checks how an upstream status becomes the local reply, comparing whole bodies as text, so the
// key order and the final newline count too.
TEST(ExternalError, Replies) {
  struct Case {
    int status;
    int want_code;
    const char* want_body;
  };
  // Status 0 stands for a request that failed on configuration: 400, config_error and no
  // upstream_status. A 404 is passed through as 404, while 200, 302 and 503 all become 502 with
  // the upstream number kept in the body.
  const Case cases[] = {
      {0, 400, R"({"config_error":true,"error":"e","success":false})"},
      {404, 404, R"({"error":"e","success":false,"upstream_status":404})"},
      {200, 502, R"({"error":"e","success":false,"upstream_status":200})"},
      {302, 502, R"({"error":"e","success":false,"upstream_status":302})"},
      {503, 502, R"({"error":"e","success":false,"upstream_status":503})"},
  };
  for (const auto& c : cases) {
    // Names the failing status in the output, since the cases share the same two expectations.
    SCOPED_TRACE(c.status);
    Reply reply;
    externalError(reply, c.status, base::Error("e"));
    EXPECT_EQ(reply.Status(), c.want_code);
    EXPECT_EQ(reply.Body(), std::string(c.want_body) + "\n");
  }
}

TEST_F(IntegrationTest, RouteTableInItsOrder) {
  integrations::IntegrationManager m(config_.path(), nullptr);
  // Plants a value that the status reply must show later, which proves that the reply comes from
  // this manager.
  m.updatePublicStatus(Map{{"last_via", "custom"}});
  web::Router mux;
  // The delegates stay at their empty default, so the pattern list below also shows that missing
  // features still get their routes.
  IntegrationRoutes routes(&m);
  ASSERT_TRUE(routes.Register(mux));
  const std::vector<std::string> want = {
      "GET /api/custom-management/settings",
      "PUT /api/custom-management/settings",
      "POST /api/custom-management/settings",
      "GET /api/custom-management/customs",
      "POST /api/custom-management/customs",
      "POST /api/custom-management/customs/{custom_name}/start",
      "POST /api/custom-management/customs/{custom_name}/stop",
      "POST /api/custom-management/customs/{custom_name}/complete",
      "POST /api/custom-management/customs/{custom_name}/schedule",
      "GET /api/custom-management/public-results/status",
      "POST /api/custom-management/public-results/publish",
      "GET /api/audio-trigger/settings",
      "PUT /api/audio-trigger/settings",
      "POST /api/audio-trigger/settings/reload",
      "GET /api/audio-trigger/counter",
      "POST /api/audio-trigger/counter/reset",
      "GET /api/audio-trigger/files",
      "GET /api/audio-trigger/templates",
      "GET /api/audio-trigger/tts-options",
      "GET /api/audio-trigger/tts-prepared",
      "POST /api/audio-trigger/test-play",
      "POST /api/audio-trigger/stop",
      "GET /api/audio-trigger/scheduled-plays",
      "PUT /api/audio-trigger/scheduled-plays",
      "GET /api/discord/settings",
      "POST /api/discord/settings",
      "PUT /api/discord/settings",
      "POST /api/discord/channels",
      "POST /api/discord/send",
      "GET /api/match-report/settings",
      "PUT /api/match-report/settings",
      "GET /api/match-report/history",
      "POST /api/match-report/test/{match_id}",
      "POST /api/match-report/preview/{match_id}",
      "POST /api/match-report/tournament/{tournament_id}",
      "POST /api/match-report/tournament/{tournament_id}/preview",
      "GET /api/auto-camera",
      "PUT /api/auto-camera",
  };
  // Vector equality covers count, order and spelling, so an added, dropped or moved route fails
  // here.
  EXPECT_EQ(mux.Patterns(), want);

  // Drives the router directly with a hand-made request, without sockets or a server, and returns
  // the status and body.
  auto serve = [&](std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    // The three path fields get the same text, which fits only paths without a query or escaped
    // characters.
    req.path = req.raw_path = req.target = std::move(path);
    Reply reply;
    mux.ServeHTTP(req, reply);
    return std::pair{reply.Status(), reply.Body()};
  };
  auto [status, body] = serve("GET", "/api/custom-management/public-results/status");
  EXPECT_EQ(status, 200);
  auto v = base::ParseJSON(body, base::NumberMode::Double);
  // Stops the test on a body that is not an object, because the lookups below need one; the body
  // is printed to help.
  ASSERT_TRUE(v && v->IsMap()) << body;
  EXPECT_EQ(v->AsMap().at("success"), Value(true));
  EXPECT_EQ(v->AsMap().at("status").AsMap().at("last_via"), Value("custom"));
  auto [later, text] = serve("PUT", "/api/discord/settings");
  EXPECT_EQ(later, 501);
  EXPECT_NE(text.find(std::string(kNotAvailableYet)), std::string::npos);
}

}  // namespace
}  // namespace velmora::httpapi
