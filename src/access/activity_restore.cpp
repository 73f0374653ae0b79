/*
 * Reads the whole log file into memory, splits it into lines and parses each into an entry, then
 * trims the result to the newest ones. Failures differ in reach: a bad line costs only itself,
 * while a file that cannot be read or is not valid UTF-8 gives an empty result. Entries stay in
 * file order, which the trimming at the end relies on.
 */
#include "access/activity_restore.hpp"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

#include "access/activity_line.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

namespace target = log::target;

log::Field flag(std::string_view name, bool value) { return {name, value ? "true" : "false"}; }

}  // namespace

std::vector<ActivityLogEntry> restore_activity_entries(const std::filesystem::path& path, std::size_t keep) {
  const std::string shown = path.string();
  struct stat st;
  // Any stat failure counts as missing, for example a parent directory that may not be searched.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  log::info(target::kActivityLog, "Loading activity log from disk",
            {log::display("path", shown), flag("exists", exists)});

  std::vector<ActivityLogEntry> loaded;
  if (!exists) {
    log::info(target::kActivityLog, "Activity log file does not exist; treating as empty history",
              {log::display("path", shown)});
  } else {
    auto text = files::read_all(path);
    // Validity is tested over the whole text, so one bad byte anywhere discards the history, not
    // just its line.
    if (text && !utf8::is_valid(*text)) text = fail(std::string("stream did not contain valid UTF-8"));
    if (!text) {
      log::warn(target::kActivityLog, "Failed to load prior activity log entries from disk",
                {log::display("error", text.error())});
      return {};
    }
    std::size_t total_lines = 0, skipped = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // Without a final line break nl is npos, and substr(0, npos) takes all that is left.
      auto line = text::trim_white_space(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      ++total_lines;
      auto entry = parse_activity_line(line);
      if (!entry) {
        ++skipped;
        log::warn(target::kActivityLog, "Skipping corrupt activity log line on load",
                  {log::display("error", entry.error().to_string())});
        continue;
      }
      loaded.push_back(std::move(entry).value());
    }
    log::info(target::kActivityLog, "Finished reading activity log file",
              {log::display("path", shown), log::display("total_lines", total_lines),
               log::display("parsed", loaded.size()), log::display("skipped", skipped)});
  }

  const std::size_t parsed = loaded.size();
  // The oldest entries stand first: with 620 parsed and 500 to keep, the first 120 go. The guard
  // keeps the unsigned difference from wrapping.
  if (parsed > keep) loaded.erase(loaded.begin(), loaded.begin() + static_cast<std::ptrdiff_t>(parsed - keep));
  log::info(target::kActivityLog, "Activity log restored into in-memory ring buffer",
            {log::display("parsed", parsed), log::display("in_memory", loaded.size()), flag("capped", parsed > keep)});
  return loaded;
}

}  // namespace riruza
