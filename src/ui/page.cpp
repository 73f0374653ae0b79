/*
 * Returns a constant HTML document with one empty container; components-theme.css is linked last,
 * so its rules win over equally specific ones in tailwind.css.
 */
#include "ui/page.hpp"

namespace riruza::ui {

std::string page_html() {
  return R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>DE Riruza</title>
<link rel="icon" href="favicon.ico">
<link rel="stylesheet" href="tailwind.css">
<link rel="stylesheet" href="components-theme.css">
</head>
<body>
<div id="main" class="font-sans p-4 mx-auto bg-gray-50 dark:bg-gray-900 min-h-screen"></div>
</body>
</html>
)HTML";
}

}  // namespace riruza::ui
