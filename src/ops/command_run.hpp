#pragma once
// Running an allowed command of a data source: the grant checked, the working folder pinned inside the
// root, the executable found, and the program run to its end on a thread of its own.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "access/allowlist.hpp"
#include "ops/execute_ops.hpp"
#include "ops/process.hpp"
#include "util/result.hpp"

namespace riruza {

namespace asio = boost::asio;

// One command run as the router hands it on.
struct ExecuteRequest {
  std::string ds_connection_id;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;  // relative to the data source's root; absent: the root
  std::optional<OutputTruncationConfig> output_truncation;
};

// Checks the command against the grant, finds the working folder inside the root and the
// executable, and runs the program to its end on a thread of its own (a long command must not hold
// a thread of the pool that file operations share).
asio::awaitable<Result<ProcessOutput, ExecuteError>> execute_command(const AllowList& allow_list,
                                                                     const ExecuteRequest& request);

}  // namespace riruza
