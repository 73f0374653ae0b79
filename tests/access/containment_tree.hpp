#pragma once
// One tree of links and folders around a data-source root R, shared by the containment and the
// use-step tests. Every path below is relative to the tree's canonical base T.
//
//   R/file.txt  R/a/b.txt  R/a/deep/  R/.git/config  R/.github/workflows/x  R/name\xff/
//   R/in_rel -> a           R/in_abs -> T/R/a        R/in_file -> file.txt
//   R/chain1 -> chain2 -> a R/in_deep -> a/deep      R/a/up -> ..           R/gitlink -> .git
//   R/out_rel -> ../outside R/out_abs -> T/outside   R/out_file -> ../outside/secret.txt
//   R/chain_out -> out_rel  R/a/escape_up -> ../..   R/dangling -> missing  R/loop1 <-> R/loop2
//   outside/secret.txt  outside/d/  R-evil/secret.txt  R_link -> R
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "../support/test_support.hpp"

namespace riruza::test {

inline const std::string kNonUtf8Name = std::string("name\xff");

inline void make_link(const std::string& target, const std::filesystem::path& at) {
  if (::symlink(target.c_str(), at.c_str()) != 0) throw std::runtime_error("symlink failed: " + at.string());
}

class ContainmentTree {
 public:
  ContainmentTree() {
    char* real = ::realpath(dir_.path().c_str(), nullptr);
    base_ = real;
    std::free(real);
    const auto& t = base_;
    write_file(t / "R/file.txt", "inside");
    write_file(t / "R/a/b.txt", "b");
    std::filesystem::create_directories(t / "R/a/deep");
    write_file(t / "R/.git/config", "[core]");
    write_file(t / "R/.github/workflows/x", "on: push");
    std::filesystem::create_directories(t / "R" / kNonUtf8Name);
    write_file(t / "outside/secret.txt", "secret");
    std::filesystem::create_directories(t / "outside/d");
    write_file(t / "R-evil/secret.txt", "evil");
    make_link("a", t / "R/in_rel");
    make_link((t / "R/a").string(), t / "R/in_abs");
    make_link("file.txt", t / "R/in_file");
    make_link("chain2", t / "R/chain1");
    make_link("a", t / "R/chain2");
    make_link("a/deep", t / "R/in_deep");
    make_link("..", t / "R/a/up");
    make_link(".git", t / "R/gitlink");
    make_link("../outside", t / "R/out_rel");
    make_link((t / "outside").string(), t / "R/out_abs");
    make_link("../outside/secret.txt", t / "R/out_file");
    make_link("out_rel", t / "R/chain_out");
    make_link("../..", t / "R/a/escape_up");
    make_link("missing", t / "R/dangling");
    make_link("loop2", t / "R/loop1");
    make_link("loop1", t / "R/loop2");
    make_link("R", t / "R_link");
  }

  // The canonical base folder T.
  const std::filesystem::path& base() const { return base_; }
  std::filesystem::path root() const { return base_ / "R"; }

  // `text` with every "{T}" replaced by the base folder.
  std::string expand(std::string text) const {
    const std::string key = "{T}";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), base_.string());
      at += base_.string().size();
    }
    return text;
  }

 private:
  TempDir dir_;
  std::filesystem::path base_;
};

}  // namespace riruza::test
