#pragma once
// Process-wide logging: one level, one replaceable sink, and a phase timer.
//
// The level is a relaxed atomic byte; TVK_LOG is read once, at the first level
// query made while no level has been set. Messages below the level are dropped
// before any lock is taken.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "names.hpp"

namespace tovik::logging {

enum class LogLevel : std::uint8_t {
  Debug = 10,
  Info = 20,
  Warning = 30,
  Error = 40,
  Off = 100,
};

// Upper-case names as a default-sink line shows them; lower-case keys as the
// level is set and read from Python and TVK_LOG.
inline constexpr NameRow<LogLevel> kLevelNames[] = {
    {LogLevel::Debug, "DEBUG", "debug"},
    {LogLevel::Info, "INFO", "info"},
    {LogLevel::Warning, "WARNING", "warning", {"warn"}},
    {LogLevel::Error, "ERROR", "error"},
    {LogLevel::Off, "OFF", "off", {"none", "disabled", "0"}},
};
constexpr std::span<const NameRow<LogLevel>> name_table(LogLevel) { return kLevelNames; }

// A key or alias of the table, after trimming white space and lower-casing
// ASCII letters; anything else gives no level.
std::optional<LogLevel> parse_level(std::string_view text);

// Upper-case name as a default-sink line shows it: "DEBUG" ... "OFF".
constexpr std::string_view level_name(LogLevel level) { return name_of(level); }

// The current level: the one last set, else the environment level.
LogLevel level();
void set_level(LogLevel level);

// TVK_LOG parsed now (Warning when unset, not UTF-8 or not a level name).
// level() caches this once; exposed for tests and the binding.
LogLevel env_level();

// True when a message at `level` would be handed to the sink now.
inline bool enabled(LogLevel lvl) { return lvl != LogLevel::Off && lvl >= level(); }

// A message sink. Installed sinks are shared by all threads and must accept
// concurrent emit calls.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void emit(LogLevel level, std::string_view message) = 0;
};

// Writes "HH:MM:SS - LEVEL - message" lines (UTC time of day) to standard
// output, Error lines to standard error. Used whenever no sink is installed.
class DefaultSink final : public LogSink {
 public:
  void emit(LogLevel level, std::string_view message) override;
};

// The default sink's line (without newline) for a wall clock of
// `epoch_seconds` whole seconds since the Unix epoch.
std::string format_line(std::int64_t epoch_seconds, LogLevel level, std::string_view message);

// Installs `sink` (null acts as reset_sink). Neither call waits for messages
// in flight: see logging.cpp for why and what that means for a sink's life.
void set_sink(std::unique_ptr<LogSink> sink);
void reset_sink();

void emit(LogLevel level, std::string_view message);

namespace detail {
inline thread_local bool tl_in_sink = false;
}  // namespace detail

// Whether the calling thread works inside the sink: in its emit call, or on
// a task of a library call made from there. What such a thread emits is
// dropped, so a sink that calls the library never re-enters itself.
inline bool in_sink() { return detail::tl_in_sink; }

// Sets the calling thread's in_sink() for the guard's lifetime: the parallel
// layer carries the mark of the thread that hands out a task into the task.
class SinkMark {
 public:
  explicit SinkMark(bool inside) : saved_(detail::tl_in_sink) { detail::tl_in_sink = inside; }
  ~SinkMark() { detail::tl_in_sink = saved_; }
  SinkMark(const SinkMark&) = delete;
  SinkMark& operator=(const SinkMark&) = delete;

 private:
  bool saved_;
};

inline void debug(std::string_view message) { emit(LogLevel::Debug, message); }
inline void info(std::string_view message) { emit(LogLevel::Info, message); }
inline void warn(std::string_view message) { emit(LogLevel::Warning, message); }

namespace detail {
// Emits "{label}: {ms:.1f} ms" at debug level.
void emit_timed(std::string_view label, double ms);
double elapsed_ms(std::chrono::steady_clock::time_point start);
}  // namespace detail

// Runs work() and returns its result unchanged. With debug logging on, the
// elapsed time is logged at debug level under label() (called after the work,
// so a label may read values the work produced). With debug off: no clock
// read, no label, no allocation.
template <class Label, class Work>
std::invoke_result_t<Work&> timed(Label&& label, Work&& work) {
  using R = std::invoke_result_t<Work&>;
  if (level() > LogLevel::Debug) return work();
  const auto start = std::chrono::steady_clock::now();
  if constexpr (std::is_void_v<R>) {
    work();
    const double ms = detail::elapsed_ms(start);
    detail::emit_timed(std::string_view(label()), ms);
  } else {
    R result = work();
    const double ms = detail::elapsed_ms(start);
    detail::emit_timed(std::string_view(label()), ms);
    return result;
  }
}

}  // namespace tovik::logging

namespace tovik {
using logging::LogLevel;
}  // namespace tovik
