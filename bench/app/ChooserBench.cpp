// The device chooser over the catalogue of a large packs folder: how long it takes to open,
// and how long one search keystroke takes to filter every row and repaint the list.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/Views/DeviceSelectionDialog.h"
#include "bench/app/PaintCounter.h"
#include "tests/app/common/TestCatalogue.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using bench::PaintCounter;
using Clock = std::chrono::steady_clock;

constexpr int kDeviceCount = 10000;

// 10,000 devices of ten vendors with the cores and memory sizes real packs give.
std::vector<DeviceInfo> LargeCatalogue() {
  const char* const vendors[] = {
      "STMicroelectronics", "NXP",      "Nordic Semiconductor", "Microchip",         "Renesas",
      "GigaDevice",         "Infineon", "Silicon Labs",         "Texas Instruments", "Nuvoton"};
  const char* const prefixes[] = {"STM32F", "LPC", "NRF52", "ATSAMD", "RA",
                                  "GD32F",  "XMC", "EFM32", "MSP432", "M48"};
  const char* const cores[] = {"Cortex-M0", "Cortex-M0+", "Cortex-M3",
                               "Cortex-M4", "Cortex-M7",  "Cortex-M33"};
  std::vector<DeviceInfo> devices;
  for (int i = 0; i < kDeviceCount; ++i) {
    const int vendor = i % 10;
    const unsigned ram_kib = 4u << (i % 8);
    const unsigned flash_kib = 16u << (i % 7);
    char ram[16];
    char flash[16];
    std::snprintf(ram, sizeof ram, "0x%X", ram_kib * 1024);
    std::snprintf(flash, sizeof flash, "0x%08X", flash_kib * 1024);
    std::vector<test::TestMemory> memories{{"Flash", flash}, {"RAM", ram}};
    if (i % 3 == 0) memories.push_back({"RAM", "0x8000"});
    devices.push_back(test::TestDevice(
        vendors[vendor], prefixes[vendor] + std::to_string(100000 + i * 7919 % 90000), cores[i % 6],
        std::move(memories), "Family" + std::to_string(i % 40)));
    devices.back().PackFileName = std::string(prefixes[vendor]) + ".pack";
  }
  return devices;
}

// The packs folder, made once per run in a temporary folder.
struct LargePacks {
  test::TempDir dir;
  std::vector<DeviceInfo> devices = LargeCatalogue();
  PackManager packs{test::MakeCatalogue(dir.Path() / "packs", devices)};
  // A device half-way down the list, the current one when the chooser opens.
  QString current = QString::fromStdString(devices[kDeviceCount / 2].DeviceName);

  static const LargePacks& Get() {
    static const LargePacks folder;
    return folder;
  }
};

// The chooser's users read Chinese: its sorting and lower-casing run under their locale,
// whose collation costs more than most.
class ChineseLocale {
 public:
  ChineseLocale() { QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China)); }
  ~ChineseLocale() { QLocale::setDefault(saved_); }
  ChineseLocale(const ChineseLocale&) = delete;
  ChineseLocale& operator=(const ChineseLocale&) = delete;

 private:
  QLocale saved_;
};

std::unique_ptr<QWidget> ShownOwner() {
  auto owner = std::make_unique<QWidget>();
  owner->resize(1000, 700);
  owner->show();
  QCoreApplication::processEvents();
  return owner;
}

// The chooser as ShowDialog opens it, with a device in the middle of the list selected.
std::unique_ptr<DeviceSelectionDialog> OpenChooser(QWidget* owner) {
  auto dialog = std::make_unique<DeviceSelectionDialog>(
      std::make_unique<DeviceSelectionViewModel>(LargePacks::Get().packs,
                                                 LargePacks::Get().current),
      owner);
  dialog->open();
  return dialog;
}

void ChooserOpen(benchmark::State& state) {
  const ChineseLocale locale;
  LargePacks::Get();
  const auto owner = ShownOwner();
  for (auto _ : state) {
    auto dialog = OpenChooser(owner.get());
    {
      PaintCounter painted(dialog->findChild<QListView*>()->viewport());
      if (!painted.WaitForPaint()) state.SkipWithError("the list was never painted");
    }
    state.PauseTiming();
    dialog.reset();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["devices"] = kDeviceCount;
}

// Alternately types a character and takes it back: each keystroke filters all 10,000 rows
// (the text is never blank) and repaints the list.
void ChooserKeystroke(benchmark::State& state) {
  const ChineseLocale locale;
  const auto owner = ShownOwner();
  const auto dialog = OpenChooser(owner.get());
  auto* search = dialog->findChild<QLineEdit*>();
  PaintCounter painted(dialog->findChild<QListView*>()->viewport());
  painted.WaitForPaint();
  QTest::keyClicks(search, "32");
  painted.WaitForPaint();

  double worst_ms = 0;
  bool typed = false;
  for (auto _ : state) {
    const auto start = Clock::now();
    QTest::keyClick(search, typed ? Qt::Key_Backspace : Qt::Key_F);
    if (!painted.WaitForPaint()) state.SkipWithError("the list was never repainted");
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    worst_ms = std::max(worst_ms, took.count() * 1000);
    typed = !typed;
  }
  state.counters["worst_ms"] = worst_ms;
  state.counters["devices"] = kDeviceCount;
}

BENCHMARK(ChooserOpen)->Name("chooser_open_10k")->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(ChooserKeystroke)
    ->Name("chooser_keystroke_10k")
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrella
