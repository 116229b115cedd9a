#pragma once
// A log sink for tests: keeps every message while alive, installed at the
// given level; the default sink and the previous level come back after.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging.hpp"

namespace tovik_test {

class CapturedLog {
 public:
  explicit CapturedLog(tovik::LogLevel level = tovik::LogLevel::Info) : previous_(tovik::logging::level()) {
    tovik::logging::set_sink(std::make_unique<Sink>(state_));
    tovik::logging::set_level(level);
  }
  ~CapturedLog() {
    tovik::logging::set_level(previous_);
    tovik::logging::reset_sink();
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  struct Sink final : tovik::logging::LogSink {
    explicit Sink(std::shared_ptr<State> s) : state(std::move(s)) {}
    void emit(tovik::LogLevel, std::string_view message) override {
      std::lock_guard lock(state->mutex);
      state->lines.emplace_back(message);
    }
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  tovik::LogLevel previous_;
};

}  // namespace tovik_test
