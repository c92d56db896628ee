// Native file dialogs: the folder and file pickers and the save dialog that the picker and save
// commands show. The windowed program supplies the implementation (GTK's native file chooser);
// tests and the command driver supply scripted ones. The library sees only this interface.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumivar::lib {

// A named group of file extensions offered in a dialog. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct FileFilter {
  std::string name;                     // shown to the user, such as "JPG"
  std::vector<std::string> extensions;  // without the dot, such as "jpg"
};

// One item the user chose: its local path, or, for a location that has none (a remote folder
// of the file manager), its URL. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct ChosenEntry {
  std::optional<std::filesystem::path> path;
  std::string url;  // set when `path` is empty
};

// The dialog was never answered: the hand-over to the window's main thread failed (the program is
// ending). `reason` is the channel's own text. Value type; copyable.
// Not thread-safe: const methods may run concurrently; mutation needs external locking.
struct DialogClosed {
  std::string reason;
};

// What a dialog answers: nothing when the user cancelled, else the choice.
template <class Choice>
using DialogAnswer = std::expected<std::optional<Choice>, DialogClosed>;

// Thread-safe. Each call blocks until the user closes the dialog, so it must not be made on the
// main (UI) thread, which runs the dialog.
class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  // A folder dialog, with a title when one is given.
  virtual DialogAnswer<ChosenEntry> pick_folder(const std::optional<std::string>& title) = 0;
  // A dialog for one or more files, offering `filters` in order (none: every file).
  virtual DialogAnswer<std::vector<ChosenEntry>> pick_files(
      const std::string& title, const std::vector<FileFilter>& filters) = 0;
  // A save dialog without a title, proposing `suggested_name` and offering `filters`; it asks
  // before an existing file is chosen.
  virtual DialogAnswer<ChosenEntry> save_file(const std::string& suggested_name,
                                              const std::vector<FileFilter>& filters) = 0;
};

}  // namespace lumivar::lib
