#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace ostrella {

// The five choices of the main window that survive a restart, and the owner of "settings.json"
// beside the executable. The file is a stored format: compact JSON, the keys in the order of
// the members below, every character outside ASCII and every character unsafe in HTML written
// as a \u escape. Nothing here is validated: an index outside its list or an address that does
// not parse is kept and handed on as it is.
class AppSettings {
 public:
  std::optional<QString> SelectedTarget{};
  int32_t SelectedInterfaceIndex = 0;
  int32_t SelectedSpeedIndex = 3;
  std::optional<QString> SelectedFilePath{};
  std::optional<QString> ProgramAddress = QStringLiteral("0x8000000");

  // The stored choices. Never fails: a missing file gives the defaults for all five; so does an
  // unreadable or damaged one, or one that breaks any reading rule (strict JSON, exact-case
  // keys, a value of the wrong JSON type, a number outside 32 bits), with one warning in the
  // log that names the file and why it was not used.
  static AppSettings Load();

  // Replaces the file with these choices. Never fails and shows nothing; a failure is one
  // warning in the log. The new text goes to a temporary file beside it that is renamed over
  // it, so a failed save keeps the old file whole, and a file the user may not write is left
  // alone. A file that Load could not use is first kept beside it as "settings.json.bak".
  void Save() const;

  // The application's folder joined with "settings.json", fixed on first use.
  static std::filesystem::path FilePath();

  // Points FilePath elsewhere while it lives, so that tests never touch the file beside the
  // test executable. Nests: the previous path comes back when it ends.
  class ScopedFilePath {
   public:
    explicit ScopedFilePath(std::filesystem::path path);
    ~ScopedFilePath();
    ScopedFilePath(const ScopedFilePath&) = delete;
    ScopedFilePath& operator=(const ScopedFilePath&) = delete;

   private:
    std::optional<std::filesystem::path> previous_;
  };

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

}  // namespace ostrella
