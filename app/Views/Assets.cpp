#include "app/Views/Assets.h"

#include <QString>

// The resources live in a static library: nothing would pull them into the program unless
// they are registered explicitly, which must happen outside any namespace.
static void RegisterAssets() { Q_INIT_RESOURCE(Assets); }

namespace ostrella {

QIcon LogoIcon() {
  static const bool registered = (RegisterAssets(), true);
  (void)registered;
  return QIcon(QStringLiteral(":/Assets/logo.ico"));
}

}  // namespace ostrella
