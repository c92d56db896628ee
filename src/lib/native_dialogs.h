// Native file dialogs: the folder and file pickers and the save dialog that the picker commands
// show. The windowed program supplies the implementation; the library sees only this interface.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumivar::lib {

struct FileFilter {
  std::string name;                     // shown to the user, such as "Images"
  std::vector<std::string> extensions;  // without the dot, such as "jpg"
};

// Thread-safe. Each call blocks until the user closes the dialog, so it must not be made on the
// main (UI) thread, which runs the dialog.
class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  // The chosen folder, or empty when the user cancelled.
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
  // The chosen files (several when `multiple`), or none when the user cancelled.
  virtual std::vector<std::filesystem::path> pick_files(const std::string& title,
                                                        const std::vector<FileFilter>& filters,
                                                        bool multiple) = 0;
  // The path to save to, or empty when the user cancelled.
  virtual std::optional<std::filesystem::path> save_file(const std::string& title,
                                                         const std::string& suggested_name) = 0;
};

}  // namespace lumivar::lib
