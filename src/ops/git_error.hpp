#pragma once
// The one error of the git work (finding a repository, staging, committing), kept apart from the
// library's own headers so that the layers above can report it without seeing libgit2.
#include <string>
#include <variant>

#include "ops/io_error.hpp"

namespace riruza {

// The failure of repository discovery or of staging and committing.
struct GitOpError {
  // An error of the git library.
  struct Git {
    int code = 0;   // git_error_code
    int klass = 0;  // git_error_t
    std::string message;
  };
  // A failure of the system outside the git library.
  struct Io {
    IoError error;
  };
  std::variant<Git, Io> value;

  // The sentence for the hub: the library's message, or the plain text of the system error.
  std::string to_string() const;
  // The technical text for the log: the message with the library's class and code, or the system's
  // text with its "(os error N)".
  std::string raw_detail() const;
};

}  // namespace riruza
