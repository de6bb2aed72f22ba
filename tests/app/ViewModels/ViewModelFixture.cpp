/*
 * Helpers that drive a main window view model, built lazily over the workspace's packs folder, and
 * read back what it produced. Commands and file opens run to completion through RunningTask, and
 * then Settle delivers the posted events, so the log, the fake UI's recorded calls and the
 * captured console all reflect the finished work when LogLines, Messages and ConsoleLines read
 * them.
 */
#include "tests/app/ViewModels/ViewModelFixture.h"

#include <QCoreApplication>
#include <QUrl>

#include "tests/app/common/RunningTask.h"

namespace ostrella::test {

namespace fs = std::filesystem;

ViewModelTest::ViewModelTest() = default;

// The view model goes before the fake it calls and the USB its operations use.
ViewModelTest::~ViewModelTest() { vm_.reset(); }

MainWindowViewModel& ViewModelTest::Vm() {
  if (!vm_) {
    vm_ = std::make_unique<MainWindowViewModel>(ui_, SimBench::Environment(packs_.Path()));
  }
  return *vm_;
}

void ViewModelTest::Run(Command* command) {
  const RunningTask<void> task(command->Execute());
  // The wait is bounded at two minutes. If it runs out, the fatal assertion returns from Run
  // before Settle is called.
  ASSERT_TRUE(task.WaitUntilDone(120000)) << "the command still runs";
  Settle();
}

void ViewModelTest::RunFileOpen(const QString& path, MainWindowViewModel::PathForm form) {
  const RunningTask<void> task(Vm().HandleFileOpen(path, form));
  ASSERT_TRUE(task.WaitUntilDone());
  task.Get();
  Settle();
}

void ViewModelTest::Settle() { QCoreApplication::sendPostedEvents(); }

QStringList ViewModelTest::LogLines() {
  Settle();
  QStringList lines = Vm().LogText().split(u'\n');
  // split keeps an empty last element when the text ends with a line feed: "a\nb\n" gives {"a",
  // "b", ""}. Taking that element off leaves exactly the lines.
  EXPECT_EQ(lines.takeLast(), QString()) << "every line ends with a line feed";
  return lines;
}

std::vector<QStringList> ViewModelTest::Messages() const {
  std::vector<QStringList> shown;
  for (const FakeUiServices::Call& call : ui_.Calls()) {
    if (call.method == FakeUiServices::Method::ShowMessage) shown.push_back(call.texts);
  }
  return shown;
}

std::vector<std::string> ViewModelTest::ConsoleLines(std::string_view level) {
  // Console texts carry a time stamp before the level, so the marker is searched for anywhere in
  // the text rather than at its start. Only what follows the marker is kept.
  const std::string marker = std::string(level) + " [MainWindowViewModel] ";
  std::vector<std::string> lines;
  for (const std::string& text : capture_.Console().Texts()) {
    const size_t at = text.find(marker);
    if (at != std::string::npos) lines.push_back(text.substr(at + marker.size()));
  }
  return lines;
}

QString ViewModelTest::PickerUri(const fs::path& path) {
  return QUrl::fromLocalFile(Utf8(path)).path(QUrl::FullyEncoded);
}

}  // namespace ostrella::test
