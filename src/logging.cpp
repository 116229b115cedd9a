#include "logging.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "text.hpp"

namespace tovik::logging {
namespace {

// 0 = no level set yet; otherwise the value stored by set_level.
std::atomic<std::uint8_t> g_level{0};

// The installed sink behind a reader-writer lock.
//
// Why emit holds the lock only to copy the pointer: the Python sink takes the
// interpreter lock inside its emit, and the binding replaces the sink while
// holding the interpreter lock. If emit kept the shared hold across the sink
// call, a worker waiting for the interpreter lock inside emit and the main
// thread waiting for the exclusive hold in set_sink would wait on each other
// forever. So emit takes a counted reference under a short shared hold and
// calls the sink after releasing it; set_sink swaps the pointer under a short
// exclusive hold and drops the old reference after releasing it. A replaced
// sink therefore sees no message that starts after set_sink returns, finishes
// the messages already in flight, and is destroyed by whichever thread lets go
// of it last: the replacing thread, or the thread of the last such message.
struct SinkSlot {
  std::shared_mutex lock;
  std::shared_ptr<LogSink> sink;
};

// Never destroyed: a sink still installed at exit gets no destructor call.
SinkSlot& slot() {
  static SinkSlot* s = new SinkSlot;
  return *s;
}

DefaultSink g_default_sink;

std::string_view trim(std::string_view t) {
  // Unicode white space that can appear in UTF-8: ASCII white space, U+0085,
  // U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  auto lead_ws = [](std::string_view s) -> std::size_t {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (s.size() >= 2 && c == 0xC2) {
      unsigned char d = static_cast<unsigned char>(s[1]);
      if (d == 0x85 || d == 0xA0) return 2;
    }
    if (s.size() >= 3) {
      unsigned char d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
      if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;
      if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
      if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;
      if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;
    }
    return 0;
  };
  auto trail_ws = [&](std::string_view s) -> std::size_t {
    for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
      std::string_view tail = s.substr(s.size() - k);
      if (lead_ws(tail) == k) return k;
    }
    return 0;
  };
  while (std::size_t k = lead_ws(t)) t.remove_prefix(k);
  while (std::size_t k = trail_ws(t)) t.remove_suffix(k);
  return t;
}

LogLevel cached_env_level() {
  static const LogLevel env = env_level();
  return env;
}

}  // namespace

std::optional<LogLevel> parse_level(std::string_view text) {
  std::string t(trim(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return from_key<LogLevel>(t);
}

LogLevel env_level() {
  const char* v = std::getenv("TVK_LOG");
  if (v == nullptr || !text::valid_utf8(v)) return LogLevel::Warning;
  return parse_level(v).value_or(LogLevel::Warning);
}

LogLevel level() {
  switch (g_level.load(std::memory_order_relaxed)) {
    case 0:
      return cached_env_level();
    case 10:
      return LogLevel::Debug;
    case 20:
      return LogLevel::Info;
    case 30:
      return LogLevel::Warning;
    case 40:
      return LogLevel::Error;
    default:
      return LogLevel::Off;
  }
}

void set_level(LogLevel level) { g_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }

std::string format_line(std::int64_t epoch_seconds, LogLevel level, std::string_view message) {
  const std::int64_t s = epoch_seconds < 0 ? 0 : epoch_seconds % 86400;
  return fmt::format("{:02}:{:02}:{:02} - {} - {}", s / 3600, (s % 3600) / 60, s % 60, level_name(level), message);
}

void DefaultSink::emit(LogLevel level, std::string_view message) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::string line = format_line(secs, level, message);
  line.push_back('\n');
  // One locked write per line, so concurrent lines never interleave. A failed
  // write is dropped: logging never fails its caller.
  std::FILE* out = level >= LogLevel::Error ? stderr : stdout;
  flockfile(out);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  funlockfile(out);
}

void set_sink(std::unique_ptr<LogSink> sink) {
  std::shared_ptr<LogSink> incoming(std::move(sink));
  {
    std::unique_lock hold(slot().lock);
    slot().sink.swap(incoming);
  }
  // `incoming` now holds the old sink; it is released here, outside the lock.
}

void reset_sink() { set_sink(nullptr); }

void emit(LogLevel level, std::string_view message) {
  if (level == LogLevel::Off || level < logging::level()) return;
  std::shared_ptr<LogSink> sink;
  {
    std::shared_lock hold(slot().lock);
    sink = slot().sink;
  }
  if (sink) {
    // A sink that logs, directly or through a library call of its own, would
    // re-enter itself without end: what is emitted inside the sink is dropped.
    if (in_sink()) return;
    const SinkMark mark(true);
    sink->emit(level, message);
  } else {
    g_default_sink.emit(level, message);
  }
}

namespace detail {

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  const std::int64_t whole = ns / 1000000000, frac = ns % 1000000000;
  return (static_cast<double>(whole) + static_cast<double>(frac) / 1e9) * 1000.0;
}

void emit_timed(std::string_view label, double ms) { emit(LogLevel::Debug, fmt::format("{}: {:.1f} ms", label, ms)); }

}  // namespace detail
}  // namespace tovik::logging
