#pragma once
// Runs a program to its end with both output streams captured, for commands the hub asks to run.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ops/io_error.hpp"
#include "util/result.hpp"

namespace riruza {

// What each output stream keeps at most. The rest is read and dropped as it comes, so that a program
// that writes without end neither stalls on a full pipe nor fills the agent's memory.
inline constexpr std::size_t kOutputLimitBytes = std::size_t{16} << 20;

struct ProcessCommand {
  // A path (a relative one is taken from the working folder), or a name looked up in the folders of
  // the agent's PATH that are absolute.
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::size_t output_limit = kOutputLimitBytes;  // per stream
};

// What a stream wrote past the limit.
struct DroppedOutput {
  std::uint64_t bytes = 0;
  std::uint64_t line_ends = 0;  // "\n" among them
  bool ends_with_line_end = false;  // the stream's last byte was one
  bool operator==(const DroppedOutput&) const = default;
};

struct ProcessOutput {
  std::string stdout_bytes;  // the first output_limit bytes
  std::string stderr_bytes;
  DroppedOutput stdout_dropped;
  DroppedOutput stderr_dropped;
  int exit_code = -1;  // -1 when a signal ended the process
};

struct ProcessFailure {
  IoError error;  // the system's error of the start or the wait
  // The error is not-found because the working folder does not exist (rather than the program).
  bool working_dir_missing = false;
};

// Starts the program with the agent's environment, standard input from the null device, no other
// descriptor of the agent, every signal at its default and none blocked; reads both streams to their end,
// keeping the first output_limit bytes of each, and waits for the exit. Blocks the calling thread for as long as the program runs: call it on the
// blocking pool.
Result<ProcessOutput, ProcessFailure> run_process_to_end(const ProcessCommand& command);

}  // namespace riruza
