/*
 * Mixes each RGB channel linearly by share: 0 gives from and 1 gives to. The result is always
 * opaque.
 */
#include "app/Controls/BlendColour.h"

namespace ostrella {

QColor BlendColour(const QColor& from, const QColor& to, double share) {
  const auto mix = [share](float a, float b) { return static_cast<float>(a + (b - a) * share); };
  return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()),
                          mix(from.blueF(), to.blueF()));
}

}  // namespace ostrella
