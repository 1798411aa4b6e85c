// Static file serving for "/static/" (the embedded files) and "/maps/" (a folder on
// disk): content type from the extension, single byte ranges, folder listings, and
// nothing outside the root reachable, neither by ".." (plain or escaped), a NUL, nor
// through a symbolic link that leads out of the folder. Only regular files are served
// from disk, streamed by the transport rather than read into memory.
//
// Immutable after construction; ServeHTTP may run on many threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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

 private:
  std::string prefix_;
  std::filesystem::path root_;
  bool embedded_ = false;
};

// The content type for a file name by its extension ("" when unknown).
std::string ContentTypeByExtension(std::string_view name);

}  // namespace velmora::web
