/*
 * Tests the logger from level parsing to the lines that reach the standard streams. A message
 * passes the level filter and then goes to the installed sink, or to the default one, which splits
 * errors from the rest. Level and sink are shared by the whole process, so tests that change them
 * use a fixture that restores both. Sinks that record messages or count their destruction show
 * what was delivered and when a replaced sink is released. The TVK_LOG variable is tested by
 * starting this program again as a child.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "logging.hpp"

namespace lg = tovik::logging;
using lg::LogLevel;

namespace {

// Captures what is written to a standard stream's file descriptor while f runs.
template <class F>
std::string capture_fd(int fd, F&& f) {
  // Text buffered earlier must leave now, or it would end up in the pipe.
  std::fflush(nullptr);
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  const int saved = dup(fd);
  dup2(pipefd[1], fd);
  // After this, fd is the only write end. Restoring it below closes that one too, which lets the
  // read loop reach the end of the data instead of waiting forever.
  close(pipefd[1]);
  // Nothing reads the pipe until f has returned, so f may write no more than the pipe can buffer.
  f();
  // Buffered output of f has to go out while fd still points at the pipe.
  std::fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t got;
  while ((got = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
  close(pipefd[0]);
  return out;
}

struct Captured {
  LogLevel level;
  std::string message;
};

// Records messages; counts its own destruction.
class RecordingSink : public lg::LogSink {
 public:
  RecordingSink(std::vector<Captured>* out, std::atomic<int>* destroyed) : out_(out), destroyed_(destroyed) {}
  ~RecordingSink() override {
    // Either pointer may be null when a test needs only the messages or only the count.
    if (destroyed_) destroyed_->fetch_add(1);
  }
  void emit(LogLevel level, std::string_view message) override {
    // Several threads may emit at once, and push_back on a shared vector needs the lock.
    std::lock_guard hold(mutex_);
    // The view owns no characters, so the text is copied to be readable after the call.
    if (out_) out_->push_back({level, std::string(message)});
  }

 private:
  std::mutex mutex_;
  std::vector<Captured>* out_;
  std::atomic<int>* destroyed_;
};

// Restores the default sink and a known level after each test.
class Logging : public ::testing::Test {
 protected:
  void TearDown() override {
    lg::reset_sink();
    lg::set_level(LogLevel::Warning);
  }
};

// Runs this test program again with TVK_LOG set and returns the child's output.
std::string run_child(const char* tvk_log) {
  char exe[4096];
  // readlink writes no terminating zero, so one byte is kept free for it.
  const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return {};
  exe[len] = '\0';
  std::string cmd;
  if (tvk_log) {
    // The quotes keep the blanks of a value such as " INFO " from being split off by the shell.
    cmd = std::string("env TVK_LOG='") + tvk_log + "' ";
  } else {
    // A variable inherited from the parent would hide the default level, so it is removed.
    cmd = "env -u TVK_LOG ";
  }
  // The filter selects the report test alone, so the child starts no children of its own. Its
  // error stream is merged in, since popen reads only standard output.
  cmd += std::string("'") + exe + "' --gtest_also_run_disabled_tests --gtest_filter=LoggingChild.DISABLED_Report 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  pclose(p);
  return out;
}

}  // namespace

TEST(LoggingLevel, ParseAcceptsOnlyTheListedNames) {
  struct Case {
    const char* text;
    std::optional<LogLevel> level;
  };
  const Case cases[] = {
      {"debug", LogLevel::Debug},
      {"info", LogLevel::Info},
      {" Info ", LogLevel::Info},
      {"Warning", LogLevel::Warning},
      {"WARN", LogLevel::Warning},
      {"  warn \n", LogLevel::Warning},
      {"\xC2\xA0warning\xE3\x80\x80", LogLevel::Warning},  // Unicode blanks trimmed too
      {"error", LogLevel::Error},
      {"off", LogLevel::Off},
      {"0", LogLevel::Off},
      {"None", LogLevel::Off},
      {"DISABLED", LogLevel::Off},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"warn ing", std::nullopt},
      {"info2", std::nullopt},
      {"trace", std::nullopt},
      {"err", std::nullopt},
      {"warnings", std::nullopt},
      {"1", std::nullopt},
  };
  // Case and surrounding blanks do not matter, but the rest must be a whole name: "warn ing",
  // "info2" and "err" give nothing.
  for (const auto& c : cases) EXPECT_EQ(lg::parse_level(c.text), c.level) << '"' << c.text << '"';
}

TEST(LoggingLevel, NamesAndValues) {
  EXPECT_EQ(static_cast<int>(LogLevel::Debug), 10);
  EXPECT_EQ(static_cast<int>(LogLevel::Off), 100);
  EXPECT_EQ(lg::level_name(LogLevel::Warning), "WARNING");
  EXPECT_EQ(lg::level_name(LogLevel::Error), "ERROR");
  static_assert(sizeof(LogLevel) == 1);
}

TEST_F(Logging, DefaultSinkLineFormat) {
  EXPECT_EQ(lg::format_line(5, LogLevel::Info, "done"), "00:00:05 - INFO - done");
  // Only the time of day is printed: the three full days drop out and 7 h 5 min 9 s remain.
  EXPECT_EQ(lg::format_line(86400 * 3 + 7 * 3600 + 5 * 60 + 9, LogLevel::Debug, "x"), "07:05:09 - DEBUG - x");
  // A time before the epoch is shown as midnight, not as 23:59:40.
  EXPECT_EQ(lg::format_line(-20, LogLevel::Error, "before epoch"), "00:00:00 - ERROR - before epoch");
  EXPECT_EQ(lg::format_line(86399, LogLevel::Warning, ""), "23:59:59 - WARNING - ");
}

TEST_F(Logging, DefaultSinkWritesLinesToStdoutAndErrorsToStderr) {
  lg::set_level(LogLevel::Info);
  std::string err;
  const std::string out = capture_fd(1, [&] {
    // The captures are nested so that one run yields both streams separately.
    err = capture_fd(2, [] {
      lg::info("first message");
      // Braces and percent signs must come out as written: the message is not a format string.
      lg::warn("second: with {braces} and 100%");
      lg::emit(LogLevel::Error, "broken");
      lg::debug("dropped below the level");
    });
  });
  const std::regex out_re(
      "\\d\\d:\\d\\d:\\d\\d - INFO - first message\n"
      "\\d\\d:\\d\\d:\\d\\d - WARNING - second: with \\{braces\\} and 100%\n");
  // regex_match has to cover the whole text, so the dropped debug line or a stray error line would
  // fail it.
  EXPECT_TRUE(std::regex_match(out, out_re)) << out;
  EXPECT_TRUE(std::regex_match(err, std::regex("\\d\\d:\\d\\d:\\d\\d - ERROR - broken\n"))) << err;
}

TEST_F(Logging, LevelFiltersMessages) {
  std::vector<Captured> got;
  lg::set_sink(std::make_unique<RecordingSink>(&got, nullptr));
  lg::set_level(LogLevel::Warning);
  lg::info("below");
  lg::warn("at");
  lg::emit(LogLevel::Error, "above");
  lg::emit(LogLevel::Off, "never");
  lg::set_level(LogLevel::Debug);
  // Off is a threshold, not a message level. Its value of 100 lies above Debug's 10, yet the
  // message is still dropped.
  lg::emit(LogLevel::Off, "never either");
  lg::debug("now passes");
  lg::set_level(LogLevel::Off);
  lg::emit(LogLevel::Error, "silenced");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, "at");
  EXPECT_EQ(got[0].level, LogLevel::Warning);
  EXPECT_EQ(got[1].message, "above");
  EXPECT_EQ(got[2].message, "now passes");
  EXPECT_TRUE(lg::enabled(LogLevel::Off) == false);
}

TEST_F(Logging, SinkReplacementDestroysEachSinkOnce) {
  std::atomic<int> destroyed_a{0}, destroyed_b{0};
  lg::reset_sink();  // nothing installed: does nothing
  lg::set_sink(std::make_unique<RecordingSink>(nullptr, &destroyed_a));
  lg::set_sink(std::make_unique<RecordingSink>(nullptr, &destroyed_b));
  // Installing the second sink destroys the first, as no message is using it.
  EXPECT_EQ(destroyed_a.load(), 1);
  EXPECT_EQ(destroyed_b.load(), 0);
  lg::reset_sink();
  EXPECT_EQ(destroyed_a.load(), 1);
  EXPECT_EQ(destroyed_b.load(), 1);
  // With no sink left, a second reset must not destroy anything again.
  lg::reset_sink();
  EXPECT_EQ(destroyed_b.load(), 1);
}

// A sink that, like the Python one, takes a lock ("the interpreter lock")
// inside emit, while the replacing thread holds that lock.
TEST_F(Logging, ReplacingTheSinkDoesNotWaitForAMessageInFlight) {
  std::mutex interpreter;
  std::atomic<bool> entered{false};
  std::atomic<int> destroyed{0};
  struct LockingSink : lg::LogSink {
    std::mutex* m;
    std::atomic<bool>* entered;
    std::atomic<int>* destroyed;
    ~LockingSink() override { destroyed->fetch_add(1); }
    void emit(LogLevel, std::string_view) override {
      // Set before the lock is tried, so the main thread knows that the message is inside emit.
      entered->store(true);
      std::lock_guard hold(*m);
    }
  };
  auto sink = std::make_unique<LockingSink>();
  sink->m = &interpreter;
  sink->entered = &entered;
  sink->destroyed = &destroyed;
  // Below this level the info message would be dropped and the wait for entered would never end.
  lg::set_level(LogLevel::Info);
  lg::set_sink(std::move(sink));

  // Taken before the worker starts, so its message is sure to block inside emit.
  std::unique_lock gil(interpreter);
  std::thread worker([] { lg::info("in flight"); });
  while (!entered.load()) std::this_thread::yield();
  lg::reset_sink();  // must return although the message waits for our lock
  EXPECT_EQ(destroyed.load(), 0);  // still in use by the message in flight
  gil.unlock();
  worker.join();
  EXPECT_EQ(destroyed.load(), 1);  // released by the last message
}

TEST_F(Logging, ConcurrentMessagesAndReplacements) {
  std::atomic<int> destroyed{0};
  lg::set_level(LogLevel::Info);
  lg::set_sink(std::make_unique<RecordingSink>(nullptr, &destroyed));
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) lg::info("x");
    });
  // With the sink installed above, these 199 replacements make 200 sinks, the count expected at
  // the end.
  for (int k = 1; k < 200; ++k) lg::set_sink(std::make_unique<RecordingSink>(nullptr, &destroyed));
  stop.store(true);
  // Once the threads are joined, no message can still hold a sink, so the reset releases the last
  // one.
  for (auto& t : threads) t.join();
  lg::reset_sink();
  EXPECT_EQ(destroyed.load(), 200);
}

TEST_F(Logging, TimedSkipsClockAndLabelWhenDebugIsOff) {
  std::vector<Captured> got;
  lg::set_sink(std::make_unique<RecordingSink>(&got, nullptr));
  lg::set_level(LogLevel::Info);
  int labels = 0;
  const int r = lg::timed(
      [&] {
        ++labels;
        return std::string("phase");
      },
      [] { return 42; });
  EXPECT_EQ(r, 42);
  // The label is a callable, so its string is not even built when the debug line would be dropped.
  EXPECT_EQ(labels, 0);
  EXPECT_TRUE(got.empty());
}

TEST_F(Logging, TimedLogsLabelAndMillisecondsAndPassesErrorsThrough) {
  std::vector<Captured> got;
  lg::set_sink(std::make_unique<RecordingSink>(&got, nullptr));
  lg::set_level(LogLevel::Debug);
  int produced = 0;
  auto r = lg::timed([&] { return "analysis: ordering Amd seed " + std::to_string(produced); },
                     [&]() -> tovik::Result<int> {
                       produced = 7;  // the label reads this after the work
                       return tovik::fail(tovik::TovikError::singular(3));
                     });
  // A failed result comes back unchanged, and its time is logged all the same.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), tovik::TovikError::singular(3));
  lg::timed([] { return "void work"; }, [] {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, LogLevel::Debug);
  EXPECT_TRUE(std::regex_match(got[0].message, std::regex("analysis: ordering Amd seed 7: \\d+\\.\\d ms")))
      << got[0].message;
  EXPECT_TRUE(std::regex_match(got[1].message, std::regex("void work: \\d+\\.\\d ms"))) << got[1].message;
}

// Run in a fresh process by the tests below: reports the level TVK_LOG gave,
// then logs one timed phase and one info line through the default sink.
TEST(LoggingChild, DISABLED_Report) {
  std::printf("LEVEL=%d\n", static_cast<int>(lg::level()));
  // Pushes the level out before the next log line, so the two keep their order in the captured
  // text.
  std::fflush(stdout);
  lg::timed([] { return "child phase"; }, [] { return 0; });
  lg::info("child info");
  lg::set_level(LogLevel::Error);  // overrides the environment from now on
  std::printf("AFTER=%d\n", static_cast<int>(lg::level()));
  std::fflush(stdout);
}

TEST(LoggingEnv, TvkLogIsReadOnceAtTheFirstQuery) {
  struct Case {
    const char* value;  // nullptr: unset
    int level;
    bool debug_lines;
    bool info_line;
  };
  const Case cases[] = {
      {nullptr, 30, false, false}, {"debug", 10, true, true},      {" INFO ", 20, false, true},
      {"off", 100, false, false},  {"verbose", 30, false, false}, {"\xff\xfe", 30, false, false},
  };
  for (const auto& c : cases) {
    // Each value gets a new process, because the level comes from the environment at the first
    // query and later settings replace it.
    const std::string out = run_child(c.value);
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_NE(out.find("LEVEL=" + std::to_string(c.level) + "\n"), std::string::npos) << out;
    // The child's own set_level wins over every value in the table, giving Error's 40.
    EXPECT_NE(out.find("AFTER=40\n"), std::string::npos) << out;
    const bool has_timed =
        std::regex_search(out, std::regex("\\d\\d:\\d\\d:\\d\\d - DEBUG - child phase: \\d+\\.\\d ms\n"));
    EXPECT_EQ(has_timed, c.debug_lines) << out;
    EXPECT_EQ(out.find(" - INFO - child info\n") != std::string::npos, c.info_line) << out;
  }
}
