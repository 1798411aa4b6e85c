// FakeCodex: writes the scripted stand-in of the Codex tool (testdata/fake_codex.py)
// with a scenario into a folder, for tests only. The stand-in records what it
// receives in its working folder (see the script).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/value.h"

namespace velmora::codexapp::testing {

// Writes the executable script "codex" into dir and returns its path. config is the
// scenario as JSON text (see the script for its members).
inline std::filesystem::path WriteFakeCodex(const std::filesystem::path& dir, const std::string& testdata_dir,
                                            const std::string& config = "{}") {
  std::ifstream in(std::filesystem::path(testdata_dir) / "fake_codex.py");
  std::stringstream body;
  body << in.rdbuf();
  std::filesystem::path script = dir / "codex";
  std::ofstream out(script);
  out << "#!/usr/bin/env python3\nimport json\nCONFIG = json.loads(" << base::JSONString(config, false) << ")\n"
      << body.str();
  out.close();
  ::chmod(script.c_str(), 0755);
  return script;
}

}  // namespace velmora::codexapp::testing
