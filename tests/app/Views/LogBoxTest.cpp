#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextDocument>
#include <thread>

#include "tests/app/Views/WindowFixture.h"

namespace ostrella::test {
namespace {

using namespace Qt::StringLiterals;

class LogBoxTest : public WindowTest {
 protected:
  void SetUp() override {
    Open();
    box_ = Find<QPlainTextEdit>("tbLog");
    ASSERT_NE(box_, nullptr);
  }

  void AppendLines(int count, const QString& prefix) {
    for (int i = 0; i < count; ++i) Vm().AppendLog(prefix + QString::number(i));
    Settle();
  }

  QScrollBar& Scroll() { return *box_->verticalScrollBar(); }

  QPlainTextEdit* box_ = nullptr;
};

// Each line, from the UI thread or a worker, joins the end of the box's text: nothing shown
// before is taken out and set again, so a long log costs no more per line than a short one.
// The view model's LogText still holds the whole text and raises its change with every line,
// each time after announcing what it appended.
TEST_F(LogBoxTest, EachLineIsAddedAtTheEndOfWhatTheBoxShows) {
  AppendLines(3, u"已有的行 "_s);
  QSignalSpy edits(box_->document(), &QTextDocument::contentsChange);
  QSignalSpy changes(&Vm(), &MainWindowViewModel::LogTextChanged);
  QSignalSpy appended(&Vm(), &MainWindowViewModel::LogTextAppended);
  const QStringList lines{u"校验失败: 地址 0x08000000"_s, u"second"_s, u"from a worker"_s};
  Vm().AppendLog(lines[0]);
  Vm().AppendLog(lines[1]);
  std::thread worker([&] { Vm().AppendLog(lines[2]); });
  worker.join();
  const qsizetype before = box_->toPlainText().size();
  Settle();

  ASSERT_EQ(edits.size(), lines.size());
  ASSERT_EQ(appended.size(), lines.size());
  qsizetype end = before;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(appended[i][0].toString(), lines[i] + u'\n') << "line " << i;
    EXPECT_EQ(edits[i][0].toInt(), end) << "position of line " << i;
    EXPECT_EQ(edits[i][1].toInt(), 0) << "removed by line " << i;
    EXPECT_EQ(edits[i][2].toInt(), lines[i].size() + 1) << "added by line " << i;
    end += lines[i].size() + 1;
  }
  const QString whole = u"已有的行 0\n已有的行 1\n已有的行 2\n"_s + lines.join(u'\n') + u'\n';
  EXPECT_EQ(box_->toPlainText(), whole);
  EXPECT_EQ(Vm().LogText(), whole);
  ASSERT_EQ(changes.size(), lines.size());
  EXPECT_EQ(changes.back()[0].toString(), whole);
}

// The box follows new lines while it stands at its end, and stays where the user scrolled to
// read while it does not.
TEST_F(LogBoxTest, TheBoxFollowsNewLinesOnlyFromItsEnd) {
  AppendLines(200, u"line "_s);
  ASSERT_GT(Scroll().maximum(), 0);
  EXPECT_EQ(Scroll().value(), Scroll().maximum());

  Scroll().setValue(5);
  AppendLines(20, u"while reading "_s);
  EXPECT_EQ(Scroll().value(), 5);

  Scroll().setValue(Scroll().maximum());
  const int end = Scroll().maximum();
  AppendLines(20, u"at the end "_s);
  EXPECT_GT(Scroll().maximum(), end);
  EXPECT_EQ(Scroll().value(), Scroll().maximum());
}

// Clearing empties the box whatever came just before, lines after a clear start it afresh, and
// a window bound to a view model shows that model's whole log.
TEST_F(LogBoxTest, ClearingAndBindingShowTheWholeLog) {
  AppendLines(3, u"old "_s);
  Vm().ClearLog();
  Settle();
  EXPECT_EQ(box_->toPlainText(), u""_s);

  Vm().AppendLog(u"new"_s);
  Vm().ClearLog();
  Vm().AppendLog(u"newer"_s);
  Settle();
  EXPECT_EQ(box_->toPlainText(), u"newer\n"_s);

  Window().SetViewModel(nullptr);
  AppendLines(2, u"unbound "_s);
  Window().SetViewModel(&Vm());
  EXPECT_EQ(box_->toPlainText(), u"newer\nunbound 0\nunbound 1\n"_s);
  AppendLines(1, u"bound "_s);
  EXPECT_EQ(box_->toPlainText(), u"newer\nunbound 0\nunbound 1\nbound 0\n"_s);
}

}  // namespace
}  // namespace ostrella::test
