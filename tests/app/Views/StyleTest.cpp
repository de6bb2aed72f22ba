/*
 * Checks that the look is read from the application palette, that a LookFollower restyles buttons
 * when the palette switches between light and dark, and that style classes are stored on a widget
 * and change its font. The fixture records the application's palette and style sheet when it is
 * built and restores them when it is destroyed, so a palette or sheet set by one test does not
 * leak into the next.
 */
#include "app/Views/Style.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QStyle>

#include "tests/app/common/Printers.h"

namespace ostrella {
namespace {

// A dark palette as a platform in dark mode hands it out.
QPalette DarkPalette() {
  // Dark backgrounds with light text. The disabled button grey, 0x707070, is what the sheet check
  // at the end of the switch test expects to find.
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::WindowText, QColor(0xF0, 0xF0, 0xF0));
  dark.setColor(QPalette::Base, QColor(0x18, 0x18, 0x18));
  dark.setColor(QPalette::Text, QColor(0xF0, 0xF0, 0xF0));
  dark.setColor(QPalette::Button, QColor(0x30, 0x30, 0x30));
  dark.setColor(QPalette::ButtonText, QColor(0xF0, 0xF0, 0xF0));
  dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x70, 0x70, 0x70));
  return dark;
}

// The application's palette and style sheet as the test found them, put back after it.
class StyleTest : public ::testing::Test {
 protected:
  // The palette is restored first, then the sheet that was recorded with it.
  ~StyleTest() override {
    QApplication::setPalette(palette_);
    qApp->setStyleSheet(sheet_);
  }

  static QColor TextOf(QPushButton& button) {
    // Polishing applies the current style sheet, so the palette that is read is the styled one.
    button.ensurePolished();
    return button.palette().color(QPalette::Active, QPalette::ButtonText);
  }

  const QPalette palette_ = QApplication::palette();
  const QString sheet_ = qApp->styleSheet();
};

TEST_F(StyleTest, TheLookIsReadOffThePalette) {
  EXPECT_EQ(LookOf(QApplication::style()->standardPalette()), Look::Light);
  EXPECT_EQ(LookOf(DarkPalette()), Look::Dark);
}

TEST_F(StyleTest, ButtonTextIsBlackInTheLightLookAndWhiteInTheDarkOneAndFollowsASwitch) {
  QApplication::setPalette(QApplication::style()->standardPalette());
  const LookFollower follower;
  QPushButton plain(QStringLiteral("选择"));
  QPushButton primary(QStringLiteral("下载"));
  SetStyleClasses(primary, {QStringLiteral("Primary"), QStringLiteral("Small")});
  EXPECT_EQ(follower.Current(), Look::Light);
  EXPECT_EQ(TextOf(plain), QColor(Qt::black));
  EXPECT_EQ(TextOf(primary), QColor(Qt::black));

  QApplication::setPalette(DarkPalette());
  // The follower notices the palette change by itself; nothing in the test tells it.
  EXPECT_EQ(follower.Current(), Look::Dark);
  EXPECT_EQ(TextOf(plain), QColor(Qt::white));
  EXPECT_EQ(TextOf(primary), QColor(Qt::white));
  // A disabled button keeps the dark palette's disabled grey, which shows up in the application's
  // style sheet.
  EXPECT_TRUE(qApp->styleSheet().contains(QStringLiteral("#707070")))
      << "a disabled button keeps the palette's grey";
}

TEST_F(StyleTest, TheSmallClassMakesTheTextSmaller) {
  const LookFollower follower;
  QComboBox plain;
  QComboBox small;
  SetStyleClasses(small, {QStringLiteral("Primary"), QStringLiteral("Small")});
  plain.ensurePolished();
  small.ensurePolished();
  // The classes are stored as one property, joined by a space in the order given.
  EXPECT_EQ(small.property(kStyleClassProperty).toString(), QStringLiteral("Primary Small"));
  // The Small class sets a 12-pixel font, which a plain combo box does not have.
  EXPECT_EQ(small.font().pixelSize(), 12);
  EXPECT_NE(plain.font().pixelSize(), 12);
}

}  // namespace
}  // namespace ostrella
