/*
 * Shortens the captured output of a command and puts a failed run into words. A stream can be cut
 * twice: cut_at_output_limit trims the kept bytes to whole lines and records the loss, then
 * apply_output_truncation cuts by the stream's own head and tail rule and appends the limit
 * notice. That record has to exist before the second step, which needs it to count the lines the
 * program wrote. The ExecuteError methods visit one variant to give a sentence or the log text.
 */
#include "ops/execute_ops.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

// Joins the call operators of several lambdas, so that std::visit picks one by the alternative's
// type; an alternative without a matching lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

TruncatedOutput truncate_output(std::string text, const std::optional<OutputTruncationLines>& rule) {
  if (!rule) return {std::move(text), std::nullopt};
  const std::uint64_t head = rule->head.value_or(0);
  const std::uint64_t tail = rule->tail.value_or(0);
  // The sum stops at the largest value instead of wrapping: the largest head with a tail of 1
  // would otherwise give 0 and drop every line.
  const std::uint64_t kept =
      head > std::numeric_limits<std::uint64_t>::max() - tail ? std::numeric_limits<std::uint64_t>::max() : head + tail;

  std::string_view body = text::trim_end_white_space(text);
  // These views point into `text`, which must therefore stay unmoved until `out` is built. An
  // empty body still counts as one line.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    auto nl = body.find('\n', start);
    lines.push_back(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const std::uint64_t n = lines.size();
  // Past this point head + tail < n, so the two loops stay in range and never overlap: of 10 lines
  // with head 2 and tail 3, indexes 0-1 and 7-9 stay and the notice says 5.
  if (kept >= n) return {std::move(text), std::nullopt};

  std::string out;
  for (std::uint64_t i = 0; i < head; ++i) {
    out.append(lines[i]);
    out += '\n';
  }
  out += "[...truncated " + std::to_string(n - kept) + " lines...]\n";
  for (std::uint64_t i = n - tail; i < n; ++i) {
    out.append(lines[i]);
    out += '\n';
  }
  return {std::move(out), TruncatedInfoEntry{n, kept}};
}

std::optional<OutputLimitCut> cut_at_output_limit(std::string& kept, const DroppedOutput& dropped) {
  if (dropped.bytes == 0) return std::nullopt;
  std::size_t whole = kept.rfind('\n');
  if (whole != std::string::npos) {
    ++whole;
  } else {
    whole = utf8::complete_prefix_length(kept);
  }
  OutputLimitCut cut;
  // The unfinished last line is given up too: "ab\ncd" with 4 bytes dropped keeps "ab\n" and
  // reports 2 + 4 = 6 bytes.
  cut.bytes = (kept.size() - whole) + dropped.bytes;
  // Text after the last dropped line end is one more line: dropping "x\ny" counts 1 + 1 = 2.
  cut.lines = dropped.line_ends + (dropped.ends_with_line_end ? 0 : 1);
  kept.resize(whole);
  return cut;
}

std::string output_limit_notice(const OutputLimitCut& cut) {
  return "[...truncated " + std::to_string(cut.bytes) + " bytes (" + std::to_string(cut.lines) + " lines) past the " +
         std::to_string(kOutputLimitBytes >> 20) + " MiB output limit...]\n";
}

namespace {

TruncatedOutput truncate_stream(std::string text, const std::optional<OutputTruncationLines>& rule,
                                const std::optional<OutputLimitCut>& limit_cut) {
  if (!limit_cut) return truncate_output(std::move(text), rule);
  // Counted before the text is moved away and shortened by the rule.
  const auto whole_lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  TruncatedOutput out = truncate_output(std::move(text), rule);
  const std::uint64_t kept = out.entry ? out.entry->kept_lines : whole_lines;
  // With 100 whole lines, 20 lost to the limit and a rule that keeps 10, the entry reads 120 and
  // 10.
  out.entry = TruncatedInfoEntry{whole_lines + limit_cut->lines, kept};
  // Part of one overlong line has no line break at its end, and the notice needs a line of its
  // own.
  if (!out.text.empty() && out.text.back() != '\n') out.text += '\n';
  out.text += output_limit_notice(*limit_cut);
  return out;
}

}  // namespace

TruncatedStreams apply_output_truncation(std::string stdout_text, std::string stderr_text,
                                         const std::optional<OutputTruncationConfig>& config,
                                         const std::optional<OutputLimitCut>& stdout_cut,
                                         const std::optional<OutputLimitCut>& stderr_cut) {
  std::optional<OutputTruncationLines> out_rule, err_rule;
  if (config && config->keep_lines) {
    out_rule = config->keep_lines->stdout;
    err_rule = config->keep_lines->stderr;
  }
  auto out = truncate_stream(std::move(stdout_text), out_rule, stdout_cut);
  auto err = truncate_stream(std::move(stderr_text), err_rule, stderr_cut);
  std::optional<ExecuteTruncatedInfo> info;
  if (out.entry || err.entry) info = ExecuteTruncatedInfo{out.entry, err.entry};
  return {std::move(out.text), std::move(err.text), info};
}

ExecuteError ExecuteError::from_run_failure(const ProcessFailure& failure, std::string folder) {
  if (failure.working_dir_missing) return {MissingWorkingDir{std::move(folder), failure.error}};
  return {Spawn{failure.error}};
}

std::string ExecuteError::to_string() const {
  return std::visit(Overloaded{
                        [](const AllowList& e) { return "Command rejected by allow-list: " + e.error.to_string(); },
                        [](const Spawn& e) {
                          // ENOENT can be read as the command here, because from_run_failure has
                          // already set a missing working folder apart. An error without an errno
                          // compares unequal and takes the other branch.
                          return e.error.raw_os_error() == ENOENT ? std::string("the command was not found")
                                                                  : plain_io_error(e.error);
                        },
                        [](const MissingWorkingDir& e) { return "the working folder " + e.folder + " does not exist"; },
                    },
                    value);
}

std::string ExecuteError::message_for(std::string_view command) const {
  // The refusal is already a full sentence, so the command is not put in front.
  if (std::holds_alternative<AllowList>(value)) return to_string();
  std::string out(command);
  out += " could not be run: ";
  out += to_string();
  return out;
}

std::string ExecuteError::raw_detail() const {
  return std::visit(Overloaded{
                        [](const AllowList& e) { return e.error.to_string(); },
                        [](const Spawn& e) { return e.error.standard_text(); },
                        [](const MissingWorkingDir& e) { return e.error.standard_text(); },
                    },
                    value);
}

}  // namespace riruza
