// Static file serving for "/static/" (the embedded files) and "/maps/" (a folder on
// disk): content type from the extension, single byte ranges, folder listings, and
// nothing outside the root reachable, neither by ".." (plain or escaped), a NUL, nor
// through a symbolic link that leads out of the folder. Only regular files are served
// from disk, streamed by the transport rather than read into memory.
//
// A file on disk, once opened, stays open for the next requests of its path, which
// then only look that the path still leads to the very same unchanged file (same
// device, inode, size and change times) before it is sent again; anything else is
// opened and checked afresh. Only files last changed a second ago or more are kept,
// and at most kOpenFiles of them.
//
// ServeHTTP may run on many threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "web/http.h"

namespace velmora::web {

class FileServer {
 public:
  // Serves the embedded files under prefix ("static/").
  static std::shared_ptr<FileServer> Embedded(std::string prefix);
  // Serves the folder on disk (it must exist; the caller checks once).
  static std::shared_ptr<FileServer> Folder(std::filesystem::path root);

  // Serves the request whose path begins with strip ("/static/").
  void ServeHTTP(std::string_view strip, const Request& req, Reply& reply) const;

  static constexpr size_t kOpenFiles = 256;

  struct OpenFile;

 private:
  // The open file of the clean path when the path still leads to it unchanged.
  std::shared_ptr<const OpenFile> Reuse(const std::string& clean) const;
  void Keep(const std::string& clean, std::shared_ptr<const OpenFile> file) const;

  std::string prefix_;
  std::filesystem::path root_;
  bool embedded_ = false;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<const OpenFile>> open_;
};

// The content type for a file name by its extension ("" when unknown).
std::string ContentTypeByExtension(std::string_view name);

}  // namespace velmora::web
