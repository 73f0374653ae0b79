// Replacing writes of a small file, per write: in a folder of its own, in a folder of 10,000 other
// entries (each write looks through the folder for its own stale temporaries), and for a file with
// a second hard link (written in place).
//
//   replacing_write [work-dir]        (default: ${TMPDIR:-/tmp}/riruza-write-bench)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/files.hpp"

namespace fs = std::filesystem;
using riruza::files::write_all;

namespace {

double micros_per_write(const fs::path& file, int writes) {
  const std::string bytes(4096, 'x');
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < writes; ++i) {
    if (!write_all(file, bytes).ok()) {
      std::fprintf(stderr, "write of %s failed\n", file.c_str());
      std::exit(1);
    }
  }
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / writes;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/tmp") / "riruza-write-bench";
  fs::remove_all(work);
  fs::create_directories(work / "alone");
  fs::create_directories(work / "crowded");
  fs::create_directories(work / "linked");
  for (int i = 0; i < 10000; ++i) write_all(work / "crowded" / ("other-" + std::to_string(i) + ".txt"), "");
  write_all(work / "linked/file.txt", "");
  fs::create_hard_link(work / "linked/file.txt", work / "linked/second-name.txt");
  constexpr int kWrites = 2000;
  for (const char* folder : {"alone", "crowded", "linked"}) {
    std::printf("%-8s %8.1f us per 4 KiB write\n", folder, micros_per_write(work / folder / "file.txt", kWrites));
  }
  fs::remove_all(work);
}
