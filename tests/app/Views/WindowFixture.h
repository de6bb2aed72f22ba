#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QMimeData>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/Models/AppSettings.h"
#include "app/Program.h"
#include "app/ViewModels/MainWindowViewModel.h"
#include "app/Views/DeviceSelectionDialog.h"
#include "app/Views/MainWindow.h"
#include "app/Views/WidgetUiServices.h"
#include "tests/app/common/AppTestWorkspace.h"
// Before any comparison of texts: every file of the executable must print them alike.
#include "tests/app/common/Printers.h"
#include "tests/app/common/TestFiles.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/shared/service/SimBench.h"

namespace ostrella::test {

// The application's font at one and a half times its size, as a user's larger desktop font
// would give it.
QFont LargerApplicationFont();

// A font for the whole application for the length of a test, the application's own unless
// another is given: the window's sizes are meant for it.
class ApplicationFontInUse {
 public:
  explicit ApplicationFontInUse(const QFont& font = Program::ApplicationFont()) {
    QApplication::setFont(font);
  }
  ~ApplicationFontInUse() { QApplication::setFont(saved_); }
  ApplicationFontInUse(const ApplicationFontInUse&) = delete;
  ApplicationFontInUse& operator=(const ApplicationFontInUse&) = delete;

 private:
  QFont saved_ = QApplication::font();
};

// The main window as the application makes it: the window first, then its view model over
// the real UI services (boxes and pickers owned by MainWindow::Instance), a catalogue of a few
// devices, a settings file of its own and a simulated USB on which a test plugs boards. The
// window is shown on the offscreen platform.
class WindowTest : public ::testing::Test, protected AppTestWorkspace {
 protected:
  WindowTest();
  ~WindowTest() override;

  // Makes the window, then the view model, binds them and shows the window.
  void Open();
  MainWindow& Window() { return *window_; }
  MainWindowViewModel& Vm() { return *vm_; }

  // A control of the window by its name; fails the test when there is none.
  template <typename T>
  T* Find(const char* name) {
    T* found = window_->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // Lets everything posted so far happen: property changes, layouts, repaints.
  static void Settle();
  // Clicks a button and lets its command start.
  void Click(const char* button);
  // Picks the file in the open picker that the window shows.
  void PickFile(const std::filesystem::path& file);
  // Types the search into the chooser, which must leave a single row, clicks that row and
  // confirms.
  static void ChooseTheOnlyMatch(DeviceSelectionDialog& chooser, const QString& search);

  // The log box, one entry per line.
  QStringList LogLines();

  // Drag data holding files, in order.
  static std::unique_ptr<QMimeData> Files(const std::vector<std::filesystem::path>& paths);
  // Drags the data over the control and drops it there; true when the drag was taken (as a
  // copy) and the drop accepted.
  static bool DragAndDrop(QWidget& target, const QMimeData& data);

  WidgetUiServices ui_{[] { return static_cast<QWidget*>(MainWindow::Instance()); }};

 private:
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<MainWindowViewModel> vm_;
};

}  // namespace ostrella::test
