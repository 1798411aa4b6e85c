// EventRoad: where every decoded game event goes, in one fixed order.
//
// The game link hands each event to Deliver on its reader thread. The road passes it
// to its sinks in the order they were added; start-up adds the raw event log, the
// match recorder, the automatic camera and the overlays, in this order. Every sink
// sees every event, whatever the sinks before it made of it; their errors are joined
// in sink order and only logged by the game link.
//
// A sink may still be busy with an event when it returns (the recorder, while its
// worker creates a match row): its hold then takes the rest of the road for that event
// and runs it once the sink is done, so every sink still sees every event after the
// sinks before it, in arrival order, and the reader never waits. A held rest sees the
// event without its decoded message and received bytes; its errors go to the error
// reporter.
//
// Threading: sinks are added while start-up runs, before the game link serves; Deliver
// is then called by one thread at a time and reads the sinks without a lock. A held
// rest runs on the thread of the sink that held it, one at a time and in order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "liveapi/event.h"

namespace velmora::app {

class EventRoad {
 public:
  using Handler = std::function<base::Status(const base::Context&, const liveapi::Event&)>;
  // Given the rest of the road for the event just handled: true when the sink took it
  // to run later, false when it is to run now.
  using Hold = std::function<bool(std::function<void()> rest)>;
  using ErrorReporter = std::function<void(const liveapi::Event&, const base::Error&)>;
  // Whether the sink may still be busy with the event just handled. When it says no,
  // the rest runs now without asking the hold (and without the copy of the event a
  // held rest needs); a sink that says no stays not busy until it is handed the next
  // event.
  using Busy = std::function<bool()>;

  // Appends a sink; name says what it is (for tests and the reader of the code).
  void Add(std::string name, Handler handle, Hold hold = nullptr, Busy busy = nullptr);
  // Where the errors of a held rest go (dropped without one).
  void SetErrorReporter(ErrorReporter report);
  // The sinks' names in road order.
  std::vector<std::string> Names() const;
  // Hands the event to every sink in order; the errors that occurred, joined.
  base::Status Deliver(const base::Context& ctx, const liveapi::Event& event) const;

 private:
  struct Sink {
    std::string name;
    Handler handle;
    Hold hold;
    Busy busy;
  };
  // Runs the sinks from index first on; the errors until the end or a hold.
  std::vector<base::Error> deliverFrom(size_t first, const base::Context& ctx, const liveapi::Event& event) const;

  std::vector<Sink> sinks_;
  ErrorReporter report_;
};

}  // namespace velmora::app
