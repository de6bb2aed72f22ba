#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include "app/Models/AppSettings.h"
#include "core/Utils/Clock.h"
#include "core/Utils/PathUtils.h"
#include "tests/common/VirtualClock.h"

// Every application test process runs on the virtual clock, like the other tests, with one
// QApplication for its whole life (CTest sets QT_QPA_PLATFORM=offscreen). Listing the tests
// needs no platform, so discovery works without one.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ostrella::ScopedClock installed(ostrella::TestClock());
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  QApplication application(argc, argv);
  // Whatever saves the settings (a window that closes) writes into a folder of this process,
  // never beside the test executable that other test processes share. A test that looks at
  // the file points it at a folder of its own.
  QTemporaryDir settings_folder;
  if (!settings_folder.isValid()) return 1;
  ostrella::AppSettings::ScopedFilePath settings_file(
      ostrella::Utf8ToPath(settings_folder.filePath("settings.json").toStdString()));
  return RUN_ALL_TESTS();
}

// Unicorn's code bitmap, as in the other tests' main (the application tests run the simulator).
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
