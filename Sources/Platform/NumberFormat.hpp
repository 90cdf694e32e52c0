#pragma once

#include <string>

namespace platform {

// The number as printf's "%g" writes it (six significant digits, no
// trailing zeros), always with "." as the decimal point whatever the locale.
std::string formatG(double value);

}  // namespace platform
