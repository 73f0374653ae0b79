// Writing a file's content as a JSON string into a reply: the UTF-8 check, the measure and the
// escaping, per call; as three passes (check, measure, write), as two (check and measure, then
// write) and as one (written as it is checked).
//
//   json_escape [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "util/json_wire.hpp"
#include "util/utf8.hpp"

namespace {

enum class Passes { Three, Two, One };

double ns_per_call(const std::string& text, int rounds, Passes passes) {
  std::string out;
  std::size_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    out.clear();
    if (passes == Passes::One) {
      out.reserve(riruza::json::checked_quote_room(text.size()));
      sink += riruza::json::checked_quote_append(out, text);
    } else {
      std::size_t quoted = 0;
      if (passes == Passes::Two) {
        quoted = riruza::json::checked_quoted_size(text).value_or(0);
      } else if (riruza::utf8::is_valid(text)) {
        quoted = riruza::json::quoted_size(text);
      }
      out.reserve(quoted);
      riruza::json::quote_append(out, text, quoted);
    }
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
  std::string accented;  // text with a two-byte letter every few words, whole sequences only
  while (accented.size() < 294'000) accented += "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e, \"d\xC3\xA9j\xC3\xA0 vu\"\n";
  std::printf("%-24s %14s %14s %14s\n", "294 KB text, us/call", "three passes", "two passes", "one pass");
  const std::pair<const char*, const std::string*> texts[] = {
      {"prose", &prose}, {"source code", &code}, {"no escapes", &plain}, {"accented", &accented}};
  for (const auto& [name, text] : texts) {
    // In turn, twice: the second pair is the one to quote.
    for (int pass = 0; pass < 2; ++pass) {
      const double three = ns_per_call(*text, rounds, Passes::Three), two = ns_per_call(*text, rounds, Passes::Two),
                   one = ns_per_call(*text, rounds, Passes::One);
      if (pass == 1) std::printf("%-24s %14.1f %14.1f %14.1f\n", name, three / 1e3, two / 1e3, one / 1e3);
    }
  }
  return 0;
}
