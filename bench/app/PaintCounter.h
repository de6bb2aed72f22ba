#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <chrono>

namespace ostrella::bench {

// Counts the paints of one widget, so a benchmark waits for the frame the user would see.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) : widget_(widget) { widget_->installEventFilter(this); }
  ~PaintCounter() override { widget_->removeEventFilter(this); }
  PaintCounter(const PaintCounter&) = delete;
  PaintCounter& operator=(const PaintCounter&) = delete;

  int Paints() const { return paints_; }

  // Runs the event loop until the widget has painted again; false after the deadline.
  bool WaitForPaint() {
    constexpr auto kDeadline = std::chrono::seconds(10);
    const int before = paints_;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (paints_ == before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return true;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget_ && event->type() == QEvent::Paint) ++paints_;
    return false;
  }

 private:
  QWidget* widget_;
  int paints_ = 0;
};

}  // namespace ostrella::bench
