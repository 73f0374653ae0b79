// The window and its page, driven end to end through WebKitWebDriver by window_page.py (one case per
// test): a local hub for the hub test, pairing and sessions, the private keychain of
// with-desktop.sh, and a fake desktop portal for the folder chooser.
#include <gtest/gtest.h>

#include <string>

#include "../support/test_support.hpp"

namespace riruza {
namespace {

class WindowPage : public testing::TestWithParam<std::string> {};

TEST_P(WindowPage, Case) {
  const std::string dir = RIRUZA_SOURCE_DIR "/tests/e2e";
  auto result = test::run_process({"/usr/bin/python3", dir + "/window_page.py", RIRUZA_BIN, GetParam()}, {}, 120000);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowPage,
                         testing::Values("frame", "theme", "status", "hub_test", "pairing", "policy", "views", "burst",
                                         "names", "keyboard", "narrow"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace riruza
