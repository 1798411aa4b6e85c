/*
 * Normalizes the text, splits off a port and accepts only exact matches of host and port.
 */
#include "base/loopback.h"

#include <string>

#include "base/strings.h"

namespace velmora::base {

bool IsLoopbackName(std::string_view authority, const LoopbackRule& rule) {
  std::string a = ToLower(TrimSpace(authority));
  if (rule.absoluteName && !a.empty() && a.back() == '.') a.pop_back();
  // An IPv6 address takes brackets before a port: "::1" stands alone.
  if (a == "::1") return true;
  std::string_view host = a;
  std::string_view port;
  bool hasPort = false;
  size_t colon = a.rfind(':');
  // The last colon starts a port unless it lies inside brackets: "[::1]:80" splits before 80,
  // "[::1]" stays whole.
  if (colon != std::string::npos && (a.front() != '[' || colon > a.find(']'))) {
    host = std::string_view(a).substr(0, colon);
    port = std::string_view(a).substr(colon + 1);
    hasPort = true;
  }
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
  if (!hasPort) return true;
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  // Compared as text, so "080" does not match port 80.
  return !rule.port || port == std::to_string(*rule.port);
}

}  // namespace velmora::base
