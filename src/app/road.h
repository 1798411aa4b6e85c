// EventRoad: where every decoded game event goes, in one fixed order.
//
// The game link hands each event to Deliver on its reader thread. The road passes it
// to its sinks in the order they were added; start-up adds the raw event log, the
// match recorder, the automatic camera and the overlays, in this order. Every sink
// sees every event, whatever the sinks before it made of it; their errors are joined
// in sink order and only logged by the game link.
//
// Threading: sinks are added while start-up runs, before the game link serves; Deliver
// is then called by one thread at a time and reads the sinks without a lock.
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

  // Appends a sink; name says what it is (for tests and the reader of the code).
  void Add(std::string name, Handler handle);
  // The sinks' names in road order.
  std::vector<std::string> Names() const;
  // Hands the event to every sink in order; the errors that occurred, joined.
  base::Status Deliver(const base::Context& ctx, const liveapi::Event& event) const;

 private:
  struct Sink {
    std::string name;
    Handler handle;
  };
  std::vector<Sink> sinks_;
};

}  // namespace velmora::app
