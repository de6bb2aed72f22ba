#pragma once

#include <QIcon>

namespace ostrella {

// The application's logo ("/Assets/logo.ico"), from the resources compiled into the program.
QIcon LogoIcon();

}  // namespace ostrella
