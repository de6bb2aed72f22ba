/*
 * Implements UiServices with modal Qt dialogs over whatever window main_window_ returns at the
 * moment of each call. The message, input and device dialogs get that window even when it is null.
 * The two file pickers require it, throwing first, then build a QFileDialog on the heap and hand
 * it to ChosenFile, which shows it through ShowModal and drops it once the answer is read.
 */
#include "app/Views/WidgetUiServices.h"

#include <QFileDialog>
#include <QUrl>
#include <utility>

#include "app/Views/DeviceSelectionDialog.h"
#include "app/Views/InputDialog.h"
#include "app/Views/MessageBox.h"
#include "app/Views/ModalDialog.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {
namespace {

// "Name (*.a *.b)": the form in which a file dialog takes a filter.
QString FilterText(const FileTypeFilter& filter) {
  // Name "Hex" with patterns {"*.hex", "*.ihx"} gives "Hex (*.hex *.ihx)".
  return filter.Name + QStringLiteral(" (") + filter.Patterns.join(u' ') + u')';
}

// Shows a file dialog and answers its first chosen file, or none when it was cancelled.
QCoro::Task<std::optional<QString>> ChosenFile(QFileDialog* picker) {
  // Deleted later once this coroutine ends; if the main window took the dialog with it first, the
  // guard reads null instead.
  const OneShotDialog dialog(picker);
  // An Accepted result does not prove the dialog still exists on resuming, so the null check
  // stands before selectedFiles is read.
  if (co_await ShowModal(dialog.get()) != QDialog::Accepted || !dialog) co_return std::nullopt;
  const QStringList files = dialog->selectedFiles();
  if (files.isEmpty()) co_return std::nullopt;
  co_return files.first();
}

}  // namespace

WidgetUiServices::WidgetUiServices(std::function<QWidget*()> main_window)
    : main_window_(std::move(main_window)) {}

QWidget* WidgetUiServices::RequireMainWindow() const {
  QWidget* window = main_window_();
  // Thrown before any dialog is built, so the awaiting task fails with this Exception.
  if (!window) throw Exception("无法获取主窗口");
  return window;
}

QCoro::Task<> WidgetUiServices::ShowMessage(QString message, QString title) {
  // The window may be null here; MessageBox then completes without showing anything.
  co_await MessageBox::ShowDialog(main_window_(), std::move(message), std::move(title));
}

QCoro::Task<InputDialogResult> WidgetUiServices::ShowInput(InputRequest request) {
  co_return co_await InputDialog::ShowDialog(main_window_(), std::move(request));
}

QCoro::Task<std::optional<QString>> WidgetUiServices::PickOpenFile() {
  // Parented to the main window, so the dialog is destroyed along with it.
  auto* dialog = new QFileDialog(RequireMainWindow(), QStringLiteral("选择文件"));
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setNameFilters({QStringLiteral("Supported Files (*.hex *.bin *.elf *.axf)"),
                          QStringLiteral("All Files (*)")});
  const std::optional<QString> path = co_await ChosenFile(dialog);
  if (!path) co_return std::nullopt;
  // The path as its file URI writes it: forward slashes, a blank or a non-ASCII character
  // percent-escaped. The view model decodes it.
  co_return QUrl::fromLocalFile(*path).path(QUrl::FullyEncoded);
}

QCoro::Task<std::optional<QString>> WidgetUiServices::PickSaveFile(SaveFileRequest request) {
  auto* dialog = new QFileDialog(RequireMainWindow(), request.Title);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  QStringList filters;
  for (const FileTypeFilter& type : request.FileTypes) filters.append(FilterText(type));
  dialog->setNameFilters(filters);
  QString suffix = request.DefaultExtension;
  // ".hex" becomes "hex", the form setDefaultSuffix takes; a name typed without an extension then
  // gets it appended.
  if (suffix.startsWith(u'.')) suffix.remove(0, 1);
  dialog->setDefaultSuffix(suffix);
  // Preselects the suggested name in the dialog's file name box.
  dialog->selectFile(request.SuggestedFileName);
  co_return co_await ChosenFile(dialog);
}

QCoro::Task<std::optional<QString>> WidgetUiServices::ChooseDevice(const PackManager& packs,
                                                                   std::optional<QString> current) {
  co_return co_await DeviceSelectionDialog::ShowDialog(main_window_(), packs, std::move(current));
}

}  // namespace ostrella
