/*
 * Exercises version order, release identity, signature and digest checks, file names and origins,
 * downloads over a local HTTPS server, and the clean-up of the downloads folder. A key pair made
 * for each fixture signs the release records, and environment overrides make the updater accept
 * that key and run as version 2.0.19. The download tests start a fake service, point the service
 * address at it, then compare its request log and the folder's contents with what should have
 * happened. Settings are read from the environment at every call, so an override made in the
 * middle of a test applies from the next call on.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "externalapi/fake_server_testing.h"
#include "updater/signing_testing.h"
#include "tests/support/testsupport.h"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;
using externalapi::testing::FakeHttpServer;
using externalapi::testing::TestPKI;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using updater::testing::Digest;
using updater::testing::Release;
using updater::testing::SigningKey;

// Success gives an empty string, so a single EXPECT_EQ checks both the outcome and the exact
// message.
std::string ErrText(const base::Status& st) { return st ? std::string() : st.error().Text(); }
template <typename T>
std::string ErrText(const base::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

class UpdaterTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay above signingKey, whose initializer asks it for the public half: members are built
  // in declaration order.
  SigningKey key;
  // Pins the running version, so 2.0.20 is newer and 2.0.18 older whatever version the build
  // carries.
  ScopedEnv version{"HOLLOWFALL_APP_VERSION", "2.0.19"};
  ScopedEnv signingKey{"HOLLOWFALL_UPDATE_SIGNING_KEY", key.PublicBase64()};
  ScopedEnv serviceURL{"HOLLOWFALL_UPDATE_SERVICE_URL", std::nullopt};
};

TEST_F(UpdaterTest, VersionsAndIdentity) {
  for (const char* v : {"2.0", "2.0.19", "1.2.3.4"}) EXPECT_TRUE(validVersion(v)) << v;
  for (const char* v : {"v2.0", "2", "2.0.0.0.1", "2..0", "2.0.", "", " 2.0"}) EXPECT_FALSE(validVersion(v)) << v;
  EXPECT_EQ(compareVersions("2.0", "2.0.0"), 0);
  EXPECT_EQ(compareVersions("2.0.19.1", "2.0.19"), 1);
  // The parts compare as numbers, 9 < 19; as text "9" would sort after "19".
  EXPECT_EQ(compareVersions("2.0.9", "2.0.19"), -1);
  // Only four numbers count, so the fifth, 7, changes nothing and the fourth, 0, equals the
  // missing one.
  EXPECT_EQ(compareVersions("2.0.19.0.7", "2.0.19"), 0);

  const std::string older = "現在と同じ、または古いバージョンへの更新は安全のため拒否しました。";
  for (const char* v : {"2.0.20", "2.1", "2.0.19.1"}) EXPECT_EQ(ErrText(RequireNewer(Release(key, "x", v))), "") << v;
  for (const char* v : {"2.0.19", "2.0.19.0", "2.0"}) EXPECT_EQ(ErrText(RequireNewer(Release(key, "x", v))), older) << v;

  base::Map r = Release(key, "x");
  r["channel"] = "  Stable ";
  EXPECT_EQ(ErrText(RequireNewer(r)), "");
  r["app_id"] = "velmora";
  auto refused = RequireNewer(r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrSignature));
  EXPECT_EQ(refused.error().Text(), "更新情報のアプリIDが一致しません。");
  r = Release(key, "x");
  r["channel"] = "beta";
  EXPECT_EQ(ErrText(RequireNewer(r)), "更新情報の配布チャネルが一致しません。");
  r = Release(key, "x");
  r["version"] = int64_t{3};  // not a text: counts as empty
  EXPECT_EQ(ErrText(RequireNewer(r)), "更新情報のバージョン形式が不正です。");

  // Hides the fixture's 2.0.19 for the rest of the test. The release itself is valid, so the error
  // can only come from the running version.
  ScopedEnv odd("HOLLOWFALL_APP_VERSION", "dev");
  EXPECT_EQ(ErrText(RequireNewer(Release(key, "x"))), "現在のアプリバージョン形式が不正です。");
}

TEST_F(UpdaterTest, SignedTextAndSignatureChecks) {
  base::Map r = Release(key, "installer");
  std::string digest = Digest("installer");
  // The digest goes in padded and in upper case, and must appear in the signed text trimmed and in
  // lower case.
  EXPECT_EQ(*signatureMessage(" " + base::ToUpper(digest) + " ", r),
            "Velmora update signature v2\napp_id:Velmora\nchannel:stable\nversion:2.1.0\nsha256:" + digest);
  EXPECT_EQ(ErrText(VerifyDigest(digest, r)), "");
  EXPECT_EQ(ErrText(VerifyDigest(digest.substr(1), r)), "更新ファイルのSHA256が不正です。");
  // A well-formed digest, but not the signed one: the rebuilt text differs in its last line, so
  // the signature no longer fits.
  EXPECT_EQ(ErrText(VerifyDigest(Digest("other"), r)),
            "更新ファイルのデジタル署名を確認できません。安全のため自動実行を中止しました。");

  SigningKey stranger;
  base::Map forged = r;
  forged["signature_ed25519"] = stranger.Sign(*signatureMessage(digest, r));
  EXPECT_EQ(ErrText(VerifyDigest(digest, forged)),
            "更新ファイルのデジタル署名を確認できません。安全のため自動実行を中止しました。");
  forged["signature_ed25519"] = "";
  EXPECT_EQ(ErrText(VerifyDigest(digest, forged)),
            "更新情報にデジタル署名がありません。安全のため自動実行を中止しました。公式配布元から手動で更新してください。");
  forged["signature_ed25519"] = "not base64!";
  EXPECT_EQ(ErrText(VerifyDigest(digest, forged)), "更新ファイルのデジタル署名の形式が不正です。");
  // 63 bytes encode to 84 valid Base64 characters, so the form passes and only the length check
  // can refuse them.
  forged["signature_ed25519"] = base::Base64Std(std::string(63, 'a'));
  EXPECT_EQ(ErrText(VerifyDigest(digest, forged)), "更新ファイルのデジタル署名の長さが不正です。");

  // Strict Base64: unused bits of the last character must be zero.
  EXPECT_EQ(ErrText(decodeExact("QQ==", 1, "x")), "");
  // R stands for 17, binary 010001. A single byte needs only the top two bits of the second
  // character, and the four left over, 0001, are not zero. Q is 16, binary 010000, so "QQ=="
  // passes.
  EXPECT_EQ(ErrText(decodeExact("QR==", 1, "x")), "xの形式が不正です。");

  {
    ScopedEnv none("HOLLOWFALL_UPDATE_SIGNING_KEY", std::nullopt);
    EXPECT_EQ(ErrText(VerifyDigest(digest, r)), "更新署名公開鍵の長さが不正です。");
  }
}

TEST_F(UpdaterTest, VerifyFile) {
  base::Map r = Release(key, "installer");
  velmora::testing::WriteFileOrDie(dir / "setup.exe", "installer");
  auto ok = VerifyFile(dir / "setup.exe", r);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, Digest("installer"));
  // The record still carries the digest of "installer", so the extra byte fails the hash
  // comparison before the signature is looked at.
  velmora::testing::WriteFileOrDie(dir / "setup.exe", "installer!");
  EXPECT_EQ(ErrText(VerifyFile(dir / "setup.exe", r)), "更新ファイルのハッシュ検証に失敗しました。");
  auto missing = VerifyFile(dir / "missing.exe", r);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrSignature));
  // Only the start is compared, because the rest holds the temporary path and the system's error
  // text.
  EXPECT_TRUE(missing.error().Text().starts_with("更新ファイルを検証できません: open ")) << missing.error().Text();
}

TEST(UpdaterNames, SafeFilenameAndSameOrigin) {
  // The rows expect everything up to the last "/" to go, while a backslash is no separator: in
  // "C:\temp\evil.exe" the run ":\" turns into one "_". A name with nothing usable left gives the
  // fallback, and a name without ".exe" gets it appended.
  struct {
    const char* name;
    const char* want;
  } names[] = {
      {"VelmoraSetup.exe", "VelmoraSetup.exe"},
      {"  ../../dir\\sub/Velmora Setup (x64)ü*.EXE ", "Velmora Setup (x64).EXE"},
      {"C:\\temp\\evil.exe", "C_temp_evil.exe"},
      {"setup.msi", "setup.msi.exe"},
      {"..", "VelmoraUpdate.exe"},
      {"", "VelmoraUpdate.exe"},
      {"日本語", "VelmoraUpdate.exe"},
  };
  for (const auto& c : names) EXPECT_EQ(safeFilename(c.name, "VelmoraUpdate.exe"), c.want) << c.name;

  EXPECT_TRUE(sameOrigin("https://Updates.Example/a", "HTTPS://updates.example:443"));
  EXPECT_TRUE(sameOrigin("http://h/x", "http://h:80"));
  EXPECT_FALSE(sameOrigin("https://h:8443/x", "https://h"));
  EXPECT_FALSE(sameOrigin("http://h/x", "https://h"));
  EXPECT_FALSE(sameOrigin("https://other/x", "https://h"));
}

// The fake update service over HTTPS with a test authority trusted via SSL_CERT_FILE.
class DownloadTest : public UpdaterTest {
 protected:
  // pki is declared before caEnv, so the authority's file path is available when the variable is
  // set.
  DownloadTest() : pki(dir.path()), caEnv("SSL_CERT_FILE", pki.ca_file().string()) {}

  // Serves installer at "/api/client-updates/rel%207/download" with reply shaped by
  // shape (status, headers and body as the test wants).
  void Serve(std::function<void(FakeHttpServer::Reply&)> shape = nullptr) {
    // Each call starts a new server, so its request log begins empty; the service address is set
    // afterwards because it comes from that server.
    server = std::make_unique<FakeHttpServer>(
        [this, shape](const FakeHttpServer::Request& req) {
          FakeHttpServer::Reply out;
          // The record's id "rel 7" has to arrive percent-encoded, its space as %20. Any other
          // path gets a 404, which makes the download fail.
          if (req.target != "/api/client-updates/rel%207/download") {
            out.status = 404;
            return out;
          }
          out.body = installer;
          if (shape) shape(out);
          return out;
        },
        pki.server_ctx());
    service.emplace("HOLLOWFALL_UPDATE_SERVICE_URL", server->URL());
  }

  base::Result<base::Map> Fetch(const base::Map& release) {
    return Download(base::Context::Background(), release, folder(), {{"X-Client", "velmora-test"}});
  }
  fs::path folder() const { return dir / "updates"; }
  // The names in the downloads folder.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code a missing folder gives an empty range instead of throwing, so "no folder"
    // and "empty folder" both read as no files.
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // 200,000 + 3 = 200,003 bytes. The "other content" case below sends a body of the same size, so
  // that only the hash can tell them apart.
  std::string installer = std::string(200000, 'i') + "end";
  TestPKI pki;
  ScopedEnv caEnv;
  // Declared after pki, so it is destroyed first, while pki still exists.
  std::unique_ptr<FakeHttpServer> server;
  std::optional<ScopedEnv> service;
};

TEST_F(DownloadTest, DownloadsVerifiesAndReusesTheInstaller) {
  Serve();
  base::Map r = Release(key, installer);
  auto got = Fetch(r);
  ASSERT_TRUE(got) << got.error().Text();
  fs::path want = folder() / "2.1.0_VelmoraSetup.exe";
  EXPECT_EQ((*got)["path"].AsText(), want.string());
  EXPECT_EQ((*got)["sha256"].AsText(), Digest(installer));
  EXPECT_EQ((*got)["size"], base::Value(int64_t(installer.size())));
  EXPECT_EQ(velmora::testing::ReadFileOrEmpty(want), installer);
  struct stat st{};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].Header("accept"), "application/octet-stream");
  EXPECT_EQ(seen[0].Header("x-client"), "velmora-test");

  // A verified file is used again without a request.
  auto again = Fetch(r);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(Files(), std::vector<std::string>{"2.1.0_VelmoraSetup.exe"});

  // A file that no longer verifies is fetched anew and replaced.
  velmora::testing::WriteFileOrDie(want, "tampered");
  ASSERT_TRUE(Fetch(r));
  EXPECT_EQ(server->Requests().size(), 2u);
  EXPECT_EQ(velmora::testing::ReadFileOrEmpty(want), installer);

  // download_url of the same origin works when there is no id.
  base::Map byURL = r;
  // The signed text holds only app id, channel, version and digest, so id, download_url and
  // file_name can change here without signing the record again. A blank id counts as none.
  byURL["id"] = "  ";
  byURL["download_url"] = server->URL() + "/api/client-updates/rel%207/download";
  // The directory part is dropped, leaving "2.1.0_Setup.exe". No file of that name exists yet, so
  // this is a real download and not a reuse.
  byURL["file_name"] = "../other/Setup.exe";
  auto viaURL = Fetch(byURL);
  ASSERT_TRUE(viaURL) << viaURL.error().Text();
  EXPECT_EQ((*viaURL)["path"].AsText(), (folder() / "2.1.0_Setup.exe").string());
}

TEST_F(DownloadTest, RefusesBadRecordsBeforeAnyRequest) {
  Serve();
  base::Map good = Release(key, installer);
  struct Case {
    const char* what;
    std::function<void(base::Map&)> change;
    std::string message;
  };
  const std::string url = server->URL() + "/api/client-updates/rel%207/download";
  // Removes the id as well, since download_url is used only when there is none.
  auto byURL = [](std::string u) {
    return [u](base::Map& r) {
      r.erase("id");
      r["download_url"] = u;
    };
  };
  const std::string foreign = "更新ファイルのURLが更新サービスの配布元と一致しません。";
  // The expected messages also fix the order of the checks. Changing the version to 2.0.18 breaks
  // the signature too, yet the version error must be the one reported. The plain http address has
  // the right host and port and differs from the service in its scheme alone.
  std::vector<Case> cases = {
      {"no signature", [](base::Map& r) { r.erase("signature_ed25519"); },
       "更新情報にデジタル署名がありません。安全のため自動実行を中止しました。公式配布元から手動で更新してください。"},
      {"older version", [](base::Map& r) { r["version"] = "2.0.18"; },
       "現在と同じ、または古いバージョンへの更新は安全のため拒否しました。"},
      {"bad digest", [](base::Map& r) { r["sha256"] = "abc"; }, "更新ファイルのSHA256が不正または未設定です。"},
      {"query", byURL(url + "?x=1"), "更新ファイルのURLが不正です。"},
      {"fragment", byURL(url + "#f"), "更新ファイルのURLが不正です。"},
      {"user info", byURL("https://user:pw@127.0.0.1:" + std::to_string(server->port()) + "/x"),
       "更新ファイルのURLが不正です。"},
      {"no address", byURL(""), "更新ファイルのURLが不正です。"},
      {"plain http", byURL("http://127.0.0.1:" + std::to_string(server->port()) + "/x"), foreign},
      {"other host", byURL(server->NamedURL() + "/x"), foreign},
  };
  for (const auto& c : cases) {
    base::Map r = good;
    c.change(r);
    EXPECT_EQ(ErrText(Fetch(r)), c.message) << c.what;
  }
  // One check after the loop covers all the cases, since none of them may send a request.
  EXPECT_TRUE(server->Requests().empty());
  EXPECT_TRUE(Files().empty());

  // Without a configured update service nothing can match its origin.
  service.emplace("HOLLOWFALL_UPDATE_SERVICE_URL", "");
  base::Map r = good;
  byURL(url)(r);
  EXPECT_EQ(ErrText(Fetch(r)), foreign);
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(DownloadTest, RefusesBadRepliesAndLeavesNoTemporaryFile) {
  // The record is valid and correctly signed in every case, so each refusal comes from the reply
  // alone.
  base::Map r = Release(key, installer);
  struct Case {
    const char* what;
    std::function<void(FakeHttpServer::Reply&)> shape;
    std::string message;
  };
  std::vector<Case> cases = {
      {"not found", [](auto& out) { out.status = 404; }, "更新ファイルのダウンロードに失敗しました: HTTP 404"},
      {"redirect",
       [](auto& out) {
         out.status = 302;
         out.headers = {{"Location", "https://elsewhere.example/x"}};
       },
       "更新ファイルのダウンロードに失敗しました: HTTP 302"},
      {"compressed", [](auto& out) { out.headers = {{"Content-Encoding", "gzip"}}; },
       "圧縮された更新ファイル応答は許可されていません。"},
      {"chunked",
       [](auto& out) {
         // The body is framed by hand: a chunk of 5 bytes, "hello", then the closing chunk of 0.
         // Such a reply has no Content-Length, and the updater insists on one.
         out.headers = {{"Transfer-Encoding", "chunked"}};
         out.body = "5\r\nhello\r\n0\r\n\r\n";
       },
       "更新ファイルのContent-Lengthが不正または許容範囲外です。"},
      {"too large",
       [](auto& out) {
         // 512 × 1,048,576 + 1 = 536,870,913, one byte over the limit. The header alone must
         // decide, as no body of that size is sent.
         out.headers = {{"Content-Length", std::to_string(kMaxInstallerBytes + 1)}};
       },
       "更新ファイルのContent-Lengthが不正または許容範囲外です。"},
      {"one byte longer",
       [this](auto& out) {
         // Announces 200,003 bytes but sends 200,004.
         out.headers = {{"Content-Length", std::to_string(installer.size())}};
         out.body = installer + "x";
       },
       "更新ファイルの受信サイズがContent-Lengthと一致しません。"},
      {"other content", [](auto& out) { out.body = std::string(200003, 'j'); },
       "更新ファイルのハッシュ検証に失敗しました。"},
  };
  for (const auto& c : cases) {
    // A new server for each case lets the count of exactly 1 below show that a failed download is
    // not tried again.
    Serve(c.shape);
    EXPECT_EQ(ErrText(Fetch(r)), c.message) << c.what;
    EXPECT_TRUE(Files().empty()) << c.what;
    EXPECT_EQ(server->Requests().size(), 1u) << c.what;
  }

  // A target that is not a regular file is never replaced.
  Serve();
  fs::create_directories(folder() / "2.1.0_VelmoraSetup.exe");
  EXPECT_EQ(ErrText(Fetch(r)), "更新ファイルの保存先が通常のファイルではありません。");
}

TEST_F(DownloadTest, CancelledDownloadLeavesNoTemporaryFile) {
  Serve([](auto& out) { out.hang = true; });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Waits until the request has arrived, so the cancel hits a download in progress and not one
  // that has yet to start. The init-capture gives the thread its own copy of the structured
  // binding.
  std::thread canceller([&, cancel = cancel] {
    velmora::testing::Eventually([&] { return !server->Requests().empty(); });
    cancel.Cancel();
  });
  auto got = Download(ctx, Release(key, installer), folder(), {});
  // Joined before the assertions: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().Text();
  EXPECT_TRUE(Files().empty());
}

TEST_F(DownloadTest, CheckForUpdateAsksTheService) {
  EXPECT_EQ(ErrText(ServiceClient::CheckForUpdate(base::Context::Background())),
            "更新サービスのアドレスが設定されていません。");
  server = std::make_unique<FakeHttpServer>(
      [](const FakeHttpServer::Request& req) {
        FakeHttpServer::Reply out;
        // A request to any other path gets "[]", which CheckForUpdate refuses because it is not an
        // object, so a wrong path fails the test.
        out.body = req.target == "/api/client-updates/latest"
                       ? R"({"success":true,"update_available":false,"current_version":"2.0.19","n":1.50})"
                       : "[]";
        return out;
      },
      pki.server_ctx());
  // The extra slash must be dropped by the settings. Otherwise the target would be
  // "//api/client-updates/latest" and the reply "[]".
  service.emplace("HOLLOWFALL_UPDATE_SERVICE_URL", server->URL() + "/");
  auto got = ServiceClient::CheckForUpdate(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  // 1.50 must keep its last zero; read into a double it would be written back as 1.5.
  EXPECT_EQ(base::WriteJSON(base::Value(*got)),
            R"({"current_version":"2.0.19","n":1.50,"success":true,"update_available":false})");
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(seen[0].Header("accept"), "application/json");
  EXPECT_EQ(velmora::testing::J(seen[0].body), velmora::testing::J(R"({"app_name":"Velmora","current_version":"2.0.19"})"));
}

TEST_F(UpdaterTest, CleanDownloadsKeepsNewerInstallersAndFreshDownloads) {
  fs::path folder = dir / "updates";
  EXPECT_EQ(*CleanDownloads(folder), 0);  // no folder yet
  fs::create_directories(folder);
  auto make = [&](const std::string& name, std::chrono::hours age) {
    velmora::testing::WriteFileOrDie(folder / name, "x");
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - age);
  };
  make("2.0.18_VelmoraSetup.exe", std::chrono::hours(0));
  make("2.0.19_VelmoraSetup.exe", std::chrono::hours(0));
  make("2.0.20_VelmoraSetup.exe", std::chrono::hours(100));
  make(".update-old.download", std::chrono::hours(48));
  make(".update-new.download", std::chrono::hours(1));
  make("2.0.1_notes.txt", std::chrono::hours(100));
  fs::create_directories(folder / "1.0_dir.exe");
  // Gone are 2.0.18, 2.0.19 (equal to the running version) and the unfinished download of 48
  // hours. The 2.0.20 installer stays despite its 100 hours, as age counts only for unfinished
  // downloads. The text file and the directory stay although their versions are old.
  EXPECT_EQ(*CleanDownloads(folder), 3);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".update-new.download", "1.0_dir.exe", "2.0.1_notes.txt",
                                            "2.0.20_VelmoraSetup.exe"}));

  ScopedEnv odd("HOLLOWFALL_APP_VERSION", "dev");
  // The same name was removed above under version 2.0.19. With a running version that cannot be
  // compared, nothing may be deleted.
  make("2.0.18_VelmoraSetup.exe", std::chrono::hours(0));
  EXPECT_EQ(*CleanDownloads(folder), 0);
}

}  // namespace
}  // namespace velmora::updater
