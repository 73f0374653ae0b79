// containment_path, the grant table's checks and the use step on any requested text, inside a tree
// of links that lead inside and outside the root, dangle and loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "access/allowlist.hpp"
#include "access/containment.hpp"
#include "access/safe_path.hpp"

namespace fs = std::filesystem;

namespace {

// Joins each input of up to 512 bytes to the root of one temporary tree, built on the first call
// and reused by later ones, and aborts when two answers about that path disagree. Text-only checks
// run first, and a request refused there ends the run early. An accepted request goes on to the
// ceiling and git checks, then to the real file system, where an opened descriptor must resolve
// inside the root.
void check(bool ok) {
  if (!ok) std::abort();
}

struct Tree {
  fs::path base;
  fs::path root;
  riruza::AllowList list;

  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "riruza-fuzz-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    // The temporary folder may itself sit behind a link. Descriptors report resolved names, so an
    // unresolved root would fail the prefix check even for files inside it.
    char* real = ::realpath(tmpl.c_str(), nullptr);
    base = real;
    std::free(real);
    root = base / "R";
    fs::create_directories(root / "a/deep");
    fs::create_directories(root / ".git");
    fs::create_directories(base / "outside/d");
    // A sibling whose text begins with the root's own: comparing plain strings instead of
    // components would count it as inside.
    fs::create_directories(base / "R-evil");
    std::ofstream(root / "file.txt") << "inside";
    std::ofstream(base / "outside/secret.txt") << "secret";
    link("a", root / "in_rel");
    link((root / "a").string(), root / "in_abs");
    link("../outside", root / "out_rel");
    link((base / "outside").string(), root / "out_abs");
    // Read from R/a, "../.." is the folder above the root, while "up" below stops at the root
    // itself.
    link("../..", root / "a/escape_up");
    link("..", root / "a/up");
    link("missing", root / "dangling");
    link("loop2", root / "loop1");
    link("loop1", root / "loop2");
    link(".git", root / "gitlink");
    // With out_rel this makes a path that leaves the root and returns: out_rel/back ends in R/a.
    link((root / "a").string(), base / "outside/back");
    list.entries["ds"].root_path = root;
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  static void link(const std::string& target, const fs::path& at) { check(::symlink(target.c_str(), at.c_str()) == 0); }
};

Tree& tree() {
  static Tree t;
  return t;
}

bool has_dot_components(const fs::path& p) {
  for (const auto& c : riruza::split_path(p.native())) {
    if (c.kind == riruza::PathComponent::Kind::CurDir || c.kind == riruza::PathComponent::Kind::ParentDir) return true;
  }
  return false;
}

// Where an open descriptor really is.
std::string location_of(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  check(n > 0);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;
  Tree& t = tree();
  const std::string requested(reinterpret_cast<const char*>(data), size);
  // An absolute request replaces the root instead of extending it: "/etc" joins to "/etc", so such
  // requests test paths wholly outside the tree.
  const fs::path joined = t.root / requested;

  auto form = riruza::containment_path(joined);
  if (form) {
    check(form->is_absolute() && !has_dot_components(*form));
    check(riruza::containment_path(*form) == form);
  }
  auto within = t.list.resolve_within_root("ds", requested);
  check(within.ok() == (form && riruza::path_starts_with(*form, t.root)));
  if (!within) {
    check(within.error().to_string() == "Path '" + requested + "' escapes datasource root '" + t.root.string() + "'");
    return 0;
  }
  // The accepted path comes back as joined, not in its normal form: "a/../file.txt" keeps its
  // "..".
  check(*within == joined);
  check(riruza::ceiling_root_for(riruza::DevicePolicy{{{t.root.string(), false, false}}, {}, {}, {}}, joined).has_value());
  auto change = t.list.resolve_for_change("ds", requested);
  check(change.ok() || change.error().is<riruza::AllowListError::GitMetadataPath>());

  // Whatever the use step opens lies inside the root.
  riruza::RootedPath target(t.root, joined);
  if (auto fd = target.open_read()) check(riruza::path_starts_with(location_of(fd->get()), t.root));
  // A last component that is no link is the same object followed or not.
  auto own = target.lstat();
  if (own && !S_ISLNK(own->st_mode)) {
    auto followed = target.stat();
    check(followed && followed->st_ino == own->st_ino && followed->st_dev == own->st_dev);
  }
  return 0;
}
