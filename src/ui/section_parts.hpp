#pragma once
// Elements that several sections of the page build the same way.
#include <string>
#include <string_view>

#include "ui/dom.hpp"

namespace riruza::ui {

// The hint style followed by extra classes (a margin).
std::string hint(std::string_view margin = {});

Node button(std::string_view style, std::string_view label, std::string_view action, std::string_view arg = {});

// A framed section with its heading.
Node section(std::string_view key, std::string_view heading);

Node text_input(std::string_view style, std::string_view value, std::string_view action);

Node checkbox(bool checked, std::string_view action, std::string_view arg = {}, std::string_view style = {});

// "label value" on one line, the label in the given weight.
Node detail_line(std::string_view label_class, std::string_view label, std::string_view value);

}  // namespace riruza::ui
