#pragma once

#include <QAbstractScrollArea>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <optional>
#include <utility>

#include "app/Views/DeviceColumns.h"

namespace ostrella {

// The column titles above the chooser's rows, in bold on the theme's low background. It
// follows the width of the list's viewport, so its columns stay over the rows' columns
// whether or not the list shows a scroll bar. It is never narrower than the list needs to show
// every column with its title whole, and every model name whole, beside a scroll bar.
class DeviceListHeader : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kVerticalPadding = 6;

  explicit DeviceListHeader(QAbstractScrollArea* list, QWidget* parent = nullptr);

  static const std::array<QString, DeviceColumnLayout::kColumnCount>& Titles();

  // The model names of all the rows, filtered or not, so that the smallest size does not change
  // while the user types.
  void SetModelNames(QStringList names);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QFont TitleFont() const;
  // The widest model name with its margin, in the rows' font.
  int LongestModelName() const;

  // Kept apart from the list, and guarded: the viewport's events still arrive while the list is
  // being destroyed, and the header may outlive it.
  QPointer<QWidget> viewport_;
  // The list's scroll bar beside the rows.
  QPointer<QWidget> scroll_bar_;
  QStringList model_names_;
  // Measuring every name of a large catalogue at each layout pass would be wasted: the width
  // is kept with the font it was measured in.
  mutable std::optional<std::pair<QFont, int>> longest_model_name_;
};

}  // namespace ostrella
