// The request and reply that every handler of the local HTTP server sees.
//
// These are our own small types so that handlers never touch the network library:
// the transport (session.cpp) parses a request into a Request, runs the handler on
// a worker thread and writes back whatever the handler put into its Reply. A Reply
// is buffered whole and sent after the handler returns, except a file body, which is
// streamed from disk.
//
// Threading: one Request and one Reply belong to one handler call; they are not
// shared between threads. WebSocketConn (websocket.h) is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/budget.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "web/websocket.h"

namespace velmora::web {

struct UpgradeHook;

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of the field, or the empty text.
  std::string Get(std::string_view name) const;
  // Whether the field is present at all (even with an empty value).
  bool Has(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // How many times the field is present.
  size_t Count(std::string_view name) const;
  // Replaces every value of the field with one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "GET", "/static/a.js", decoded path, query, header, body and the request context.
struct Request {
  std::string method;
  std::string target;     // the request target as sent ("/a%20b?x=1")
  std::string path;       // the decoded path ("/a b")
  std::string raw_path;   // the path as sent, still escaped
  std::string raw_query;  // the text after "?", still escaped
  std::string host;       // the "Host" header
  std::string remote_addr;
  int version = 11;       // 10 or 11
  Headers header;
  // The body as read. When the body was longer than the server's body limit (or
  // could not be read), `body` holds nothing useful and `body_error` says why.
  std::string body;
  std::optional<base::Error> body_error;
  // This request's share of the server's body budget (ServerOptions::body_budget):
  // the body and what its handler builds from it, held until the request is gone.
  // None when the server has no budget or the request no body.
  std::shared_ptr<base::MemoryLease> body_lease;
  // Cancelled when the handler returns, when the server shuts down or when the
  // base context of the server ends.
  base::Context ctx = base::Context::Background();
  // The pattern that matched ("GET /api/matches/{match_id}") and its wildcard values.
  std::string pattern;
  std::map<std::string, std::string, std::less<>> path_values;

  // The body, or the read error a reader of the body would get.
  base::Result<std::string_view> ReadBody() const;
  // The named wildcard value of the matched pattern (or one a handler stored).
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The first value of a query parameter, or the empty text.
  std::string QueryValue(std::string_view name) const;
  // Whether this is a WebSocket opening handshake (GET with Upgrade: websocket).
  bool IsWebSocketUpgrade() const;

  // Set by the transport; lets a handler take the connection over as a WebSocket.
  std::shared_ptr<UpgradeHook> upgrade;
};

// A body that is part of an open file: the bytes [offset, offset + length). The
// transport sends them straight from the file in bounded pieces, so a reply never
// holds the file in memory however large it is or however slowly it is read. Owns the
// descriptor, unless it is a shared one (then `shared` keeps it open).
// An open file that any number of replies send from at once, each at its own
// offset (the descriptor's own position is never used). Closed with the last holder.
struct SharedFile {
  int fd = -1;
  explicit SharedFile(int fd) : fd(fd) {}
  ~SharedFile();
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
};

struct FileBody {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  std::shared_ptr<const SharedFile> shared;
  FileBody(int fd, int64_t offset, int64_t length) : fd(fd), offset(offset), length(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
};

// What a handler answers. Headers set after WriteHeader (or the first Write) are
// ignored, as on the wire.
class Reply {
 public:
  Headers& Header() {
    if (header_sent_) {  // changes from now on reach no one, but are kept
      header_ = sent_header_;
      header_sent_ = false;
    }
    return header_;
  }
  const Headers& Header() const { return header_sent_ ? sent_header_ : header_; }
  // Sends the status line; later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body; sends 200 first when no status was sent.
  void Write(std::string_view data);
  // The same, but takes the bytes over instead of copying them when nothing has been
  // written yet (a whole file handed to the reply).
  void Write(std::string&& data);
  void Write(const char* data) { Write(std::string_view(data)); }
  // Sends 200 first when no status was sent, and makes the bytes [offset, offset +
  // length) of the open file fd the body instead of anything written; the reply owns
  // fd from now on. The transport streams the bytes after the handler returns.
  void WriteFile(int fd, int64_t offset, int64_t length);
  // The same from a shared open file, which the reply holds open until it is sent.
  void WriteFile(std::shared_ptr<const SharedFile> file, int64_t offset, int64_t length);
  // The file body, if any.
  const std::shared_ptr<FileBody>& File() const { return file_; }

  bool HeaderWritten() const { return wrote_header_; }
  int Status() const { return wrote_header_ ? status_ : 200; }
  const std::string& Body() const { return body_; }
  // Moves the body out (the transport, when it sends the reply).
  std::string TakeBody() { return std::move(body_); }
  // The header as it was when the status was sent (or the current one before).
  const Headers& SentHeader() const { return wrote_header_ ? sent_header_ : Header(); }

  // Moves this reply's write deadline to now plus d (beyond the server's general
  // write time limit).
  void SetWriteDeadline(std::chrono::steady_clock::duration d);
  std::optional<std::chrono::steady_clock::time_point> WriteDeadline() const { return write_deadline_; }

  // Takes the connection over as a WebSocket (the request must be an upgrade, unless
  // the options hand every request to the handshake). On success the reply is not
  // sent; the handler owns the returned connection.
  base::Result<std::shared_ptr<WebSocketConn>> AcceptWebSocket(const Request& req, const WebSocketOptions& opts = {});
  bool Hijacked() const { return hijacked_; }

  // The logger of the server that answers this request (internalError logs to it).
  const base::LoggerPtr& Logger() const { return logger_; }
  void SetLogger(base::LoggerPtr l) { logger_ = std::move(l); }

  // Forgets the status and body (kept: the headers set before any write). Used by
  // the recovery layer to replace a half-written reply.
  void ResetForError(const Headers& keep);

 private:
  Headers header_;
  Headers sent_header_;
  bool header_sent_ = false;  // the header moved to sent_header_ and is read from there
  int status_ = 200;
  bool wrote_header_ = false;
  bool hijacked_ = false;
  std::string body_;
  std::shared_ptr<FileBody> file_;
  std::optional<std::chrono::steady_clock::time_point> write_deadline_;
  base::LoggerPtr logger_;
};

using HandlerFunc = std::function<void(Request&, Reply&)>;

// Standard reason phrase ("Not Found"); empty for unknown codes.
std::string_view StatusText(int status);

// A plain text error reply: the text and a final line feed, "nosniff", no length
// set earlier.
void WriteError(Reply& reply, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(Reply& reply);

}  // namespace velmora::web
