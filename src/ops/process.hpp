#pragma once
// Runs a program to its end with both output streams captured, for commands the hub asks to run.
#include <filesystem>
#include <string>
#include <vector>

#include "ops/fs_error.hpp"
#include "util/result.hpp"

namespace riruza {

struct ProcessCommand {
  // A path (a relative one is taken from the working folder), or a name looked up in the folders of
  // the agent's PATH that are absolute.
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
};

struct ProcessOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_code = -1;  // -1 when a signal ended the process
};

struct ProcessFailure {
  IoError error;  // the system's error of the start or the wait
  // The error is not-found because the working folder does not exist (rather than the program).
  bool working_dir_missing = false;
};

// Starts the program with the agent's environment, standard input from the null device, no other
// descriptor of the agent, every signal at its default and none blocked; reads both streams to their end
// and waits for the exit. Blocks the calling thread for as long as the program runs: call it on the
// blocking pool.
Result<ProcessOutput, ProcessFailure> run_process_to_end(const ProcessCommand& command);

}  // namespace riruza
