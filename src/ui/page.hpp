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
  applyTheme(localStorage.getItem('theme') || 'system');
  query.addEventListener('change', function () {
    const stored = localStorage.getItem('theme') || 'system';
    if (stored === 'system') { applyTheme('system'); }
  });
})();)JS";

// The page shell: head elements in order (icon, utility styles, component theme) and the outer container.
std::string page_html();

}  // namespace riruza::ui
