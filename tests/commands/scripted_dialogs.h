// Native dialogs for tests: each call takes the next scripted answer and records what it was
// asked (titles, filters, suggested names). With no answer left, a dialog counts as closed.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "lib/native_dialogs.h"

namespace lumivar::testing {

// Thread-safe.
class ScriptedDialogs final : public lib::NativeDialogs {
 public:
  // One scripted answer: nothing (cancelled) or the chosen entries.
  using Answer = std::optional<std::vector<lib::ChosenEntry>>;

  // What one dialog was asked. Value type; copyable.
  struct Call {
    std::string kind;                 // "folder", "files", "save"
    std::optional<std::string> text;  // the title, or the suggested name of a save dialog
    std::vector<lib::FileFilter> filters;
  };

  void answer(Answer next) {
    std::scoped_lock lock(mutex_);
    answers_.push_back(std::move(next));
  }
  void answer_path(const std::filesystem::path& path) {
    answer(std::vector{lib::ChosenEntry{path, ""}});
  }
  void cancel() { answer(std::nullopt); }

  std::vector<Call> calls() const {
    std::scoped_lock lock(mutex_);
    return calls_;
  }

  lib::DialogAnswer<lib::ChosenEntry> pick_folder(
      const std::optional<std::string>& title) override {
    return first(next({"folder", title, {}}));
  }
  lib::DialogAnswer<std::vector<lib::ChosenEntry>> pick_files(
      const std::string& title, const std::vector<lib::FileFilter>& filters) override {
    return next({"files", title, filters});
  }
  lib::DialogAnswer<lib::ChosenEntry> save_file(
      const std::string& suggested_name, const std::vector<lib::FileFilter>& filters) override {
    return first(next({"save", suggested_name, filters}));
  }

 private:
  lib::DialogAnswer<std::vector<lib::ChosenEntry>> next(Call call) {
    std::scoped_lock lock(mutex_);
    calls_.push_back(std::move(call));
    if (answers_.empty()) return std::unexpected(lib::DialogClosed{"channel closed"});
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  static lib::DialogAnswer<lib::ChosenEntry> first(
      lib::DialogAnswer<std::vector<lib::ChosenEntry>> answer) {
    if (!answer) return std::unexpected(answer.error());
    if (!*answer || (*answer)->empty()) return std::nullopt;
    return (*answer)->front();
  }

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;  // guarded by mutex_
  std::vector<Call> calls_;     // guarded by mutex_
};

}  // namespace lumivar::testing
