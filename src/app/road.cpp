#include "app/road.h"

namespace velmora::app {

void EventRoad::Add(std::string name, Handler handle) { sinks_.push_back(Sink{std::move(name), std::move(handle)}); }

std::vector<std::string> EventRoad::Names() const {
  std::vector<std::string> out;
  out.reserve(sinks_.size());
  for (const auto& s : sinks_) out.push_back(s.name);
  return out;
}

base::Status EventRoad::Deliver(const base::Context& ctx, const liveapi::Event& event) const {
  std::vector<base::Error> errs;
  for (const auto& s : sinks_) {
    if (auto st = s.handle(ctx, event); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return {};
  return base::Fail(base::Error::Join(errs));
}

}  // namespace velmora::app
