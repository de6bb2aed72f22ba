#pragma once

#include <QColor>

namespace ostrella {

// The colour a share of the way from one colour to another: shades that stay readable in light
// and dark palettes alike.
QColor BlendColour(const QColor& from, const QColor& to, double share);

}  // namespace ostrella
