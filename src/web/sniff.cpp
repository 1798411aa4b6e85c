/*
 * Guesses a content type from at most the first 512 bytes. Markup is looked for after leading
 * whitespace, binary signatures from the very first byte, and the first match wins.
 */
#include "web/sniff.h"

#include "base/strings.h"

namespace velmora::web {

std::string ContentSniff(std::string_view body) {
  // The few signatures that matter for our own replies; everything that is valid
  // text is plain text, the rest is opaque bytes.
  std::string_view head = body.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
  // Sixteen bytes hold the longest signature (14) plus the byte after it.
  std::string lower = base::ToLower(head.substr(i, 16));
  for (const char* sig : {"<!doctype html", "<html", "<head", "<script", "<body", "<table", "<div", "<p", "<h1",
                          "<a", "<style", "<title", "<iframe", "<font", "<b", "<br", "<!--"}) {
    std::string_view s(sig);
    // The byte after the tag must exist and end the name, so "<b" does not match "<body>".
    if (lower.size() > s.size() && lower.compare(0, s.size(), s) == 0 &&
        (lower[s.size()] == ' ' || lower[s.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length keeps the NULs; a bare literal would give an empty prefix, which matches
  // everything.
  if (head.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  // Unsigned, so UTF-8 bytes from 0x80 up do not count as control characters.
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace velmora::web
