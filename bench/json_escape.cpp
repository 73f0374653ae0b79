// Writing a file's content as a JSON string into a reply: measuring and escaping, per call.
//
//   json_escape [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/json_wire.hpp"

namespace {

double ns_per_call(const std::string& text, int rounds) {
  std::string out;
  std::size_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    out.clear();
    out.reserve(riruza::json::quoted_size(text));
    riruza::json::quote_append(out, text);
    sink += out.size();
  }
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  if (sink == 0) std::puts("");
  return took.count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string prose;  // the round-trip benchmark's large file: a line feed every 50-60 bytes
  while (prose.size() < 294'000) prose += "The quick brown fox jumps over the lazy dog; line " + std::to_string(prose.size()) + "\n";
  prose.resize(294'000);
  std::string code;  // source text: indentation, quotes and backslashes
  while (code.size() < 294'000) code += "\tif (s[i] == '\"' || s[i] == '\\\\') out += \"\\\\\";\n";
  code.resize(294'000);
  const std::string plain(294'000, 'x');
  std::printf("%-24s %10s\n", "294 KB text", "us/call");
  std::printf("%-24s %10.1f\n", "prose", ns_per_call(prose, rounds) / 1e3);
  std::printf("%-24s %10.1f\n", "source code", ns_per_call(code, rounds) / 1e3);
  std::printf("%-24s %10.1f\n", "no escapes", ns_per_call(plain, rounds) / 1e3);
  return 0;
}
