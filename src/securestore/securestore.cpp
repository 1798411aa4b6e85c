/*
 * Loads and saves a JSON settings file whose named secrets are sealed on disk and plain in memory.
 * Both loaders lay the file over the defaults, run each secret through Unprotect, and call Save
 * when the file is missing or holds an unsealed secret. Load stops at the first problem, while
 * LoadRecovering moves a corrupt file aside, clears secrets that do not open and reports both.
 * Save seals a copy through Protect and replaces the file in one step.
 */
#include "securestore/securestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/convert.h"
#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "securestore/protector.h"

namespace velmora::securestore {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Map;
using base::Result;
using base::Value;

// Defaults pass through the JSON form like the file does, so every number of the
// loaded settings is a double whichever way it arrived.
Map JsonForm(const Map& m) {
  // Falls back to the unconverted map if the round trip fails.
  auto v = base::ParseJSON(base::WriteJSON(Value(m)), base::NumberMode::Double);
  if (v && v->IsMap()) return std::move(v->AsMap());
  return m;
}


// Reads the file; nullopt when it does not exist. A symlink whose target is gone
// counts as a missing file, as the operating system reports it so; the save that
// follows then puts a file of its own in the link's place.
Result<std::optional<std::string>> ReadIfExists(const fs::path& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    std::error_code ec;
    // Only a file that is really absent counts as missing. Other read errors must be reported,
    // because the loaders answer "missing" by saving defaults over the path.
    if (fs::status(path, ec).type() == fs::file_type::not_found) return std::optional<std::string>{};
    return base::Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

// Writes through a temporary file in the same folder, flushed before the rename, so a
// reader or a crash sees the old file or the new one, never a half-written one.
base::Status WriteProtectedFile(const fs::path& path, std::string_view data) {
  fs::path dir = path.parent_path();
  // A bare file name such as "settings.json" has an empty parent, which means the current folder.
  if (dir.empty()) dir = ".";
  if (auto st = base::EnsureDir(dir); !st) return st;
  uint64_t rnd = 0;
  std::string bytes = base::RandomBytes(sizeof rnd);
  std::memcpy(&rnd, bytes.data(), sizeof rnd);
  // Sharing the target's folder keeps both names on one file system, which rename requires. O_EXCL
  // below makes a name clash fail instead of reusing a file.
  fs::path tmp = dir / (".secure-settings-" + std::to_string(rnd) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open", tmp, errno));
  auto fail = [&](const char* op) {
    // Saved first, since close and unlink can change errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError(op, tmp, err));
  };
  // The umask can take bits away from the mode given to open; this sets it exactly.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    // One write may take only part of the data. With 10 bytes, a first write of 6 moves off to 6
    // and the next asks for the remaining 4.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  // The fail helper is not used from here on because it would close the descriptor a second time,
  // and that number may by then belong to another thread's file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("rename", tmp, err));
  }
  return {};
}

}  // namespace

// Text that already carries the prefix passes through unchanged, so a second call does not seal
// twice. Empty text stays empty and needs no key.
Result<std::string> Protect(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.starts_with(kProtectedPrefix)) return std::string(text);
  auto sealed = CurrentProtector()->Seal(text);
  if (!sealed) return base::Fail(base::Wrapf(sealed.error(), "Windows DPAPI failed"));
  return std::string(kProtectedPrefix) + base::Base64Std(*sealed);
}

Result<Unprotected> Unprotect(std::string_view stored) {
  if (stored.empty()) return Unprotected{};
  // Text without the prefix is returned as it is and flagged plain, which tells the loaders to
  // save the file again with the secret sealed.
  if (!stored.starts_with(kProtectedPrefix)) return Unprotected{std::string(stored), true};
  static const Error kCannotDecrypt("could not decrypt a saved settings secret");
  auto blob = base::DecodeBase64Std(stored.substr(kProtectedPrefix.size()));
  if (!blob) return base::Fail(kCannotDecrypt);
  // Strict padding: a text with stray bits after the last full byte is not ours.
  if (base::Base64Std(*blob) != stored.substr(kProtectedPrefix.size())) return base::Fail(kCannotDecrypt);
  auto plain = CurrentProtector()->Open(*blob);
  if (!plain) return base::Fail(kCannotDecrypt);
  return Unprotected{std::move(*plain), false};
}

// Merges objects key by key and replaces everything else whole, arrays and nulls included. Laying
// {a: {y: 3}} over {a: {x: 1, y: 2}} gives {a: {x: 1, y: 3}}. Keys found only in into survive,
// which is how defaults fill gaps in a file.
void MergeInto(Map& into, const Map& from) {
  for (const auto& [k, v] : from) {
    auto it = into.find(k);
    if (it != into.end() && it->second.IsMap() && v.IsMap()) {
      MergeInto(it->second.AsMap(), v.AsMap());
    } else {
      into.insert_or_assign(k, v);
    }
  }
}

Result<Map> Load(const fs::path& path, const Map& defaults, const std::vector<std::string>& secrets) {
  Map settings = JsonForm(defaults);
  auto data = ReadIfExists(path);
  if (!data) return base::Fail(data.error());
  bool missing = !data->has_value();
  if (!missing) {
    auto parsed = base::ParseJSON(**data, base::NumberMode::Double);
    if (!parsed) return base::Fail(parsed.error());
    if (parsed->IsMap()) {
      MergeInto(settings, parsed->AsMap());
    } else if (!parsed->IsNull()) {
      return base::Fail(base::Errorf("settings file {} does not hold a JSON object", path.string()));
    }
  }
  bool plain_found = false;
  // Runs after the merge, so secrets that come from the defaults are handled as well. Each name
  // ends up in settings as plain text.
  for (const auto& name : secrets) {
    auto u = Unprotect(base::textMember(settings, name));
    if (!u) return base::Fail(u.error());
    plain_found = plain_found || u->plain;
    settings.insert_or_assign(name, Value(std::move(u->text)));
  }
  if (missing || plain_found) {
    // Save works on its own copy, so the settings returned below stay plain. A failed save fails
    // the whole load.
    if (auto st = Save(path, settings, secrets); !st) return base::Fail(st.error());
  }
  return settings;
}

Result<Recovered> LoadRecovering(const fs::path& path, const Map& defaults,
                                 const std::vector<std::string>& secrets) {
  Recovered out;
  out.settings = JsonForm(defaults);
  auto data = ReadIfExists(path);
  if (!data) return base::Fail(data.error());
  bool missing = !data->has_value();
  if (!missing) {
    auto parsed = base::ParseJSON(**data, base::NumberMode::Double);
    // Unlike Load, this treats a lone null as corrupt too. If the file cannot be moved aside the
    // call fails, so the save below does not overwrite the only copy.
    if (!parsed || !parsed->IsMap()) {
      auto moved = base::MoveAside(path, "corrupt");
      if (!moved) return base::Fail(base::Wrapf(moved.error(), "move aside corrupt settings"));
      out.moved_to = *moved;
    } else {
      MergeInto(out.settings, parsed->AsMap());
    }
  }
  bool plain_found = false;
  for (const auto& name : secrets) {
    auto u = Unprotect(base::textMember(out.settings, name));
    if (!u) {
      // The cleared name is recorded so the caller can ask for that secret again; the other
      // secrets are still loaded.
      out.settings.insert_or_assign(name, Value(std::string()));
      out.cleared.push_back(name);
      continue;
    }
    plain_found = plain_found || u->plain;
    out.settings.insert_or_assign(name, Value(std::move(u->text)));
  }
  // Saving after a repair means the next load finds a good file and does not report the same
  // trouble again.
  if (missing || plain_found || !out.cleared.empty() || !out.moved_to.empty()) {
    if (auto st = Save(path, out.settings, secrets); !st) return base::Fail(st.error());
  }
  return out;
}

// Every secret is sealed before the file is touched, so a sealing failure leaves the old file as
// it was.
base::Status Save(const fs::path& path, const Map& settings, const std::vector<std::string>& secrets) {
  Map copy = settings;
  for (const auto& name : secrets) {
    auto p = Protect(base::textMember(copy, name));
    if (!p) return base::Fail(p.error());
    copy.insert_or_assign(name, Value(std::move(*p)));
  }
  std::string text = base::WriteJSON(Value(std::move(copy)), {.indent = true, .final_newline = true});
  return WriteProtectedFile(path, text);
}

void LogRecovered(const base::LoggerPtr& logger, const std::filesystem::path& path,
                  const std::vector<std::string>& cleared, const std::filesystem::path& moved_to) {
  // A null logger turns reporting off. The two warnings are independent, and the first lists field
  // names, not their values.
  if (!logger) return;
  if (!cleared.empty())
    logger->Warn("saved secrets could not be decrypted on this PC or Windows user and were cleared; enter them again",
                 {{"path", path.string()}, {"fields", cleared}});
  if (!moved_to.empty())
    logger->Warn("settings file was corrupt; defaults are used and the file was kept",
                 {{"path", path.string()}, {"moved_to", moved_to.string()}});
}

}  // namespace velmora::securestore
