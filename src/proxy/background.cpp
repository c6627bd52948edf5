#include "proxy/background.h"

#include <iostream>

namespace trevalo::proxy_detail {

void printLine(const std::string& line) { std::cout << (line + "\n") << std::flush; }

}  // namespace trevalo::proxy_detail
