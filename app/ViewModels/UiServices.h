#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace ostrella {

class PackManager;

// What the input dialog asks: its title, a label and a starting text for each of its two
// boxes, and the captions of its confirm and cancel buttons.
struct InputRequest {
  QString Title;
  QString FirstLabel;
  QString SecondLabel;
  QString FirstText;
  QString SecondText;
  QString ConfirmCaption;
  QString CancelCaption;

  friend bool operator==(const InputRequest&, const InputRequest&) = default;
};

// The two texts of the input dialog and whether the user confirmed them.
struct InputDialogResult {
  QString First;
  QString Second;
  bool Confirmed = false;

  friend bool operator==(const InputDialogResult&, const InputDialogResult&) = default;
};

// One entry of a file picker's type list, for example {"二进制文件", {"*.bin"}}.
struct FileTypeFilter {
  QString Name;
  QStringList Patterns;

  friend bool operator==(const FileTypeFilter&, const FileTypeFilter&) = default;
};

// What the save picker is asked for.
struct SaveFileRequest {
  QString Title;
  std::vector<FileTypeFilter> FileTypes;
  QString SuggestedFileName;
  QString DefaultExtension;

  friend bool operator==(const SaveFileRequest&, const SaveFileRequest&) = default;
};

// Everything a view model waits for from the user: the message box, the input dialog, the
// file pickers and the device chooser. View models never build windows; the application
// gives them the real implementation (modal windows owned by the main window) and tests a
// recording fake. Every call runs on the UI thread and completes when the user has answered.
class UiServices {
 public:
  virtual ~UiServices() = default;

  // Completes once the box has closed (by its button or its title bar).
  virtual QCoro::Task<> ShowMessage(QString message, QString title) = 0;
  virtual QCoro::Task<InputDialogResult> ShowInput(InputRequest request) = 0;
  // The chosen file as the percent-escaped path of its file URI; none when nothing was chosen.
  virtual QCoro::Task<std::optional<QString>> PickOpenFile() = 0;
  // The chosen local path; none when nothing was chosen. Fails with "无法获取主窗口" when
  // there is no main window to own the picker.
  virtual QCoro::Task<std::optional<QString>> PickSaveFile(SaveFileRequest request) = 0;
  // The device chooser over a catalogue: the confirmed device name, or none when cancelled.
  virtual QCoro::Task<std::optional<QString>> ChooseDevice(const PackManager& packs,
                                                           std::optional<QString> current) = 0;
};

}  // namespace ostrella
