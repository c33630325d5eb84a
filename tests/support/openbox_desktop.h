// Xvfb with openbox, as a plain X desktop, behind the Desktop face.
#pragma once

#include <memory>

#include "support/desktop.h"

std::unique_ptr<Desktop> openboxDesktop();
