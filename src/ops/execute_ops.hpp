#pragma once
// What surrounds a command run: its failure with the sentences for the hub and the log, and the cutting
// of its output to its first and last lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "access/allowlist.hpp"
#include "ops/io_error.hpp"
#include "ops/process.hpp"

namespace riruza {

// Members of the records below are named after the two streams; glibc's stdout and stderr macros expand
// to themselves, so the names are safe here.
struct OutputTruncationLines {
  std::optional<std::uint64_t> head;  // absent: 0
  std::optional<std::uint64_t> tail;  // absent: 0
};

struct OutputTruncationKeepLines {
  std::optional<OutputTruncationLines> stdout;  // absent: not cut
  std::optional<OutputTruncationLines> stderr;
};

struct OutputTruncationConfig {
  std::optional<OutputTruncationKeepLines> keep_lines;  // absent: nothing is cut
};

struct TruncatedInfoEntry {
  std::uint64_t original_lines = 0;
  std::uint64_t kept_lines = 0;
  bool operator==(const TruncatedInfoEntry&) const = default;
};

// What was cut: an entry for each stream that was.
struct ExecuteTruncatedInfo {
  std::optional<TruncatedInfoEntry> stdout;
  std::optional<TruncatedInfoEntry> stderr;
  bool operator==(const ExecuteTruncatedInfo&) const = default;
};

struct TruncatedOutput {
  std::string text;
  std::optional<TruncatedInfoEntry> entry;  // present only when the text was cut
};

// Keeps the first `head` and last `tail` lines around one "[...truncated N lines...]" line. Trailing
// white space does not count as lines; text with no more lines than are kept comes back unchanged.
// A head and tail that together pass the largest count keep everything.
TruncatedOutput truncate_output(std::string text, const std::optional<OutputTruncationLines>& rule);

struct TruncatedStreams {
  std::string stdout;
  std::string stderr;
  std::optional<ExecuteTruncatedInfo> info;  // present when at least one stream was cut
};

// What the output limit took from a stream: the lines the reply does not carry whole, and their bytes.
struct OutputLimitCut {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  bool operator==(const OutputLimitCut&) const = default;
};

// For a stream that went past the limit: shortens its kept bytes to whole lines (a line longer than the
// limit to whole characters) and says what is missing. None when nothing was dropped.
std::optional<OutputLimitCut> cut_at_output_limit(std::string& kept, const DroppedOutput& dropped);

// "[...truncated B bytes (N lines) past the 16 MiB output limit...]"
std::string output_limit_notice(const OutputLimitCut& cut);

// A stream cut at the output limit ends with the notice line, after any cut by lines, and counts
// as cut: its entry counts every line the program wrote and keeps the whole lines the text carries.
TruncatedStreams apply_output_truncation(std::string stdout_text, std::string stderr_text,
                                         const std::optional<OutputTruncationConfig>& config,
                                         const std::optional<OutputLimitCut>& stdout_cut = std::nullopt,
                                         const std::optional<OutputLimitCut>& stderr_cut = std::nullopt);

// The failure of a command run.
struct ExecuteError {
  struct AllowList {
    AllowListError error;
  };
  // The system's error of the start or the wait.
  struct Spawn {
    IoError error;
  };
  // `folder` as the request named it (or the root as displayed).
  struct MissingWorkingDir {
    std::string folder;
    IoError error;
  };
  std::variant<AllowList, Spawn, MissingWorkingDir> value;

  // A missing working folder when the runner says so, else a start or wait failure.
  static ExecuteError from_run_failure(const ProcessFailure& failure, std::string folder);

  // The plain sentence: "Command rejected by allow-list: …", "the command was not found",
  // "the working folder … does not exist", or plain_io_error of the system's error.
  std::string to_string() const;
  // The sentence for the hub: "<command> could not be run: <to_string()>", or for a refusal
  // to_string() alone.
  std::string message_for(std::string_view command) const;
  // The technical text for the log.
  std::string raw_detail() const;
};

}  // namespace riruza
