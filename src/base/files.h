// File helpers: atomic replacement of settings and state files, folder creation,
// and the export writer that never replaces an existing file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

namespace fs = std::filesystem;

// Creates the folder and its missing parents with mode 0700 (existing ones are fine).
Status EnsureDir(const fs::path& dir);

// Replaces path atomically: writes a temporary file "<name>.<random>.tmp" in the same
// folder with the given mode, flushes it to disk, renames it over the target. The
// temporary file is removed on every failure.
Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode = 0600);

// Writes the value as two-space indented JSON with a final line feed through
// WriteFileAtomic (mode 0600), creating the folder (0700) when missing: the settings
// and state files of every package are saved this way.
class Value;
Status SaveJSONAtomic(const fs::path& path, const Value& value);

// Opens a file for the open(2) flags (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, …,
// created with mode 0600) without ever waiting, and only when it is a regular file: a
// FIFO, a device or a folder in its place (also behind a link) fails with
// ErrNotRegularFile, and so does a link itself when the flags hold O_NOFOLLOW. The
// descriptor (close-on-exec, blocking) is the caller's.
inline const ErrorKind ErrNotRegularFile{"not a regular file"};
Result<int> OpenRegularFile(const fs::path& path, int flags);

// Reads a regular file, at most limit bytes of it. The program's own files are read
// only as what they are: a link in the file's place is not followed and fails with
// ErrNotRegularFile like a FIFO, a device or a folder (OpenRegularFile with
// O_NOFOLLOW); links in the folders above it are followed.
Result<std::string> ReadFile(const fs::path& path, size_t limit = static_cast<size_t>(-1));

// Writes a new file that must not exist yet: a temporary file in the folder is written
// and flushed, then hard-linked under the target name (or copied into a newly created
// file where linking fails). Fails with ErrFileExists when the target exists. When the
// new file is in place but the temporary file could not be removed, the save still
// succeeds and, given leftover, its path is stored there for the caller to report.
inline const ErrorKind ErrFileExists{"file exists"};
Status WriteFileNew(const fs::path& path, std::string_view data, unsigned mode = 0600,
                    fs::path* leftover = nullptr);

// Moves a file aside to "<path>.<tag>-<local time YYYYMMDD-HHMMSS>", adding "-2",
// "-3", … when that name is taken. Returns the new path.
Result<fs::path> MoveAside(const fs::path& path, std::string_view tag);

// The text of errno as an Error ("open x: no such file or directory" style).
Error ErrnoError(std::string_view op, const fs::path& path, int err);

}  // namespace velmora::base
