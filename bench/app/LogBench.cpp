// A long log in the main window: a failing verify of a large chip logs thousands of lines, one
// by one from the worker. Each line is appended through the view model, as the operation's log
// callback does, and the event loop runs until the window has taken it and the log box has
// painted it; the cost of one append must stay far below a frame however long the log is.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/Models/AppSettings.h"
#include "app/Program.h"
#include "app/ViewModels/MainWindowViewModel.h"
#include "app/Views/MainWindow.h"
#include "app/Views/WidgetUiServices.h"
#include "bench/app/PaintCounter.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;
using Clock = std::chrono::steady_clock;

// The main window at its starting size over a view model with an empty packs folder and no
// probes; its settings file lives in a folder of its own.
struct BenchWindow {
  BenchWindow() {
    window.SetViewModel(&view_model);
    window.show();
    QApplication::processEvents();
  }

  QPlainTextEdit& LogBox() { return *window.findChild<QPlainTextEdit*>(QStringLiteral("tbLog")); }

  test::TempDir folder;
  AppSettings::ScopedFilePath settings{folder.Path() / "settings.json"};
  WidgetUiServices ui{[] { return static_cast<QWidget*>(MainWindow::Instance()); }};
  MainWindow window;
  MainWindowViewModel view_model{
      ui, FlashOperationService::Environment{
              .EnumerateProbes = [] { return std::vector<std::unique_ptr<DapAccessCmsisDap>>(); },
              .DefaultPacksDirectory = folder.Path() / "packs"}};
};

// A verify failure's line, different for every address.
QString VerifyLine(int index) {
  const auto address = static_cast<uint>(0x08000000 + index * 4);
  return QStringLiteral("校验失败: 地址 0x%1 期望 0x%2 实际 0xFFFFFFFF")
      .arg(address, 8, 16, QChar(u'0'))
      .arg(static_cast<uint>(index) * 2654435761u, 8, 16, QChar(u'0'))
      .toUpper();
}

// The time of each append, and of the first and the newest tenth of the log apart: a cost that
// grows with the log shows as the newest lines costing more than the first.
class AppendTimes {
 public:
  enum class Share { First, Middle, Newest };

  void Add(Milliseconds took, Share share) {
    total_ += took;
    worst_ = std::max(worst_, took);
    ++count_;
    if (share != Share::Middle) {
      Tenth& tenth = share == Share::First ? first_ : newest_;
      tenth.total += took;
      ++tenth.count;
    }
  }
  void Report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_mean_ms"] = total_.count() / std::max(count_, 1);
    state.counters[name + "_first_ms"] = first_.Mean();
    state.counters[name + "_newest_ms"] = newest_.Mean();
    state.counters[name + "_worst_ms"] = worst_.count();
  }

 private:
  struct Tenth {
    Milliseconds total{0};
    int count = 0;
    double Mean() const { return total.count() / std::max(count, 1); }
  };

  Milliseconds total_{0};
  Milliseconds worst_{0};
  int count_ = 0;
  Tenth first_;
  Tenth newest_;
};

void LogAppend(benchmark::State& state) {
  const QFont saved_font = QApplication::font();
  QApplication::setFont(Program::ApplicationFont());
  const auto lines = static_cast<int>(state.range(0));
  // The line taken into the view model and the log box's text; then also drawn.
  AppendTimes take;
  AppendTimes frame;
  bool whole_and_at_bottom = true;
  for (auto _ : state) {
    state.PauseTiming();
    BenchWindow bench;
    QPlainTextEdit& log_box = bench.LogBox();
    bench::PaintCounter painted(log_box.viewport());
    // The first line loads the glyphs; the log then starts empty again.
    bench.view_model.AppendLog(VerifyLine(0));
    bench.view_model.ClearLog();
    painted.WaitForPaint();
    state.ResumeTiming();
    for (int i = 0; i < lines; ++i) {
      const auto start = Clock::now();
      bench.view_model.AppendLog(VerifyLine(i));
      // Only the append, which the view model posts to the application object.
      QCoreApplication::sendPostedEvents(qApp, QEvent::MetaCall);
      const auto taken = Clock::now();
      if (!painted.WaitForPaint()) {
        state.SkipWithError("the log box did not paint an appended line");
        break;
      }
      const AppendTimes::Share share = i < lines / 10            ? AppendTimes::Share::First
                                       : i >= lines - lines / 10 ? AppendTimes::Share::Newest
                                                                 : AppendTimes::Share::Middle;
      take.Add(taken - start, share);
      frame.Add(Clock::now() - start, share);
    }
    state.PauseTiming();
    const QScrollBar* scroll = log_box.verticalScrollBar();
    // The text's last block is the empty one after the last line feed.
    whole_and_at_bottom &= log_box.document()->blockCount() == lines + 1 &&
                           scroll->value() == scroll->maximum() && scroll->maximum() > 0;
    state.ResumeTiming();
  }
  QApplication::setFont(saved_font);
  if (!whole_and_at_bottom) state.SkipWithError("the log box lost lines or left its bottom");
  take.Report(state, "take");
  frame.Report(state, "frame");
}
BENCHMARK(LogAppend)
    ->Name("log_append_1k")
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LogAppend)
    ->Name("log_append_10k")
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrella
