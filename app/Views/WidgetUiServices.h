#pragma once

#include <QWidget>
#include <functional>

#include "app/ViewModels/UiServices.h"

namespace ostrella {

// The UI services as the application's windows: the message box, the input dialog, the file
// pickers and the device chooser, each modal and owned by the main window of the moment.
class WidgetUiServices final : public UiServices {
 public:
  // `main_window` gives the open main window, or null while there is none.
  explicit WidgetUiServices(std::function<QWidget*()> main_window);

  QCoro::Task<> ShowMessage(QString message, QString title) override;
  QCoro::Task<InputDialogResult> ShowInput(InputRequest request) override;
  QCoro::Task<std::optional<QString>> PickOpenFile() override;
  QCoro::Task<std::optional<QString>> PickSaveFile(SaveFileRequest request) override;
  QCoro::Task<std::optional<QString>> ChooseDevice(const PackManager& packs,
                                                   std::optional<QString> current) override;

 private:
  // The main window, or a failure "无法获取主窗口" when there is none.
  QWidget* RequireMainWindow() const;

  std::function<QWidget*()> main_window_;
};

}  // namespace ostrella
