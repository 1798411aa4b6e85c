/*
 * Implements header fields, request lookups and a reply that is gathered in members. WriteHeader
 * fixes the status and fields once; Write and WriteFile call it with 200 when nobody has, then add
 * text or a file range as the body. ResetForError drops what was gathered so that another answer
 * can be built. AcceptWebSocket leaves this path: it checks the upgrade, marks the reply hijacked
 * and hands over to the request's accept callback.
 */
#include "web/http.h"

#include <strings.h>
#include <unistd.h>

#include "base/random.h"
#include "base/strings.h"
#include "web/upgrade.h"
#include "web/urlcodec.h"

namespace velmora::web {

using base::Error;
using base::Result;

namespace {
bool SameName(std::string_view a, std::string_view b) {
  // Without the length test "Content" would match "Content-Type", as strncasecmp compares only
  // a.size() bytes.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (SameName(k, name)) return v;
  return {};
}
bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (SameName(k, name)) return true;
  return false;
}
size_t Headers::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : fields_)
    if (SameName(k, name)) ++n;
  return n;
}
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (SameName(k, name)) out.push_back(v);
  return out;
}
// Drops every field of that name before appending the new one. Del runs before the copies are
// made, so name and value must not view into a field being replaced.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}
void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

// A recorded body_error wins over whatever body holds. The view points into body, so it lasts only
// while body is unchanged.
base::Result<std::string_view> Request::ReadBody() const {
  if (body_error) return base::Fail(*body_error);
  return std::string_view(body);
}
std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}
void Request::SetPathValue(std::string_view name, std::string value) {
  path_values.insert_or_assign(std::string(name), std::move(value));
}
// Parses raw_query anew on each call; the first match wins.
std::optional<std::string> Request::Query(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(raw_query))
    if (k == name) return v;
  return std::nullopt;
}
std::string Request::QueryValue(std::string_view name) const { return Query(name).value_or(""); }
bool Request::IsWebSocketUpgrade() const {
  if (method != "GET") return false;
  bool upgrade = false;
  // Looks through all Connection fields, so "keep-alive" in one and "Upgrade" in the next still
  // counts. The Upgrade field, by contrast, must be "websocket" alone.
  for (const auto& v : header.Values("Connection"))
    for (const auto& part : base::Split(v, ","))
      if (base::EqualFold(base::TrimSpace(part), "upgrade")) upgrade = true;
  return upgrade && base::EqualFold(base::TrimSpace(header.Get("Upgrade")), "websocket");
}

void Reply::WriteHeader(int status) {
  // The first status stands: after WriteHeader(206), a later WriteHeader(500) changes nothing
  // unless ResetForError ran in between.
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  sent_header_ = std::move(header_);
  header_sent_ = true;
}
void Reply::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
}
void Reply::Write(std::string&& data) {
  if (!wrote_header_) WriteHeader(200);
  // Takes over the caller's buffer only while body_ is empty; otherwise earlier text would be
  // lost.
  if (body_.empty()) body_ = std::move(data);
  else body_.append(data);
}
FileBody::~FileBody() {
  // With shared set, the descriptor belongs to the SharedFile, which closes it once its last
  // holder lets go; other replies may still be reading it.
  if (fd >= 0 && !shared) ::close(fd);
}
SharedFile::~SharedFile() {
  if (fd >= 0) ::close(fd);
}
void Reply::WriteFile(int fd, int64_t offset, int64_t length) {
  if (!wrote_header_) WriteHeader(200);
  body_.clear();
  file_ = std::make_shared<FileBody>(fd, offset, length);
}
void Reply::WriteFile(std::shared_ptr<const SharedFile> file, int64_t offset, int64_t length) {
  if (!wrote_header_) WriteHeader(200);
  body_.clear();
  // The descriptor is read before file is moved from on the next line.
  file_ = std::make_shared<FileBody>(file->fd, offset, length);
  file_->shared = std::move(file);
}
void Reply::SetWriteDeadline(std::chrono::steady_clock::duration d) {
  write_deadline_ = std::chrono::steady_clock::now() + d;
}
void Reply::ResetForError(const Headers& keep) {
  // Copied first, so keep may even be sent_header_, which the next line empties. hijacked_ and
  // write_deadline_ are left as they are.
  header_ = keep;
  sent_header_ = Headers();
  header_sent_ = false;
  wrote_header_ = false;
  status_ = 200;
  body_.clear();
  file_.reset();
}

std::string_view StatusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void WriteError(Reply& reply, std::string_view text, int status) {
  // An earlier Content-Length would describe another body. If the header was already written, the
  // first status stays and the text joins the existing body.
  reply.Header().Del("Content-Length");
  reply.Header().Set("Content-Type", "text/plain; charset=utf-8");
  reply.Header().Set("X-Content-Type-Options", "nosniff");
  reply.WriteHeader(status);
  reply.Write(text);
  reply.Write("\n");
}

void NotFound(Reply& reply) { WriteError(reply, "404 page not found", 404); }

namespace {

// Whether the first value of the field lists the token (commas apart, any case).
bool FirstValueLists(const Headers& h, std::string_view field, std::string_view token) {
  for (const auto& part : base::Split(h.Get(field), ","))
    if (base::EqualFold(base::TrimSpace(part), token)) return true;
  return false;
}

// The opening handshake's own reading of an upgrade: HTTP/1.1 or later, GET, and the
// first Connection and Upgrade fields listing "upgrade" and "websocket".
bool HandshakeUpgrade(const Request& req) {
  return req.version >= 11 && req.method == "GET" && FirstValueLists(req.header, "Connection", "upgrade") &&
         FirstValueLists(req.header, "Upgrade", "websocket");
}

}  // namespace

Result<std::shared_ptr<WebSocketConn>> Reply::AcceptWebSocket(const Request& req, const WebSocketOptions& opts) {
  if (hijacked_) return base::Fail(Error(ErrWebSocketClosed, "websocket: connection already taken over"));
  // With answer_any_request, a request that is no upgrade also goes on to accept, without a key
  // check. Otherwise it fails below with nothing written, leaving the answer to the caller.
  bool upgrade = opts.answer_any_request ? HandshakeUpgrade(req) : req.IsWebSocketUpgrade();
  if (!upgrade && !opts.answer_any_request)
    return base::Fail("websocket: the client is not using the websocket protocol");
  if (!req.upgrade || !req.upgrade->accept) return base::Fail("websocket: connection cannot be taken over");
  // The key of an upgrade must be the Base64 form of 16 bytes; any other is answered 400.
  if (upgrade) {
    auto key = base::DecodeBase64Std(base::TrimSpace(req.header.Get("Sec-WebSocket-Key")));
    // 16 bytes make 24 Base64 characters. Failing here leaves hijacked_ false.
    if (!key || key->size() != 16) {
      WriteError(*this, "Bad Request: invalid Sec-WebSocket-Key", 400);
      return base::Fail("websocket: invalid Sec-WebSocket-Key");
    }
  }
  // Set before accept runs, so even a failed accept bars a second attempt.
  hijacked_ = true;
  return req.upgrade->accept(opts);
}

}  // namespace velmora::web
