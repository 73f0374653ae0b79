#pragma once
// One tree of links and folders around a data-source root R, shared by the containment and the
// use-step tests. Every path below is relative to the tree's canonical base T.
//
//   R/file.txt  R/a/b.txt  R/a/deep/  R/.git/config  R/.github/workflows/x  R/name\xff/
//   R/in_rel -> a           R/in_abs -> T/R/a        R/in_file -> file.txt
//   R/chain1 -> chain2 -> a R/in_deep -> a/deep      R/a/up -> ..           R/gitlink -> .git
//   R/out_rel -> ../outside R/out_abs -> T/outside   R/out_file -> ../outside/secret.txt
//   R/chain_out -> out_rel  R/a/escape_up -> ../..   R/dangling -> missing  R/loop1 <-> R/loop2
//   outside/secret.txt  outside/d/  outside/back -> T/R/a  R-evil/secret.txt  R_link -> R
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/test_support.hpp"

namespace riruza::test {

inline const std::string kNonUtf8Name = std::string("name\xff");

inline void make_link(const std::string& target, const std::filesystem::path& at) {
  if (::symlink(target.c_str(), at.c_str()) != 0) throw std::runtime_error("symlink failed: " + at.string());
}

enum class Verdict { Ok, Escapes, GitData };

// One requested path and what every entry point says about it, for the root {T}/R.
struct Row {
  std::string requested;  // "{T}" stands for the tree's base
  std::string canonical;  // containment_path of the joined path; "-" for none
  Verdict within;         // resolve_within_root
  Verdict change;         // resolve_for_change
};

constexpr auto Ok = Verdict::Ok;
constexpr auto Escapes = Verdict::Escapes;
constexpr auto GitData = Verdict::GitData;

inline const std::vector<Row>& containment_rows() {
  static const std::vector<Row> table = {
      {"", "{T}/R", Ok, Ok},
      {".", "{T}/R", Ok, Ok},
      {"./", "{T}/R", Ok, Ok},
      {"a/./b.txt", "{T}/R/a/b.txt", Ok, Ok},
      {"a//b.txt/", "{T}/R/a/b.txt", Ok, Ok},
      {"{T}/R/file.txt", "{T}/R/file.txt", Ok, Ok},
      {"/{T}//R/a/", "{T}/R/a", Ok, Ok},
      {"{T}/outside/secret.txt", "{T}/outside/secret.txt", Escapes, Escapes},
      {"../R/file.txt", "{T}/R/file.txt", Ok, Ok},
      {"../outside", "{T}/outside", Escapes, Escapes},
      {"..", "{T}", Escapes, Escapes},
      {"a/../file.txt", "{T}/R/file.txt", Ok, Ok},
      {"missing/../file.txt", "-", Escapes, Escapes},
      {"a/b.txt/../file.txt", "-", Escapes, Escapes},
      {"file.txt/..", "-", Escapes, Escapes},
      {"new/dir/file", "{T}/R/new/dir/file", Ok, Ok},
      {"file.txt/x", "{T}/R/file.txt/x", Ok, Ok},
      // links inside the root
      {"in_rel/b.txt", "{T}/R/a/b.txt", Ok, Ok},
      {"in_abs/b.txt", "{T}/R/a/b.txt", Ok, Ok},
      {"in_abs/../file.txt", "{T}/R/file.txt", Ok, Ok},
      {"in_file", "{T}/R/file.txt", Ok, Ok},
      {"chain1/b.txt", "{T}/R/a/b.txt", Ok, Ok},
      {"in_deep/..", "{T}/R/a", Ok, Ok},
      {"in_deep/../b.txt", "{T}/R/a/b.txt", Ok, Ok},
      {"in_deep/new/../x", "-", Escapes, Escapes},
      {"a/up/file.txt", "{T}/R/file.txt", Ok, Ok},
      {"{T}/R_link/file.txt", "{T}/R/file.txt", Ok, Ok},
      // links that leave the root
      {"out_rel", "{T}/outside", Escapes, Escapes},
      {"out_rel/new.txt", "{T}/outside/new.txt", Escapes, Escapes},
      {"out_abs/secret.txt", "{T}/outside/secret.txt", Escapes, Escapes},
      {"out_file", "{T}/outside/secret.txt", Escapes, Escapes},
      {"chain_out/secret.txt", "{T}/outside/secret.txt", Escapes, Escapes},
      {"out_abs/../R/file.txt", "{T}/R/file.txt", Ok, Ok},
      {"out_abs/d/../../R-evil", "{T}/R-evil", Escapes, Escapes},
      {"a/escape_up", "{T}", Escapes, Escapes},
      {"a/escape_up/R/a", "{T}/R/a", Ok, Ok},
      // links that cannot be judged
      {"dangling", "-", Escapes, Escapes},
      {"dangling/x", "-", Escapes, Escapes},
      {"loop1", "-", Escapes, Escapes},
      {"loop2/x", "-", Escapes, Escapes},
      // a sibling whose name extends the root's
      {"../R-evil/secret.txt", "{T}/R-evil/secret.txt", Escapes, Escapes},
      {"{T}/R-evil", "{T}/R-evil", Escapes, Escapes},
      {"{T}/R-evil/secret.txt", "{T}/R-evil/secret.txt", Escapes, Escapes},
      // git's own data
      {".git/config", "{T}/R/.git/config", Ok, GitData},
      {".git", "{T}/R/.git", Ok, GitData},
      {"sub/.GIT/HEAD", "{T}/R/sub/.GIT/HEAD", Ok, GitData},
      {"git~1/x", "{T}/R/git~1/x", Ok, GitData},
      {".git./x", "{T}/R/.git./x", Ok, GitData},
      {".git. . /x", "{T}/R/.git. . /x", Ok, GitData},
      {".git:stream/x", "{T}/R/.git:stream/x", Ok, GitData},
      {"gitlink/config", "{T}/R/.git/config", Ok, GitData},
      {"gitlink", "{T}/R/.git", Ok, GitData},
      {".gitignore", "{T}/R/.gitignore", Ok, Ok},
      {".github/workflows/x", "{T}/R/.github/workflows/x", Ok, Ok},
      {"x.git/y", "{T}/R/x.git/y", Ok, Ok},
      // endings the system reads as "a folder here"
      {"new/", "{T}/R/new", Ok, Ok},
      {"new/.", "{T}/R/new", Ok, Ok},
      {"file.txt/.", "{T}/R/file.txt", Ok, Ok},
      {"a/.", "{T}/R/a", Ok, Ok},
      {"a/./", "{T}/R/a", Ok, Ok},
      {"in_rel/", "{T}/R/a", Ok, Ok},
      {"in_file/", "{T}/R/file.txt", Ok, Ok},
      {"a/up", "{T}/R", Ok, Ok},
      // through a folder outside the root and back in
      {"out_abs/back/b.txt", "{T}/R/a/b.txt", Ok, Ok},
      {"out_abs/back", "{T}/R/a", Ok, Ok},
      // names the system cannot take whole
      {kNonUtf8Name + "/x", "{T}/R/" + kNonUtf8Name + "/x", Ok, Ok},
      {std::string("a\0/../../outside", 16), "-", Escapes, Escapes},
      {std::string("new\0x", 5), "{T}/R/" + std::string("new\0x", 5), Ok, Ok},
  };
  return table;
}


class ContainmentTree {
 public:
  ContainmentTree() {
    char* real = ::realpath(dir_.path().c_str(), nullptr);
    base_ = real;
    std::free(real);
    build();
  }

  // Puts the tree back as it was built, in the same place.
  void rebuild() {
    for (const auto& e : std::filesystem::directory_iterator(base_)) std::filesystem::remove_all(e.path());
    build();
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
  void build() {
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
    make_link((t / "R/a").string(), t / "outside/back");
  }

  TempDir dir_;
  std::filesystem::path base_;
};

}  // namespace riruza::test
