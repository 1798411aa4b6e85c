// The one rule for the names this machine's loopback goes by.
#pragma once

#include <optional>
#include <string_view>

namespace velmora::base {

// What may surround a loopback name besides the name itself.
struct LoopbackRule {
  // The one port that may follow the name as ":port" in decimal; nullopt: any port.
  std::optional<int> port;
  // Whether one trailing "." of the whole text (a name written in its absolute form,
  // which a page opened at "localhost." sends) is removed before the test. Where the
  // name decides whether something leaves the machine, the absolute form is another
  // name a resolver may send elsewhere, and is refused.
  bool absoluteName = false;
};

// Whether `authority`, a host with an optional ":port", names the loopback:
// "localhost", "127.0.0.1" or "::1" (bracketed as "[::1]" when a port follows), in any
// letter case, white space around trimmed. Nothing else passes: no other address of the
// loopback range, no name that merely begins with one of these.
bool IsLoopbackName(std::string_view authority, const LoopbackRule& rule = {});

}  // namespace velmora::base
