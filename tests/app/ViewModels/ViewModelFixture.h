#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "app/Models/AppSettings.h"
#include "app/ViewModels/MainWindowViewModel.h"
#include "tests/app/common/AppTestWorkspace.h"
#include "tests/app/common/FakeUiServices.h"
#include "tests/app/common/TestFiles.h"
// Before any comparison of texts: every file of the executable must print them alike.
#include "tests/app/common/Printers.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/shared/service/SimBench.h"

namespace ostrella::test {

// A main window view model over a fresh settings file, an empty packs folder (so its targets
// are the built-in ones), the recording UI fake and a simulated USB on which a test plugs
// boards. Nothing of it touches the files beside the test executable.
class ViewModelTest : public ::testing::Test, protected AppTestWorkspace {
 protected:
  ViewModelTest();
  ~ViewModelTest() override;

  // The view model, built on first use, so a test can write the settings file first.
  MainWindowViewModel& Vm();
  // Drops the view model; the next Vm() builds a new one.
  void Rebuild() { vm_.reset(); }

  // Runs the command to its end (the chips run on the virtual clock; this only keeps a hang
  // from holding up the suite), then lets every change posted meanwhile land.
  void Run(Command* command);
  void RunFileOpen(const QString& path, MainWindowViewModel::PathForm form);
  // Delivers the changes posted so far to the UI thread.
  static void Settle();

  // The log box, one entry per line.
  QStringList LogLines();
  // Every message box shown so far as {text, title}.
  std::vector<QStringList> Messages() const;
  // The view model's own console lines, without time stamp and category, at `level` ("INFO ",
  // "ERROR").
  std::vector<std::string> ConsoleLines(std::string_view level);

  // `path` as the file picker's URI gives it (percent escapes).
  static QString PickerUri(const std::filesystem::path& path);

  FakeUiServices ui_;

 private:
  std::unique_ptr<MainWindowViewModel> vm_;
};

}  // namespace ostrella::test
