/*
 * Tests ViewLocator's three jobs. It accepts only QVariants holding view models, builds a widget
 * for one from the factory registered under the derived view name, and maps a view model's name to
 * a view name. SampleViewModel is a minimal ViewModelBase subclass; the moc include at the end
 * supplies its Q_OBJECT code.
 */
#include "app/ViewLocator.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QVariant>
#include <memory>

#include "app/ViewModels/DeviceRowViewModel.h"
#include "app/ViewModels/ViewModelBase.h"
#include "tests/app/common/Printers.h"

namespace ostrella::test {

class SampleViewModel : public ViewModelBase {
  Q_OBJECT
};

namespace {

// Wraps the pointer as QObject*; the third Match check passes the derived pointer type instead.
QVariant Data(QObject* object) { return QVariant::fromValue(object); }

TEST(ViewLocatorTest, MatchesViewModelsOnly) {
  const ViewLocator locator;
  DeviceRowViewModel row;
  SampleViewModel sample;
  QObject plain;
  QLabel control;
  EXPECT_TRUE(locator.Match(Data(&row)));
  EXPECT_TRUE(locator.Match(Data(&sample)));
  EXPECT_TRUE(locator.Match(QVariant::fromValue(&sample)));
  // Texts, numbers, a plain QObject, a widget and an empty QVariant are all refused.
  for (const QVariant& other : {QVariant(QStringLiteral("下载")), QVariant(42), QVariant(0.5),
                                Data(&plain), Data(&control), QVariant()}) {
    EXPECT_FALSE(locator.Match(other)) << other.typeName();
  }
}

TEST(ViewLocatorTest, BuildsTheRegisteredViewOrSaysWhichIsMissing) {
  ViewLocator locator;
  locator.Register(QStringLiteral("ostrella::test::SampleView"), [] {
    auto* view = new QLabel;
    view->setObjectName(QStringLiteral("sample view"));
    return view;
  });
  SampleViewModel sample;
  const std::unique_ptr<QWidget> built(locator.Build(Data(&sample)));
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->objectName(), QStringLiteral("sample view"));

  // The chooser's rows have an item template of their own, no view named after them.
  DeviceRowViewModel row;
  // No factory is registered under the row's view name, so Build returns a QLabel that reads Not
  // Found followed by the name it looked for.
  const std::unique_ptr<QWidget> missing(locator.Build(Data(&row)));
  const auto* text = qobject_cast<QLabel*>(missing.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), QStringLiteral("Not Found: ostrella::DeviceRowView"));

  // An empty QVariant and a null object give no widget at all.
  EXPECT_EQ(locator.Build(QVariant()), nullptr);
  EXPECT_EQ(locator.Build(Data(nullptr)), nullptr);
}

TEST(ViewLocatorTest, ReplacesEveryViewModelInTheNameCaseSensitively) {
  EXPECT_EQ(ViewLocator::ViewNameOf(QStringLiteral("A.ViewModels.MainWindowViewModel")),
            QStringLiteral("A.Views.MainWindowView"));
  // Lower-case viewmodel is left as it is, since the replacement is case sensitive.
  EXPECT_EQ(ViewLocator::ViewNameOf(QStringLiteral("ns::viewmodel")),
            QStringLiteral("ns::viewmodel"));
}

}  // namespace
}  // namespace ostrella::test

#include "ViewLocatorTest.moc"
