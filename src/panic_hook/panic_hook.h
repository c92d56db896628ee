// The panic hook turns an unrecoverable failure on any thread into log records before the process
// ends. Two kinds of failure reach it: an exception that no handler catches (std::terminate), which
// is logged at Error under the target "panic" with the thread name and the redacted message cut at
// 2,000 characters; and a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), for which only
// async-signal-safe work is possible: one fixed line is written with write(2) to the log file and
// to standard output, then the signal is raised again with its default action. Before logging is
// configured the hook defers to the previously installed terminate handler (the default report on
// standard error) and writes nothing for signals.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace lumivar::panic_hook {

inline constexpr std::string_view PANIC_LOG_TARGET = "panic";
// Longest message logged whole, in Unicode scalar values.
inline constexpr std::size_t PANIC_MESSAGE_MAX_CHARS = 2000;
// Appended to a cut message: U+2026, a blank and "[truncated]".
inline constexpr std::string_view TRUNCATION_SUFFIX = "\xE2\x80\xA6 [truncated]";
// The message of a failure whose payload is not text.
inline constexpr std::string_view NON_STRING_PAYLOAD = "<non-string panic payload>";

// What the hook knows of one failure. Value type; copyable.
// Immutable; safe to share.
struct PanicInfo {
  std::string thread_name;  // "main", the thread's name, or "<unnamed>"
  std::string location;     // where it happened, as far as known
  std::string message;      // the payload's text, or NON_STRING_PAYLOAD
};

// The payload's text: what() of a std::exception, the text of a thrown const char* or std::string;
// NON_STRING_PAYLOAD for anything else (and for a null pointer).
std::string panic_payload_text(std::exception_ptr payload);

// "main" on the process's main thread; else the thread's name, "<unnamed>" when it has none.
std::string current_thread_name();

// Keeps the first PANIC_MESSAGE_MAX_CHARS characters of `message` and appends TRUNCATION_SUFFIX
// when it is longer; a message of exactly the limit is kept whole. Invalid UTF-8 is replaced first.
std::string truncate_panic_message(std::string_view message);

// The text of the Error record: "uncaught exception on thread '{thread}' at {location}: {message}",
// with message and location redacted against the home-folder patterns and the message cut.
std::string format_panic_record(const PanicInfo& info);

// Logs the failure at Error under "panic" and flushes every output. Returns false, logging nothing,
// when logging is not configured.
bool log_panic(const PanicInfo& info);

// Installs the terminate handler (keeping the previous one for the unconfigured case) and the
// fatal-signal handlers. Call first thing in main; later calls do nothing.
void install_panic_hook();

}  // namespace lumivar::panic_hook
