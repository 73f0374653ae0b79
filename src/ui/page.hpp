#pragma once
#include <string>

namespace riruza::ui {

// Dark when the stored preference says so, or when it is "system" and the desktop prefers dark.
inline constexpr const char* kThemeScript = R"JS((function () {
  const query = window.matchMedia('(prefers-color-scheme: dark)');
  function applyTheme(theme) {
    const dark = theme === 'dark' || (theme === 'system' && query.matches);
    if (dark) { document.documentElement.classList.add('dark'); }
    else { document.documentElement.classList.remove('dark'); }
  }
  window.applyTheme = applyTheme;
  // Only a missing entry means "system": an empty or unknown one keeps the page light.
  function storedTheme() {
    const stored = localStorage.getItem('theme');
    return stored === null ? 'system' : stored;
  }
  applyTheme(storedTheme());
  query.addEventListener('change', function () {
    if (storedTheme() === 'system') { applyTheme('system'); }
  });
})();)JS";

// The page shell: head elements in order (icon, utility styles, component theme) and the outer container.
std::string page_html();

}  // namespace riruza::ui
