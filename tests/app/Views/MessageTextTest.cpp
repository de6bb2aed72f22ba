// Long texts in the message box: a word wider than the box's line, such as a long file name,
// wraps inside itself, so that every character shows.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <cmath>

#include "app/Views/MessageBox.h"
#include "tests/app/common/DialogLookup.h"
#include "tests/app/common/RunningTask.h"

namespace ostrella {
namespace {

using namespace Qt::StringLiterals;

// Whether any pixel of the rows [top, bottom) differs from the image's top-left pixel, the
// background.
bool HasInk(const QImage& image, int top, int bottom) {
  const QRgb background = image.pixel(0, 0);
  for (int y = std::max(0, top); y < std::min(bottom, image.height()); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != background) return true;
    }
  }
  return false;
}

TEST(MessageTextTest, AWordWiderThanTheLineWrapsInsideItselfAndEveryCharacterShows) {
  QWidget owner;
  owner.setGeometry(100, 100, 600, 400);
  owner.show();
  const QString file_name = u"flash_dump_08000000_"_s + QString(120, u'7') + u".bin"_s;
  const struct {
    const char* name;
    QString message;
  } cases[] = {
      {"a saved file's long name", u"文件已成功保存到: /tmp/"_s + file_name},
      {"nothing but the long word", file_name},
      {"the long word between lines", u"第一行\n"_s + file_name + u"\n最后一行"_s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningTask shown(MessageBox::ShowDialog(&owner, c.message, u"保存成功"_s));
    auto* box = WaitForShownDialog<MessageBox>(owner);
    ASSERT_NE(box, nullptr);
    auto* text = box->findChild<QLabel*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), c.message);

    // As wide as the box gets, and tall enough for the word's share of 400-wide lines.
    EXPECT_EQ(box->width(), 440);
    const QFontMetrics metrics = text->fontMetrics();
    const int word_lines =
        static_cast<int>(std::ceil(metrics.horizontalAdvance(file_name) / 400.0));
    ASSERT_GE(word_lines, 3) << "the word must be far wider than a line";
    EXPECT_GE(text->height(), word_lines * metrics.ascent());
    EXPECT_TRUE(box->rect().contains(text->geometry()));

    // Drawn down to its last line: the end of the word is there, not cut off at the right.
    const QImage drawn = text->grab().toImage();
    EXPECT_TRUE(HasInk(drawn, drawn.height() - metrics.height(), drawn.height()));

    box->close();
    ASSERT_TRUE(shown.WaitUntilDone());
  }
}

}  // namespace
}  // namespace ostrella
