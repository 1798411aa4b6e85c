// ScriptedAI: an AI backend whose answers a test gives, for tests of the analyses and
// their routes. Header-only, for test binaries only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "matchanalysis/analyses.h"

namespace velmora::matchanalysis {

// An AI backend whose answers the test gives; a call may be held until released.
class ScriptedAI : public AIBackend {
 public:
  // settings() copies this without taking mu, so a test sets it before another thread can call in.
  AISettings s;
  // Held while analyze and generateText record their arguments and take an answer; a test that
  // reads the vectors or fills the queues during a running call needs it too.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::deque<base::Result<BackendAnswer>> answers;
  std::deque<base::Result<std::string>> texts;
  std::function<void()> duringText;  // runs inside generateText
  std::vector<std::string> models, efforts, instructions, inputs, systems, users, overrides;
  // Counts analyze calls alone; generateText leaves it unchanged.
  std::atomic<int> calls{0};
  // True from the moment analyze has recorded its arguments until its wait ends, so a test can
  // poll it before calling Release or cancelling.
  std::atomic<bool> waiting{false};

  AISettings settings() const override { return s; }
  std::string effectiveEffort(std::string_view backend, std::string_view model,
                              std::string_view effort) const override {
    // Only "max" is changed, which lets a test tell the requested effort from the one sent.
    return std::string(effort) == "max" ? "xhigh" : std::string(effort);
  }
  base::Result<BackendAnswer> analyze(const base::Context& ctx, const AISettings&, std::string_view model,
                                      std::string_view effort, std::string_view instr,
                                      std::string_view input) override {
    std::unique_lock lock(mu);
    ++calls;
    models.emplace_back(model);
    efforts.emplace_back(effort);
    instructions.emplace_back(instr);
    inputs.emplace_back(input);
    // Each wait gives up mu for at most 5 ms, so Release can take the lock and a cancelled context
    // is noticed without a notify.
    waiting = true;
    while (hold && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(5));
    waiting = false;
    // A cancelled call stays recorded but takes nothing from answers.
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (answers.empty()) return BackendAnswer{"resp-1", "", "# 分析\n本文"};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  base::Result<std::string> generateText(const base::Context&, std::string_view system, std::string_view user,
                                         std::string_view effort) override {
    // The callback is copied under the lock and run after it ends, so it may lock mu itself.
    std::function<void()> during;
    base::Result<std::string> out = std::string("原稿です。");
    {
      std::lock_guard lock(mu);
      systems.emplace_back(system);
      users.emplace_back(user);
      overrides.emplace_back(effort);
      during = duringText;
      if (!texts.empty()) {
        out = texts.front();
        texts.pop_front();
      }
    }
    if (during) during();
    return out;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

}  // namespace velmora::matchanalysis
