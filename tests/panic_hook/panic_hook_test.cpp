/*
 * Tests the hook for uncaught exceptions and fatal signals. The helpers that cut messages, read
 * exception payloads, format and redact records and name threads are checked directly. Death tests
 * then install the hook in a child process and read the log file the child leaves behind. Each
 * child sends stdout to /dev/null and configures logging before installing the hook. Without
 * logging, the standard terminate report must still reach stderr.
 */
#include "panic_hook/panic_hook.h"

#include <fstream>
#include <pthread.h>
#include <signal.h>
#include <stdexcept>
#include <stdio.h>
#include <thread>

#include <gtest/gtest.h>

#include "lib/logging.h"
#include "support/test_environment.h"

namespace lumivar::panic_hook {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The limit counts characters: 2,000 pass unchanged, while 2,001 are cut to 2,000 followed by the
// truncation suffix.
TEST(TruncatePanicMessage, CutsAtTwoThousandCharacters) {
  EXPECT_EQ(truncate_panic_message(repeat("a", 2000)), repeat("a", 2000));
  EXPECT_EQ(truncate_panic_message(repeat("a", 2001)),
            repeat("a", 2000) + "\xE2\x80\xA6 [truncated]");
  // Characters, not bytes: 2,001 two-byte characters are cut after 4,000 bytes.
  const std::string cut = truncate_panic_message(repeat("\xC3\xA9", 2001));
  EXPECT_EQ(cut, repeat("\xC3\xA9", 2000) + "\xE2\x80\xA6 [truncated]");
  // 2,000 two-byte characters are exactly at the limit, so all 4,000 bytes are kept with no
  // suffix.
  EXPECT_EQ(truncate_panic_message(repeat("\xC3\xA9", 2000)).size(), 4000u);
  EXPECT_EQ(truncate_panic_message(""), "");
}

// Text is taken from a std::exception's message, a std::string or a thrown string literal. Any
// other type, and a null pointer, give the fixed placeholder.
TEST(PanicPayloadText, TextPayloadsAndOthers) {
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(std::string("owned"))), "owned");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr("static")), "static");
  EXPECT_EQ(panic_payload_text(std::make_exception_ptr(42)), "<non-string panic payload>");
  EXPECT_EQ(panic_payload_text(nullptr), "<non-string panic payload>");
}

// The home folder is replaced by <HOME> in both the location and the message.
TEST(FormatPanicRecord, RedactsMessageAndLocation) {
  const std::string home = testing::test_home().string();
  const PanicInfo info{"worker", home + "/src/a.cpp:1:2", "cannot open " + home + "/x"};
  EXPECT_EQ(format_panic_record(info),
            "uncaught exception on thread 'worker' at <HOME>/src/a.cpp:1:2: cannot open <HOME>/x");
}

TEST(CurrentThreadName, MainNamedAndUnnamed) {
  // The thread running the tests reads as "main", and a thread reports the name it gave itself.
  EXPECT_EQ(current_thread_name(), "main");
  std::string named;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "ingest-worker");
    named = current_thread_name();
  }).join();
  EXPECT_EQ(named, "ingest-worker");
}

std::string read_log(const std::filesystem::path& dir) {
  return testing::read_file(dir / std::string(log::LOG_FILE_NAME));
}

// Runs inside the death-test child. Exit codes 3 and 2 mark which setup step failed; as normal
// exits they fail the KilledBySignal checks.
void configure_child_logging(const std::filesystem::path& dir) {
  if (freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
  if (!log::configure_program_logging(dir)) _exit(2);
}

[[noreturn]] void throw_uncaught(std::exception_ptr payload) {
  // A noexcept boundary turns the exception into std::terminate.
  [&]() noexcept { std::rethrow_exception(payload); }();
  // This is only reached if the rethrow does not end the process, and then it gives a normal exit,
  // which the KilledBySignal checks reject.
  _exit(5);
}

// With no logging set up, the hook must leave the standard terminate report on stderr and still
// abort.
TEST(PanicHookDeathTest, BeforeLoggingFallsBackToDefaultReport) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        throw_uncaught(std::make_exception_ptr(std::runtime_error("early failure")));
      },
      ::testing::KilledBySignal(SIGABRT), "terminate called after throwing.*\n.*early failure");
}

// The exception is thrown on a thread that named itself, and the log line must carry that name,
// the exception type and the redacted message.
TEST(PanicHookDeathTest, LogsUncaughtExceptionOnNamedThread) {
  testing::TempDir dir;
  const std::string home = testing::test_home().string();
  EXPECT_EXIT(
      {
        configure_child_logging(dir.path());
        install_panic_hook();
        std::thread([&] {
          pthread_setname_np(pthread_self(), "cull-runner");
          throw_uncaught(
              std::make_exception_ptr(std::runtime_error("open " + home + "/a.jpg failed")));
        }).join();
        _exit(6);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  const std::string log = read_log(dir.path());
  EXPECT_NE(
      log.find("][panic][ERROR] uncaught exception on thread 'cull-runner' at unknown location "
               "(exception type std::runtime_error): open <HOME>/a.jpg failed\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("fatal signal"), std::string::npos) << log;  // the abort is not reported twice
}

TEST(PanicHookDeathTest, NonTextPayload) {
  testing::TempDir dir;
  EXPECT_EXIT(
      {
        configure_child_logging(dir.path());
        install_panic_hook();
        throw_uncaught(std::make_exception_ptr(42));
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(read_log(dir.path())
                .find("on thread 'main' at unknown location (exception type int): "
                      "<non-string panic payload>\n"),
            std::string::npos)
      << read_log(dir.path());
}

// A raised SIGSEGV must be logged as one fixed line, and the process must still die by SIGSEGV.
TEST(PanicHookDeathTest, FatalSignalWritesFixedLineAndKeepsDefaultAction) {
  testing::TempDir dir;
  EXPECT_EXIT(
      {
        configure_child_logging(dir.path());
        install_panic_hook();
        log::info("run_marker", "before the crash");
        raise(SIGSEGV);
        _exit(7);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string log = read_log(dir.path());
  const auto before = log.find("][run_marker][INFO] before the crash\n");
  const auto fatal = log.find("][panic][ERROR] fatal signal SIGSEGV on thread 'main'\n");
  ASSERT_NE(before, std::string::npos) << log;
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_LT(before, fatal);
  // fatal points at the closing ']' of the stamp, so with a 22-character stamp its opening '['
  // sits 21 bytes earlier.
  EXPECT_EQ(log[fatal - 21], '[');  // the line starts with the 22-character UTC stamp
  // The fatal line starts right where the marker line ends, so nothing was written between them.
  EXPECT_EQ(log.find('\n', before) + 1, fatal - 21);
}

}  // namespace
}  // namespace lumivar::panic_hook
