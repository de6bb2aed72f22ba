/*
 * Exercises the fake UI services that stand in for dialogs in view-model tests. Each call is
 * recorded in Calls() with its method, texts, save request or pack manager. Its answer comes from
 * a per-method queue filled beforehand, so the call completes at once. With SetHolding(true), each
 * call instead stays suspended until Release resumes it. A queued failure ends the call with that
 * exception, and a call with nothing queued fails the test non-fatally and answers nullopt.
 */
#include "tests/app/common/FakeUiServices.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/Utils/Exceptions.h"
#include "core/Utils/PathUtils.h"
#include "shared/PackManager.h"
#include "tests/app/common/Printers.h"
#include "tests/app/common/RunningTask.h"

namespace ostrella {
namespace {

using namespace Qt::StringLiterals;
using Method = FakeUiServices::Method;

TEST(FakeUiServicesTest, RecordsEveryCallAndAnswersAtOnceFromItsQueues) {
  FakeUiServices ui;
  ui.QueueInput({u"0x8000000"_s, u"16"_s, true});
  // Answers are used per method in queue order: the first PickOpenFile gets this still-escaped
  // path as it stands, and the second gets nullopt.
  ui.QueueOpenFile(u"/a%20b.bin"_s);
  ui.QueueOpenFile(std::nullopt);
  ui.QueueSaveFile(u"/tmp/dump.hex"_s);
  ui.QueueDevice(u"STM32F103ZE"_s);
  QTemporaryDir folder;
  const PackManager packs(Utf8ToPath(folder.path().toStdString()));
  const SaveFileRequest request{.Title = u"保存数据"_s,
                                .FileTypes = {{u"二进制文件"_s, {u"*.bin"_s}}},
                                .SuggestedFileName = u"flash_dump_08000000.bin"_s,
                                .DefaultExtension = u".bin"_s};

  RunningTask message(ui.ShowMessage(u"请选择器件"_s, u"提示"_s));
  RunningTask input(ui.ShowInput({u"t"_s, u"a"_s, u"b"_s, u"1"_s, u"2"_s, u"确定"_s, u"取消"_s}));
  RunningTask opened(ui.PickOpenFile());
  RunningTask nothing(ui.PickOpenFile());
  RunningTask saved(ui.PickSaveFile(request));
  RunningTask device(ui.ChooseDevice(packs, std::nullopt));

  EXPECT_TRUE(message.IsDone());
  EXPECT_EQ(input.Get(), (InputDialogResult{u"0x8000000"_s, u"16"_s, true}));
  EXPECT_EQ(opened.Get(), u"/a%20b.bin"_s);
  EXPECT_EQ(nothing.Get(), std::nullopt);
  EXPECT_EQ(saved.Get(), u"/tmp/dump.hex"_s);
  EXPECT_EQ(device.Get(), u"STM32F103ZE"_s);

  // calls[2] is the first PickOpenFile; only the second one, at index 3, is checked.
  const auto& calls = ui.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].method, Method::ShowMessage);
  EXPECT_EQ(calls[0].texts, (QStringList{u"请选择器件"_s, u"提示"_s}));
  EXPECT_EQ(calls[1].texts,
            (QStringList{u"t"_s, u"a"_s, u"b"_s, u"1"_s, u"2"_s, u"确定"_s, u"取消"_s}));
  EXPECT_EQ(calls[3].method, Method::PickOpenFile);
  EXPECT_EQ(calls[4].save_request, request);
  // The chooser is recorded by the address of the PackManager it was given; with no current name
  // it records no texts.
  EXPECT_EQ(calls[5].packs, &packs);
  EXPECT_TRUE(calls[5].texts.isEmpty());
}

TEST(FakeUiServicesTest, WhileHoldingACallWaitsUntilTheTestReleasesIt) {
  FakeUiServices ui;
  ui.SetHolding(true);
  std::vector<QString> steps;
  const auto two_boxes = [](FakeUiServices& services, std::vector<QString>& log) -> QCoro::Task<> {
    co_await services.ShowMessage(u"first"_s, u"提示"_s);
    log.push_back(u"first closed"_s);
    co_await services.ShowMessage(u"second"_s, u"提示"_s);
    log.push_back(u"second closed"_s);
  };
  RunningTask run(two_boxes(ui, steps));

  // While holding, the first ShowMessage is already recorded but its task has not resumed, so
  // nothing is logged yet.
  EXPECT_EQ(ui.HeldCount(), 1u);
  EXPECT_TRUE(steps.empty());
  ui.Release();
  EXPECT_EQ(steps, std::vector<QString>{u"first closed"_s});
  // Release resumed only the first box; the coroutine then reached the second one, which is held
  // in turn and already recorded.
  EXPECT_EQ(ui.HeldCount(), 1u);
  EXPECT_EQ(ui.Calls().back().texts.first(), u"second"_s);
  ui.Release();
  EXPECT_TRUE(run.IsDone());
  EXPECT_EQ(steps.size(), 2u);
}

TEST(FakeUiServicesTest, AQueuedFailureEndsTheCallAndAMissingAnswerFailsTheTest) {
  FakeUiServices ui;
  ui.QueueFailure(Method::PickSaveFile, std::make_exception_ptr(Exception("无法获取主窗口")));
  RunningTask failed(ui.PickSaveFile(SaveFileRequest()));
  EXPECT_THROW(failed.Get(), Exception);

  // The optional lets the task be built inside the macro, which catches the failure that building
  // it raises, and still be read afterwards.
  std::optional<RunningTask<std::optional<QString>>> unanswered;
  EXPECT_NONFATAL_FAILURE(unanswered.emplace(ui.PickOpenFile()), "no answer queued");
  EXPECT_EQ(unanswered->Get(), std::nullopt);
}

}  // namespace
}  // namespace ostrella
