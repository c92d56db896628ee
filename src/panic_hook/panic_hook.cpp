/*
 * Turns uncaught exceptions and fatal signals into log lines before the process ends.
 * install_panic_hook sets both paths once. on_terminate builds a PanicInfo and passes it through
 * log_panic, which formats, redacts and truncates it. on_fatal_signal writes one line by hand with
 * write(2). The two paths share terminate_logged, so the abort() that ends a logged terminate is
 * not reported again as SIGABRT.
 */
#include "panic_hook/panic_hook.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "error_redaction/error_redaction.h"
#include "json/strict_json.h"
#include "lib/logging.h"
#include "time_fmt/time_fmt.h"

namespace lumivar::panic_hook {
namespace {

// Kept so the unconfigured case can hand over to the default report.
std::terminate_handler previous_terminate_handler = nullptr;
// Set once the terminate handler has logged, so that the SIGABRT of its std::abort() is not
// reported a second time.
volatile sig_atomic_t terminate_logged = 0;

// Each signal here gets the same handler in install_panic_hook.
constexpr std::array<int, 5> FATAL_SIGNALS = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "signal";
}

// A fixed-size line builder for the signal handler: no allocation, no locale, no stdio.
class SignalLine {
 public:
  void append(const char* text) {
    while (*text != '\0' && size_ < sizeof(buffer_)) buffer_[size_++] = *text++;
  }
  // Digits are produced least significant first into `digits`, padded with zeros up to `width`,
  // then copied out in reverse. For example, 7 with width 2 yields "07". Negative values are
  // written as 0.
  void append_number(int64_t value, int width) {
    char digits[24];
    int n = 0;
    uint64_t v = value < 0 ? 0 : static_cast<uint64_t>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 24);
    while (n < width && n < 24) digits[n++] = '0';
    while (n > 0 && size_ < sizeof(buffer_)) buffer_[size_++] = digits[--n];
  }
  const char* data() const { return buffer_; }
  std::size_t size() const { return size_; }

 private:
  char buffer_[256];
  std::size_t size_ = 0;
};

// Retries on EINTR and gives up silently on any other error, since nothing more can be done from a
// signal handler.
void write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Runs in a signal context: only async-signal-safe calls from here on.
void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  const char* path = log::log_file_path_for_signal_handler();
  // No line is written when there is no log file path. None is written either for the SIGABRT
  // raised by on_terminate's own abort() after it has logged.
  if (path != nullptr && !(sig == SIGABRT && terminate_logged != 0)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t secs = now.tv_sec < 0 ? 0 : now.tv_sec;
    int64_t year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    // The day count since the epoch fills year, month and day. The remainder gives the time of
    // day: for example, rem = 3725 prints as 01:02:05.
    time_fmt::civil_from_days(secs / 86400, year, month, day);
    const int64_t rem = secs % 86400;
    char thread[17] = {};
    prctl(PR_GET_NAME, thread, 0, 0, 0);

    SignalLine line;
    line.append("[");
    line.append_number(year, 4);
    line.append("-");
    line.append_number(month, 2);
    line.append("-");
    line.append_number(day, 2);
    line.append("][");
    line.append_number(rem / 3600, 2);
    line.append(":");
    line.append_number((rem % 3600) / 60, 2);
    line.append(":");
    line.append_number(rem % 60, 2);
    line.append("][panic][ERROR] fatal signal ");
    line.append(signal_name(sig));
    line.append(" on thread '");
    // The process ID equals the thread ID only on the main thread, matching the naming rule of
    // current_thread_name.
    line.append(getpid() == gettid() ? "main" : (thread[0] != '\0' ? thread : "<unnamed>"));
    line.append("'\n");

    // The file is opened anew for each line, so the handler holds no descriptor between signals.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      write_fully(fd, line.data(), line.size());
      ::close(fd);
    }
    write_fully(STDOUT_FILENO, line.data(), line.size());
  }
  errno = saved_errno;
  // SA_RESETHAND restored the default action: this ends the process the way the signal would have.
  raise(sig);
}

// The exception's type, demangled, as the best location C++ offers for an uncaught exception.
std::string current_exception_location() {
  // The type is read from the exception currently being handled, which is null when terminate was
  // called without one.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown location";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return fmt::format("unknown location (exception type {})",
                     status == 0 && demangled ? demangled.get() : type->name());
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  // A second entry means the hook itself failed or recursed, so it aborts at once instead of
  // logging again.
  if (entered.exchange(true)) std::abort();  // a failure inside the hook itself
  if (!log::is_configured()) {
    // Before logging is configured, the previous handler gives its own report. The abort below
    // covers a previous handler that returns.
    if (previous_terminate_handler != nullptr) previous_terminate_handler();
    std::abort();
  }
  const std::exception_ptr payload = std::current_exception();
  PanicInfo info{current_thread_name(), current_exception_location(),
                 payload ? panic_payload_text(payload)
                         : std::string("std::terminate called without an active exception")};
  log_panic(info);
  // Set just before abort(), so the SIGABRT handler recognises this abort as already logged.
  terminate_logged = 1;
  std::abort();
}

// An alternate stack so that a stack overflow of the installing (main) thread can still be logged.
void install_alternate_stack() {
  // Static, so the memory outlives this call and stays registered for the whole process.
  static std::array<std::byte, 64 * 1024> alternate_stack;
  stack_t ss{};
  ss.ss_sp = alternate_stack.data();
  ss.ss_size = alternate_stack.size();
  sigaltstack(&ss, nullptr);
}

}  // namespace

std::string panic_payload_text(std::exception_ptr payload) {
  if (!payload) return std::string(NON_STRING_PAYLOAD);
  try {
    // Rethrowing lets the catch clauses pick out the payload's type in order: std::exception
    // first, then std::string, then const char*.
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? std::string(text) : std::string(NON_STRING_PAYLOAD);
  } catch (...) {
    return std::string(NON_STRING_PAYLOAD);
  }
}

std::string current_thread_name() {
  // The process ID equals the thread ID only on the main thread.
  if (getpid() == gettid()) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0 || name[0] == '\0')
    return "<unnamed>";
  return name;
}

std::string truncate_panic_message(std::string_view message) {
  std::string text = json::to_valid_utf8(message);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only lead bytes start a character, so `chars` counts scalar values. The cut happens at the
    // lead byte of character 2,001, so a message of exactly 2,000 characters passes whole. Because
    // the text was made valid UTF-8 first, the cut never splits a sequence.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == PANIC_MESSAGE_MAX_CHARS) {
      text.resize(i);
      text.append(TRUNCATION_SUFFIX);
      return text;
    }
    ++chars;
  }
  return text;
}

std::string format_panic_record(const PanicInfo& info) {
  // Home paths are redacted before truncation, so the limit applies to the redacted text.
  const std::string message = truncate_panic_message(error_redaction::redact_home_path_matches(
      info.message, error_redaction::home_path_patterns()));
  return fmt::format("uncaught exception on thread '{}' at {}: {}", info.thread_name,
                     error_redaction::redact_to_string(info.location), message);
}

bool log_panic(const PanicInfo& info) {
  if (!log::is_configured()) return false;
  log::error(PANIC_LOG_TARGET, format_panic_record(info));
  // Flushing here matters because abort() follows at once in on_terminate.
  log::flush();
  return true;
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The previous handler is saved, so on_terminate can still defer to it before logging is
    // configured.
    previous_terminate_handler = std::set_terminate(on_terminate);
    install_alternate_stack();
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action, so the raise at the end of the handler kills the
    // process. SA_NODEFER lets that raise be delivered while still inside the handler. SA_ONSTACK
    // runs the handler on the alternate stack.
    action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    for (const int sig : FATAL_SIGNALS) sigaction(sig, &action, nullptr);
  });
}

}  // namespace lumivar::panic_hook
