/*
 * Walks the sinks by index, so a delivery that stops at a holding sink can resume later at the
 * next index through the same deliverFrom.
 */
#include "app/road.h"

#include <memory>

namespace velmora::app {

void EventRoad::Add(std::string name, Handler handle, Hold hold, Busy busy) {
  sinks_.push_back(Sink{std::move(name), std::move(handle), std::move(hold), std::move(busy)});
}

void EventRoad::SetErrorReporter(ErrorReporter report) { report_ = std::move(report); }

std::vector<std::string> EventRoad::Names() const {
  std::vector<std::string> out;
  out.reserve(sinks_.size());
  for (const auto& s : sinks_) out.push_back(s.name);
  return out;
}

std::vector<base::Error> EventRoad::deliverFrom(size_t first, const base::Context& ctx,
                                                const liveapi::Event& event) const {
  std::vector<base::Error> errs;
  for (size_t i = first; i < sinks_.size(); ++i) {
    const Sink& s = sinks_[i];
    if (auto st = s.handle(ctx, event); !st) errs.push_back(st.error());
    // A sink with a hold but no busy is asked after each event, unless it is last: of three sinks,
    // i = 2 has nothing left to hold.
    if (!s.hold || i + 1 == sinks_.size() || (s.busy && !s.busy())) continue;
    // The rest keeps its own copy of the event: its data, shared; neither the received
    // bytes nor the decoded message, which no sink after the recorder reads.
    auto kept = std::make_shared<liveapi::Event>(event);
    kept->Raw = {};
    kept->Message.reset();
    // Captures this, so the road must outlive a held rest; ctx is copied because the caller's
    // reference may be gone by then.
    auto rest = [this, next = i + 1, ctx, kept] {
      auto later = deliverFrom(next, ctx, *kept);
      if (!later.empty() && report_) report_(*kept, base::Error::Join(later));
    };
    // On false the loop itself goes on to sink i + 1, with the original event.
    if (s.hold(std::move(rest))) return errs;
  }
  return errs;
}

base::Status EventRoad::Deliver(const base::Context& ctx, const liveapi::Event& event) const {
  auto errs = deliverFrom(0, ctx, event);
  // Success covers only the sinks run before a hold.
  if (errs.empty()) return {};
  return base::Fail(base::Error::Join(errs));
}

}  // namespace velmora::app
