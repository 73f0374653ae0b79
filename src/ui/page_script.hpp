#pragma once
#include <string_view>

namespace riruza::ui {

// The page's patcher (assets/app.js), built into the program so that it always matches the trees
// the program sends.
std::string_view page_script();

}  // namespace riruza::ui
