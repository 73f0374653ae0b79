// Permission failures of every method, as an unprivileged user: the test program runs its own
// PermissionChild test again under setpriv, over a folder that this (root) process prepared.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "dispatch_fixture.hpp"
#include "dispatch/connection_requests.hpp"

namespace riruza::test {
namespace {

namespace fs = std::filesystem;

// Both tests read this variable: the parent skips when it is set and the child skips when it is
// not, so one process never runs both bodies. Its value is the temporary folder the parent
// prepared.
constexpr const char* kChildDir = "RIRUZA_PERMISSION_CHILD_DIR";

// A failed assertion returns from this helper only: the calling test is marked failed but goes on
// to its next line.
void chmod_or_fail(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

TEST(PermissionParent, EveryMethodReportsPermissionDenied) {
  if (std::getenv(kChildDir) != nullptr) GTEST_SKIP() << "running as the child";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the child as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  TempDir tmp;
  fs::path root = tmp / "root";
  fs::create_directories(root / "ro");
  fs::create_directories(root / "locked");
  write_file(root / "secret.txt", "s");
  write_file(root / "ro/f.txt", "f");
  write_file(tmp / "tool", "#!/bin/sh\necho never\n");
  // The child has another user id, so it needs 0755 on the way down to reach the entries whose own
  // modes must cause the failures.
  chmod_or_fail(tmp.path(), 0755);
  chmod_or_fail(root, 0755);
  chmod_or_fail(root / "secret.txt", 0);
  // 0555 lets the child list and read in `ro` but not add or remove names there, which is what
  // write, delete and move need.
  chmod_or_fail(root / "ro", 0555);
  chmod_or_fail(root / "locked", 0);
  chmod_or_fail(tmp / "tool", 0644);

  // The link is resolved here because under setpriv `/proc/self/exe` would name setpriv itself,
  // not this test program.
  auto self = fs::read_symlink("/proc/self/exe").string();
  auto child = run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
                            "--gtest_filter=PermissionChild.*"},
                           {{kChildDir, tmp.path().string()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  // A skipped test also ends with exit code 0, so the output must show that one test really
  // passed.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

TEST(PermissionChild, Requests) {
  const char* dir = std::getenv(kChildDir);
  if (dir == nullptr) GTEST_SKIP() << "only runs as the unprivileged child of PermissionParent";
  // Root passes over file modes, so as root the requests below would not be denied.
  ASSERT_NE(::geteuid(), 0u);
  fs::path tmp(dir);
  fs::path root = tmp / "root";

  // Entry and policy both grant every capability and the command, which leaves the file modes as
  // the reason for each denial.
  AllowList allow_list;
  DatasourceEntry entry;
  entry.root_path = root;
  entry.capabilities = kAllCapabilities;
  entry.allowed_commands = {"tool"};
  entry.resolved_commands["tool"] = tmp / "tool";
  allow_list.entries["ds1"] = entry;
  DevicePolicy policy;
  policy.root_paths = {RootPathOption{tmp.string(), false, false}};
  policy.capabilities = kAllCapabilities;
  policy.allowed_commands = {"tool"};
  asio::thread_pool pool(1);

  struct Case {
    std::string method;
    Json params;
    std::int32_t code;
    std::string message;
  };
  // `locked/x` does not exist, but mode 0 on its folder stops the lookup first, so the answer is a
  // denial and not a missing file.
  const std::vector<Case> cases = {
      {"fs.read", {{"path", "secret.txt"}}, -32053, "secret.txt could not be read: permission denied"},
      {"fs.read", {{"path", "locked/x"}}, -32053, "locked/x could not be read: permission denied"},
      {"fs.edit", {{"path", "secret.txt"}}, -32053, "secret.txt could not be read, so it was not edited (permission denied)"},
      {"fs.write", {{"path", "ro/new.txt"}}, -32054, "ro/new.txt could not be written: permission denied"},
      {"fs.write", {{"path", "ro/deeper/new.txt"}}, -32054, "ro/deeper/new.txt could not be written: permission denied"},
      {"fs.delete", {{"path", "ro/f.txt"}}, -32054, "ro/f.txt could not be deleted: permission denied"},
      {"fs.move", {{"sourcePath", "ro/f.txt"}, {"destinationPath", "g.txt"}}, -32055,
       "ro/f.txt could not be moved to g.txt: permission denied"},
      {"fs.execute", {{"operation", {{"command", "tool"}}}}, -32052, "tool could not be run: permission denied"},
  };
  for (const auto& c : cases) {
    auto r = run_task(dispatch_inner(pool, allow_list, policy, "ds1", c.method, c.params));
    ASSERT_FALSE(r.ok()) << c.method << " " << c.params.dump();
    EXPECT_EQ(r.error(), (DispatchError{c.message, c.code})) << c.method << " " << c.params.dump();
  }

  auto browsed = device_browse(policy, {{"rootPath", (root / "locked").string()}});
  ASSERT_FALSE(browsed.ok());
  EXPECT_EQ(browsed.error(),
            (DispatchError{(root / "locked").string() + " could not be listed: permission denied", -32053}));
}

}  // namespace
}  // namespace riruza::test
