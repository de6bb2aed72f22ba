/*
 * Checks the two converters' answers across tables of values, naming each failing case in its
 * message. BoolConverterToString picks one of two texts from a QVariant, and BoolToIntConverter
 * turns a list of QVariants into a column span.
 */
#include <gtest/gtest.h>

#include "app/Converters/BoolConverterToString.h"
#include "app/Converters/BoolToIntConverter.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {
namespace {

TEST(BoolConverterToStringTest, OnlyABooleanTrueGivesTheTrueText) {
  const BoolConverterToString mode(QStringLiteral("切换至简单模式"),
                                   QStringLiteral("切换至高级模式"));
  // Only a QVariant that holds a real bool true gives the first text. An int 1, the string "true"
  // and an empty QVariant all give the second.
  struct Case {
    const char* name;
    QVariant value;
    const char* text;
  } cases[] = {
      {"true", QVariant(true), "切换至简单模式"},
      {"false", QVariant(false), "切换至高级模式"},
      {"absent", QVariant(), "切换至高级模式"},
      {"an int 1", QVariant(1), "切换至高级模式"},
      {"the text true", QVariant(QStringLiteral("true")), "切换至高级模式"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mode.Convert(c.value), QString::fromUtf8(c.text)) << c.name;
  }
  // A default-built converter has two empty texts, so both answers are empty strings.
  const BoolConverterToString fresh;
  EXPECT_EQ(fresh.Convert(QVariant(true)), QString());
  EXPECT_EQ(fresh.Convert(QVariant(false)), QString());
  EXPECT_THROW(mode.ConvertBack(QStringLiteral("切换至简单模式")), NotImplementedError);
}

TEST(BoolToIntConverterTest, AnyTrueSpansTheWholeRow) {
  struct Case {
    QVariantList values;
    int span;
  } cases[] = {
      {{false, false}, 1},
      {{true, false}, 3},
      {{false, true}, 3},
      {{true, true}, 3},
      {{}, 1},
      {{QVariant(), QVariant(1), QStringLiteral("true")}, 1},
      {{QVariant(2), true}, 3},
  };
  const BoolToIntConverter converter;
  for (const Case& c : cases) {
    EXPECT_EQ(converter.Convert(c.values), c.span) << c.values.size();
  }
}

}  // namespace
}  // namespace ostrella
