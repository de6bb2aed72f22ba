// Renders the windows a user sees to PNG files, in the light and the dark look: the main window
// in the simple mode at first start and with a device and a file chosen, in the advanced mode
// empty and with a chip read, the device chooser with a search typed, a message box and the
// input dialog. The chip is a simulated STM32F103RC behind a simulated probe.
//
//   app_screenshots OUTPUT_FOLDER     (on any Qt platform; scripts/screenshots uses offscreen)
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/App.h"
#include "app/Models/AppSettings.h"
#include "app/Program.h"
#include "app/ViewModels/MainWindowViewModel.h"
#include "app/Views/DeviceSelectionDialog.h"
#include "app/Views/InputDialog.h"
#include "app/Views/MainWindow.h"
#include "app/Views/MessageBox.h"
#include "app/Views/WidgetUiServices.h"
#include "core/Logging/LogManager.h"
#include "core/Utils/PathUtils.h"
#include "tests/app/common/DialogLookup.h"
#include "tests/app/common/RunningTask.h"
#include "tests/app/common/TestCatalogue.h"
#include "tests/app/common/TestFiles.h"
#include "tests/common/TestData.h"
#include "tests/common/VirtualClock.h"
#include "tests/shared/service/SimBench.h"

namespace ostrella {
namespace {

using namespace Qt::StringLiterals;
namespace fs = std::filesystem;
using test::TestDevice;

constexpr int kWait = 60000;

// The palette a desktop in dark mode hands to Qt.
QPalette DarkPalette() {
  QPalette dark;
  const QColor window(0x2B, 0x2B, 0x2B), base(0x1E, 0x1E, 0x1E), text(0xEE, 0xEE, 0xEE);
  const QColor disabled(0x80, 0x80, 0x80);
  dark.setColor(QPalette::Window, window);
  dark.setColor(QPalette::WindowText, text);
  dark.setColor(QPalette::Base, base);
  dark.setColor(QPalette::AlternateBase, window);
  dark.setColor(QPalette::Text, text);
  dark.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3A));
  dark.setColor(QPalette::ButtonText, text);
  dark.setColor(QPalette::ToolTipBase, base);
  dark.setColor(QPalette::ToolTipText, text);
  dark.setColor(QPalette::PlaceholderText, disabled);
  dark.setColor(QPalette::Highlight, QColor(0x2F, 0x6F, 0xD0));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
  dark.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x40));
  dark.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x30));
  dark.setColor(QPalette::Dark, QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::Shadow, Qt::black);
  for (const QPalette::ColorRole role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    dark.setColor(QPalette::Disabled, role, disabled);
  }
  return dark;
}

constexpr size_t kDemoFirmwareSize = 64 * 1024;

// Firmware that looks like firmware in the hex view: a vector table, some code and strings.
std::vector<uint8_t> DemoFirmware() {
  std::vector<uint8_t> bytes;
  const auto word = [&bytes](uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  // Initial stack, reset handler, the other handlers; the reserved entries are zero.
  word(0x20010000);
  word(0x08000131);
  for (uint32_t entry = 2; entry < 0x130 / 4; ++entry) {
    const bool reserved = (entry >= 7 && entry <= 10) || entry == 13;
    word(reserved ? 0 : 0x0800012F);
  }
  const uint8_t code[] = {0xFE, 0xE7, 0x00, 0xBF, 0x80, 0xB5, 0x00, 0xAF, 0x0A, 0x4B, 0x1B, 0x68,
                          0x03, 0xF0, 0x01, 0x03, 0x00, 0x2B, 0xFA, 0xD0, 0x08, 0x4A, 0x13, 0x68,
                          0x43, 0xF4, 0x80, 0x33, 0x13, 0x60, 0x00, 0xBF, 0xFE, 0xE7, 0x00, 0xBF};
  for (int i = 0; i < 12; ++i) bytes.insert(bytes.end(), std::begin(code), std::end(code));
  const std::string text = "Ostrella demo firmware v1.2 - blinky on PC13\0Build 2024-05-01\0";
  bytes.insert(bytes.end(), text.begin(), text.end());
  // Erased flash after it, to a size whose download shows its progress for a while.
  bytes.resize(kDemoFirmwareSize, 0xFF);
  return bytes;
}

class Studio {
 public:
  explicit Studio(fs::path output) : output_(std::move(output)) {
    fs::create_directories(output_);
    test::MakeCatalogue(
        packs_.Path(), {TestDevice("STMicroelectronics", "STM32F103C8", "Cortex-M3",
                                   {{"RAM", "0x5000"}, {"Flash", "0x10000"}}),
                        TestDevice("STMicroelectronics", "STM32F103RC", "Cortex-M3",
                                   {{"RAM", "0x10000"}, {"Flash", "0x40000"}}),
                        TestDevice("STMicroelectronics", "STM32F103ZE", "Cortex-M3",
                                   {{"RAM", "0x10000"}, {"Flash", "0x80000"}}),
                        TestDevice("STMicroelectronics", "STM32F407VG", "Cortex-M4",
                                   {{"RAM", "0x20000"}, {"RAM", "0x10000"}, {"Flash", "0x100000"}}),
                        TestDevice("STMicroelectronics", "STM32L476RGTx", "Cortex-M4",
                                   {{"RAM", "0x18000"}, {"RAM", "0x8000"}, {"Flash", "0x100000"}}),
                        TestDevice("STMicroelectronics", "STM32H743VITx", "Cortex-M7",
                                   {{"RAM", "0x80000"}, {"RAM", "0x20000"}, {"Flash", "0x200000"}}),
                        TestDevice("GigaDevice", "GD32F103C8", "Cortex-M3",
                                   {{"RAM", "0x5000"}, {"Flash", "0x10000"}}),
                        TestDevice("Nordic Semiconductor", "nRF52840_xxAA", "Cortex-M4",
                                   {{"RAM", "0x40000"}, {"Flash", "0x100000"}})});
    bench_.Plug(sim::Preset::Stm32F103Rc, sim::ProbeFlavour::Hid);
    firmware_ = test::WriteBytes(files_.Path(), "blinky.bin", DemoFirmware());
  }

  void RenderLook(const QString& look, const QPalette& palette) {
    QApplication::setPalette(palette);
    look_ = look;
    fs::remove(settings_.Path() / "settings.json");
    Open();

    Save(*window_, u"simple-first-start"_s);

    vm_->SetSelectedTarget(u"STM32F103RC"_s);
    Wait(vm_->HandleFileOpen(QString::fromStdString(PathToUtf8(firmware_)),
                             MainWindowViewModel::PathForm::LocalPath));
    vm_->SetProgramAddress(u"0x08000000"_s);
    Save(*window_, u"simple-device-and-file"_s);

    // The simulated chip runs on the virtual clock, so a download can end between two polls of
    // the event loop: the window is taken as it stands when the progress first passes 30 %,
    // before the updates queued behind that one reach it.
    QPixmap under_way;
    const QMetaObject::Connection progress =
        QObject::connect(vm_.get(), &MainWindowViewModel::DownloadProgressChanged, window_.get(),
                         [&](double percent) {
                           if (under_way.isNull() && vm_->IsDownloading() && percent >= 30) {
                             under_way = window_->grab();
                           }
                         });
    Finish(RunningTask<void>(vm_->DownloadCommand()->Execute()), "the download is still running");
    QObject::disconnect(progress);
    if (under_way.isNull()) throw std::runtime_error("the download showed no progress");
    SavePixmap(under_way, u"simple-downloading"_s);

    vm_->SwitchModeCommand()->Execute();
    vm_->ClearLog();
    Settle();
    Save(*window_, u"advanced-empty"_s);

    Wait(vm_->DownloadCommand()->Execute());
    Wait(vm_->ReadFullChipCommand()->Execute());
    Save(*window_, u"advanced-chip-read"_s);

    ShowDialog<DeviceSelectionDialog>(
        vm_->SelectDeviceCommand(), [](DeviceSelectionDialog& chooser) {
          QTest::keyClicks(chooser.findChild<QLineEdit*>(u"searchBox"_s), u"stm32f1"_s);
        });
    ShowDialog<InputDialog>(vm_->ReadPartialChipCommand(), [](InputDialog&) {});
    vm_->SetSelectedFilePath(QString());
    ShowDialog<MessageBox>(vm_->DownloadCommand(), [](MessageBox&) {});
    Close();
  }

 private:
  void Open() {
    window_ = std::make_unique<MainWindow>();
    vm_ = std::make_unique<MainWindowViewModel>(ui_, test::SimBench::Environment(packs_.Path()));
    window_->SetViewModel(vm_.get());
    window_->show();
    Settle();
  }

  void Close() {
    window_->close();
    vm_.reset();
    window_.reset();
  }

  // Opens a dialog through the command, lets `prepare` work it, saves it, then closes it and
  // waits for the command to end.
  template <typename Dialog, typename Prepare>
  void ShowDialog(Command* command, Prepare prepare) {
    const RunningTask<void> ended(command->Execute());
    Dialog* dialog = WaitForShownDialog<Dialog>(*window_, kWait);
    if (dialog == nullptr) {
      if (ended.IsDone()) ended.Get();
      throw std::runtime_error("the dialog did not show");
    }
    prepare(*dialog);
    Settle();
    Save(*dialog, QString::fromLatin1(Dialog::staticMetaObject.className()).section(u"::"_s, -1));
    dialog->reject();
    Finish(ended);
  }

  static void Wait(QCoro::Task<> task) {
    Finish(RunningTask<void>(std::move(task)));
    Settle();
  }

  // Waits for a task to end; one that failed ends the run with its own error.
  static void Finish(const RunningTask<void>& task, const char* still_running = "still running") {
    if (!task.WaitUntilDone(kWait)) throw std::runtime_error(still_running);
    task.Get();
  }

  static void Settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  }

  void Save(QWidget& widget, const QString& scene) {
    Settle();
    SavePixmap(widget.grab(), scene);
  }

  void SavePixmap(const QPixmap& picture, const QString& scene) {
    const QString file = QDir(QString::fromStdString(PathToUtf8(output_)))
                             .filePath(scene + u"-"_s + look_ + u".png"_s);
    if (!picture.save(file)) throw std::runtime_error("cannot write " + file.toStdString());
    std::printf("%s\n", qPrintable(file));
  }

  fs::path output_;
  test::TempDir settings_;
  AppSettings::ScopedFilePath settings_path_{settings_.Path() / "settings.json"};
  test::TempDir packs_;
  test::TempDir files_;
  test::SimBench bench_;
  fs::path firmware_;
  WidgetUiServices ui_{[] { return static_cast<QWidget*>(MainWindow::Instance()); }};
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<MainWindowViewModel> vm_;
  QString look_;
};

}  // namespace
}  // namespace ostrella

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: app_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  const std::filesystem::path output = ostrella::Utf8ToPath(argv[1]);
  ostrella::ScopedClock installed(ostrella::TestClock());
  // The same application object, look, font and translations as the product.
  std::unique_ptr<ostrella::App> app = ostrella::Program::BuildUiApp(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  app->Initialize();
  try {
    ostrella::Studio studio(output);
    studio.RenderLook(QStringLiteral("light"), QApplication::style()->standardPalette());
    studio.RenderLook(QStringLiteral("dark"), ostrella::DarkPalette());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "screenshots failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
