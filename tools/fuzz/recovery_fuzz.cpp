// The recovery file "pending_match.json" as the next start finds it: a file that
// cannot be used is quarantined with an error, a usable one gives a snapshot that
// writes and reads back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "matchstate/recovery.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

fs::path Folder() {
  static const fs::path dir = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("velmora-recovery-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::path dir = Folder();
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  fs::path file = dir / "pending_match.json";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  matchstate::RecoveryStore store(file);
  auto loaded = store.Load();
  if (!loaded) {
    if (fs::exists(file)) std::abort();  // an unusable file must have been moved aside
    return 0;
  }
  if (!*loaded) std::abort();  // the file was there
  const matchstate::Snapshot& snap = **loaded;
  if (!store.Save(&snap)) std::abort();
  auto again = store.Load();
  if (!again || !*again || (*again)->MatchUUID != snap.MatchUUID) std::abort();
  return 0;
}
