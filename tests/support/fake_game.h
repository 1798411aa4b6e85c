// A fake game for tests and tools: a WebSocket client that connects to Velmora's game
// link the way the game does, sends LiveAPIEvent envelopes built from readable
// descriptions, receives and decodes the Requests that Velmora sends, and can answer
// them with scripted Responses.
//
// Messages are described by a message name ("PlayerKilled" or
// "rtech.liveapi.PlayerKilled") and a base::Map of fields keyed by JSON name or field
// name: texts, booleans, Int/Uint/Double numbers, lists for repeated fields, maps for
// message fields; 64-bit fields also take decimal texts; enums take names or numbers;
// an Any field takes a map with "@type" (a type URL or bare name) and the fields of the
// message it holds. The game's own copy of the protocol is the embedded descriptor set.
//
// A FakeGame is thread-safe: sending, receiving and scripting may happen from any
// thread. Replies to scripted actions are sent from the fake's reader thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace velmora::testing {

// Encodes one message of the protocol from a readable description.
base::Result<std::string> EncodeMessage(std::string_view type, const base::Map& fields);
// A LiveAPIEvent whose gameMessage holds the described message.
base::Result<std::string> EncodeEvent(std::string_view type, const base::Map& fields);
// A LiveAPIEvent whose gameMessage has exactly this type URL and value bytes.
std::string EncodeEventRaw(std::string_view type_url, std::string_view value);
// A LiveAPIEvent carrying a Response whose result is an Any holding an Any … levels
// Anys in all, the innermost empty, as a hostile peer could send; with replies_between
// each Any holds a Response whose result is the next Any. Messages nest 3 + levels
// deep (2 + 2 * levels with replies between). Built in one pass however deep.
std::string EncodeNestedEvent(int levels, bool replies_between = false);
// A LiveAPIEvent carrying a Response; result_type empty leaves result unset.
base::Result<std::string> EncodeResponse(bool success, std::string_view result_type,
                                         const base::Map& result_fields);

// Re-encodes an event from its type and Data (as the raw event log keeps them) into
// the LiveAPIEvent the game would have sent; an event of a type the protocol does not
// know is rebuilt from its "raw_data". Used to replay recorded matches.
base::Result<std::string> EncodeLoggedEvent(std::string_view type, const base::Map& data);

// A Request as the game receives it.
struct ReceivedRequest {
  std::string Action;  // field name of the action set, e.g. "customMatch_SendChat"; "" if none
  base::Map Fields;    // the action message's fields under their JSON names
  bool WithAck = false;
  std::string Raw;     // the received bytes
};
// Decodes one Request as the game would.
base::Result<ReceivedRequest> DecodeRequest(std::string_view bytes);

class FakeGame {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string path = "/";
    std::string origin;  // sent as "Origin" when not empty
    // How long Connect keeps retrying while nothing listens yet.
    std::chrono::milliseconds wait{10000};
  };
  // An HTTP reply that refused the WebSocket handshake.
  struct Refusal {
    int status = 0;
    std::string body;
  };
  struct CloseInfo {
    int code = 0;  // 1005 when the server closed without a status, 1006 when it vanished
    std::string reason;
  };

  // Connects and completes the handshake. When the server answers the upgrade with a
  // plain HTTP reply, the error text is "handshake refused: <status>" and *refusal (if
  // given) is filled.
  static base::Result<std::unique_ptr<FakeGame>> Connect(const Options& opts, Refusal* refusal = nullptr);
  ~FakeGame();  // Drop()s when still connected
  FakeGame(const FakeGame&) = delete;
  FakeGame& operator=(const FakeGame&) = delete;

  // Sends one described event as a binary message.
  base::Status SendEvent(std::string_view type, const base::Map& fields);
  base::Status SendBinary(std::string_view bytes);
  base::Status SendText(std::string_view text);
  // Sends each of frames as its own binary message, all queued at once (the next
  // written as soon as the last is on the wire, as a game streaming its events does);
  // returns once the last is written or the first write failed.
  base::Status SendAllBinary(const std::vector<std::string>& frames);

  // The next Request received, waiting at most timeout.
  std::optional<ReceivedRequest> NextRequest(std::chrono::milliseconds timeout);
  // The next text message received (the overlay channels speak JSON text), waiting
  // at most timeout.
  std::optional<std::string> NextText(std::chrono::milliseconds timeout);
  // From now on, a request for this action is answered with a Response (success) whose
  // result holds the described message. Scripted replies are sent after the request is
  // queued for NextRequest.
  void Reply(std::string action, std::string result_type, base::Map result_fields, bool success = true);

  // Waits until the server ends the connection; nullopt when it is still open after
  // the timeout.
  std::optional<CloseInfo> WaitClosed(std::chrono::milliseconds timeout);
  bool Connected() const;

  // Closes with status 1000 (closing handshake).
  void Close();
  // Vanishes: the TCP connection is cut without a closing handshake.
  void Drop();

  struct Impl;

 private:
  explicit FakeGame(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
