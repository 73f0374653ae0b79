/*
 * Class lists kept as compile-time constants, which the section builders hand to their elements as
 * they are or with a few classes added behind. Colors come with a dark: counterpart for the dark
 * scheme, except the white text of kPrimary, which serves both.
 */
#pragma once
// The utility classes several sections of the page share, so that alike elements look alike.
#include <string_view>

namespace riruza::ui::style {

// Its bottom margin (mb-4) is what sets one framed section apart from the next.
inline constexpr std::string_view kFrame =
    "bg-white dark:bg-gray-800 rounded-lg shadow p-4 mb-4 border border-gray-200 dark:border-gray-700";
inline constexpr std::string_view kHeading = "text-base font-semibold text-gray-900 dark:text-gray-100 mb-3";
inline constexpr std::string_view kHint = "text-xs text-gray-500 dark:text-gray-400";
inline constexpr std::string_view kPrimary =
    "px-3 py-1.5 rounded bg-blue-600 dark:bg-blue-500 text-white text-sm hover:bg-blue-700 dark:hover:bg-blue-600";
inline constexpr std::string_view kSecondary =
    "px-3 py-1.5 rounded bg-gray-200 dark:bg-gray-700 text-gray-800 dark:text-gray-200 text-sm hover:bg-gray-300 "
    "dark:hover:bg-gray-600";
inline constexpr std::string_view kFieldLabel = "block text-sm font-medium text-gray-700 dark:text-gray-300 mb-1";
inline constexpr std::string_view kTextField =
    "border border-gray-300 dark:border-gray-600 rounded px-2 py-1 text-sm w-full bg-white dark:bg-gray-800 "
    "text-gray-900 dark:text-gray-100";
// Ends without a blank, so a caller that appends a class brings its own, as connection_section
// does with " mt-3".
inline constexpr std::string_view kLink = "text-sm text-blue-700 dark:text-blue-300 hover:underline";
inline constexpr std::string_view kRemoveButton =
    "px-2 py-1 text-xs rounded text-red-700 dark:text-red-300 hover:bg-red-50 dark:hover:bg-red-950";
inline constexpr std::string_view kShadedBox = "flex gap-2 mt-2 p-2 rounded bg-gray-100 dark:bg-gray-900";
inline constexpr std::string_view kCheckLabel = "flex items-center gap-1 text-xs text-gray-600 dark:text-gray-400 mb-2";

}  // namespace riruza::ui::style
