#pragma once
// The desktop's native folder chooser, reached through the desktop portal on the session bus
// (org.freedesktop.portal.FileChooser). It never blocks: the answer comes back on the main loop.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace riruza::ui {

// The folder the user chose, none when the chooser was cancelled, or why no chooser could be shown
// (no session bus, no portal). Must be called on the thread that runs the default main context.
using FolderChosen = std::function<void(Result<std::optional<std::filesystem::path>, std::string>)>;
void choose_folder(FolderChosen done);

}  // namespace riruza::ui
