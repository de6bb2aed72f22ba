// The hex view over a whole 16 MiB chip image, as the window shows it: one full repaint of a
// 1200×800 viewport with nothing laid out yet (the first frame after a jump), at the top and
// scrolled to the end; and giving the control the document and showing it, with the memory
// that this leaves behind against a small document's.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QApplication>
#include <QScrollBar>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "app/Controls/CustomOffsetColumn.h"
#include "app/Controls/HexDocument.h"
#include "app/Controls/HexView.h"
#include "bench/app/PaintCounter.h"

namespace ostrella {
namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;
using Clock = std::chrono::steady_clock;

constexpr size_t kImageBytes = 16u << 20;
constexpr size_t kSmallBytes = 16u << 10;
constexpr QSize kViewport(1200, 800);

std::shared_ptr<HexDocument::Bytes> RandomImage(size_t size) {
  auto bytes = std::make_shared<HexDocument::Bytes>(size);
  std::mt19937_64 random(17);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t word = random();
    for (size_t k = 0; k < 8; ++k) (*bytes)[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  return bytes;
}

// Bytes that malloc has handed out and not taken back, over every arena and mapping.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The main window's hex view over a document, with a viewport of exactly 1200×800, shown
// offscreen.
struct BenchView {
  explicit BenchView(HexDocument& document) {
    view.SetDocument(&document);
    view.AddColumn(std::make_unique<CustomOffsetColumn>())->SetBaseAddress(0x08000000);
    view.AddColumn(std::make_unique<HexadecimalColumn>());
    view.AddColumn(std::make_unique<TextColumn>());
    view.resize(kViewport);
    view.show();
    QApplication::processEvents();
    // Whatever the frame and the scroll bar take, the viewport gets 1200×800.
    const QSize viewport = view.viewport()->size();
    view.resize(view.size() + (kViewport - viewport));
    QApplication::processEvents();
  }

  bool ViewportIsRight() const { return view.viewport()->size() == kViewport; }

  // One full repaint of the viewport into the window's backing store, where it stands inside
  // the control's frame.
  void Paint() { view.viewport()->repaint(); }

  HexView view;
  bench::PaintCounter counter{view.viewport()};
};

void hexview_paint_16mib(benchmark::State& state) {
  HexDocument document(RandomImage(kImageBytes));
  BenchView bench(document);
  if (!bench.ViewportIsRight()) {
    state.SkipWithError("the viewport is not 1200×800");
    return;
  }
  QScrollBar* vertical = bench.view.verticalScrollBar();
  Milliseconds top{0};
  Milliseconds end{0};
  Milliseconds warm{0};
  Milliseconds worst{0};
  for (auto _ : state) {
    for (const int position : {vertical->minimum(), vertical->maximum()}) {
      // The scroll bar redraws itself first; the frame is the viewport's alone.
      vertical->setValue(position);
      QApplication::processEvents();
      bench.view.InvalidateVisualLines();
      const auto start = Clock::now();
      bench.Paint();
      const Milliseconds frame = Clock::now() - start;
      (position == vertical->minimum() ? top : end) += frame;
      worst = std::max(worst, frame);
    }
    // The same frame again with every line laid out: a caret move or a selection.
    const auto start = Clock::now();
    bench.Paint();
    warm += Clock::now() - start;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["top_ms"] = top.count() / runs;
  state.counters["end_ms"] = end.count() / runs;
  state.counters["worst_ms"] = worst.count();
  state.counters["warm_ms"] = warm.count() / runs;
  state.counters["lines"] = bench.view.Layout().FullLines(kViewport.height());
}
BENCHMARK(hexview_paint_16mib)->Unit(benchmark::kMillisecond)->MinTime(2);

void hexview_open_16mib(benchmark::State& state) {
  HexDocument image(RandomImage(kImageBytes));
  HexDocument small(RandomImage(kSmallBytes));
  BenchView bench(image);
  if (!bench.ViewportIsRight()) {
    state.SkipWithError("the viewport is not 1200×800");
    return;
  }
  // Giving the view a document and letting it show: layout, scroll bars and the first frame,
  // as the event loop delivers them.
  const auto open = [&](HexDocument* document) {
    bench.view.SetDocument(document);
    QApplication::processEvents();
  };
  // What opening a document and showing it leaves allocated.
  const auto retained = [&](HexDocument& document) {
    open(nullptr);
    const size_t before = HeapInUse();
    open(&document);
    return static_cast<double>(HeapInUse()) - static_cast<double>(before);
  };
  retained(small);  // fonts and glyph caches, once per process
  const double small_retained = retained(small);
  const double image_retained = retained(image);

  Milliseconds opening{0};
  bool shown_every_time = true;
  for (auto _ : state) {
    state.PauseTiming();
    open(nullptr);
    const int paints = bench.counter.Paints();
    state.ResumeTiming();
    const auto start = Clock::now();
    open(&image);
    opening += Clock::now() - start;
    shown_every_time &= bench.counter.Paints() > paints;
  }
  if (!shown_every_time) state.SkipWithError("an open was not followed by a paint");
  const auto runs = static_cast<double>(state.iterations());
  state.counters["open_ms"] = opening.count() / runs;
  state.counters["retained_KiB"] = image_retained / 1024;
  state.counters["small_retained_KiB"] = small_retained / 1024;
}
BENCHMARK(hexview_open_16mib)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace ostrella
