// The update as the organiser runs it: the dashboard asks the running program to
// install a release, the program downloads and verifies it, exits, and only then
// starts the installer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "externalapi/fake_server_testing.h"
#include "tests/e2e/velmora_process.h"
#include "updater/signing_testing.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using externalapi::testing::FakeHttpServer;
using externalapi::testing::TestPKI;
using namespace std::chrono_literals;

TEST(UpdateInstall, VerifiedInstallerStartsAfterTheProgramHasExited) {
  TempDir dir;
  TestPKI pki(dir.path());
  updater::testing::SigningKey key;
  VelmoraProcess app(dir.path() / "run");
  const fs::path marker = dir.path() / "installed";
  std::string installer;  // made once the program's process id is known

  FakeHttpServer service(
      [&](const FakeHttpServer::Request& req) {
        FakeHttpServer::Reply out;
        if (req.target == "/api/client-updates/latest") {
          base::Map r = updater::testing::Release(key, installer);
          r["id"] = "r1";
          out.body = base::WriteJSON(base::Value(base::Map{{"success", true},
                                                           {"update_available", true},
                                                           {"current_version", "2.0.19"},
                                                           {"latest", r},
                                                           {"releases", base::List{base::Value(r)}}}));
        } else if (req.target == "/api/client-updates/r1/download") {
          out.body = installer;
        } else {
          out.status = 404;
        }
        return out;
      },
      pki.server_ctx());

  ASSERT_TRUE(app.Start({{"SSL_CERT_FILE", pki.ca_file().string()},
                         {"HOLLOWFALL_APP_VERSION", "2.0.19"},
                         {"HOLLOWFALL_UPDATE_SERVICE_URL", service.URL()},
                         {"HOLLOWFALL_UPDATE_SIGNING_KEY", key.PublicBase64()}}));
  ASSERT_TRUE(app.WaitHealthy()) << app.Output();
  // The installer waits for the program to be gone, then leaves its folder and
  // arguments in the marker.
  installer = "#!/bin/sh\nwhile kill -0 " + std::to_string(app.pid()) +
              " 2>/dev/null; do sleep 0.05; done\necho \"$(pwd) $#\" > '" + marker.string() + "'\n";

  std::string token = PageToken(app.httpPort());
  ASSERT_EQ(token.size(), 43u);
  auto r = Post(app.httpPort(), token, "/api/app/update-install");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("更新版を検証しました。"), std::string::npos) << r->body;
  EXPECT_FALSE(fs::exists(marker));

  auto status = app.Wait(60s);
  ASSERT_TRUE(status.has_value()) << "no exit after the update was queued\n" << app.Output();
  EXPECT_EQ(*status, 0) << app.Output();
  ASSERT_TRUE(Eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 30s)) << app.Output();
  const fs::path updates = app.paths().data / "updates";
  EXPECT_EQ(ReadFileOrEmpty(marker), updates.string() + " 0\n");
  EXPECT_TRUE(fs::exists(updates / "2.1.0_VelmoraSetup.exe"));
}

}  // namespace
}  // namespace velmora::testing
