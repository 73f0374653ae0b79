/*
 * Pins down how the hub configuration is written, read and located on disk, and which bodies
 * status_response_is_ok accepts. The file tests put bytes in a temporary folder, call
 * load_hub_config or save_hub_config, and compare the value, the full error text or what is left
 * on disk. Parse errors are compared with their line and column, so a change in wording or in
 * counting shows up here. Saving is also tested where it can do damage: when the write fails, over
 * a file that does not load, through links and at a FIFO. The folder tests at the end change the
 * environment, which is restored by EnvOverride or lost with a child process.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "../support/file_faults.hpp"
#include "../support/log_capture.hpp"
#include "../support/test_support.hpp"

namespace riruza {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(HubConfig, DefaultIsTheHostedHub) {
  auto d = HubConfig::default_config();
  EXPECT_EQ(d.mode, ConnectionMode::Remote);
  EXPECT_EQ(d.hostname, RIRUZA_CLOUD_HOST);
  EXPECT_EQ(d.port, 3162);
  EXPECT_TRUE(d.use_tls);
  EXPECT_EQ(d.hub_name, "Cloud");
}

TEST(HubConfigFile, SavesByteExactAndLoadsBack) {
  TempDir dir;
  // The folders nested and deeper do not exist yet, so the save has to create them.
  auto path = dir / "nested/deeper/qx-bridge.json";
  ASSERT_TRUE(save_hub_config(path, HubConfig::default_config()).ok());
  // The exact form is part of the check: two spaces of indent, a fixed key order, useTls and
  // hubName in camel case, and no line feed at the end.
  EXPECT_EQ(read_file(path), std::string("{\n  \"mode\": \"remote\",\n  \"hostname\": \"") + RIRUZA_CLOUD_HOST +
                                 "\",\n  \"port\": 3162,\n  \"useTls\": true,\n  \"hubName\": \"Cloud\"\n}");
  auto loaded = load_hub_config(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, HubConfig::default_config());

  HubConfig lab{ConnectionMode::Local, "h\"st\\\x01\xC3\xA9", 0, false, "Lab \xF0\x9F\x94\xAC"};
  ASSERT_TRUE(save_hub_config(path, lab).ok());
  EXPECT_EQ(read_file(path),
            "{\n  \"mode\": \"local\",\n  \"hostname\": \"h\\\"st\\\\\\u0001\xC3\xA9\",\n  \"port\": 0,\n"
            "  \"useTls\": false,\n  \"hubName\": \"Lab \xF0\x9F\x94\xAC\"\n}");
  EXPECT_EQ(*load_hub_config(path), lab);
}

TEST(HubConfigFile, SavingReplacesTheWholeFileAndDropsExtraKeys) {
  TempDir dir;
  auto path = dir / "qx-bridge.json";
  // The 500 bytes of padding make the old file longer than the new one, so a save that wrote over
  // it without cutting it would leave a tail. useTls is absent and comes back as true; token and
  // note are unknown keys, which loading ignores and saving does not write.
  write_file(path, R"({"mode":"local","hostname":"a","port":1,"hubName":"A","token":"secret","note":")" +
                       std::string(500, 'x') + "\"}");
  auto loaded = load_hub_config(path);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(save_hub_config(path, *loaded).ok());
  EXPECT_EQ(read_file(path),
            "{\n  \"mode\": \"local\",\n  \"hostname\": \"a\",\n  \"port\": 1,\n  \"useTls\": true,\n"
            "  \"hubName\": \"A\"\n}");
}

TEST(HubConfigFile, ReadingTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads
    HubConfig expected{};
  };
  // An error in a value carries the column of the value's last character: 38 characters come
  // before 65536, so its last digit is at column 43. A missing field is reported at the closing
  // brace, a repeated one at the end of its second key. Key order, unknown keys and whitespace
  // around the object do not matter, and ports run from 0 to 65535. useTls becomes true when
  // absent, but null is refused.
  const Case cases[] = {
      {R"({"mode":"remote","hostname":"h","port":3162,"useTls":false,"hubName":"H"})", "",
       {ConnectionMode::Remote, "h", 3162, false, "H"}},
      {R"({"hubName":"H","port":65535,"hostname":"h","mode":"local"})", "",
       {ConnectionMode::Local, "h", 65535, true, "H"}},
      {R"({"mode":"local","hostname":"","port":0,"hubName":"","extra":{"any":[null]}})", "",
       {ConnectionMode::Local, "", 0, true, ""}},
      {" \n\t{\"mode\":\"local\",\"hostname\":\"h\",\"port\":1,\"hubName\":\"H\"}\r\n ", "",
       {ConnectionMode::Local, "h", 1, true, "H"}},
      {R"({"mode":"Remote","hostname":"h","port":1,"hubName":"H"})",
       "Failed to parse config file: unknown variant `Remote`, expected `local` or `remote` at line 1 column 16"},
      {R"({"mode":"local","hostname":"h","port":65536,"hubName":"H"})",
       "Failed to parse config file: invalid value: integer `65536`, expected u16 at line 1 column 43"},
      {R"({"mode":"local","hostname":"h","port":"3162","hubName":"H"})",
       "Failed to parse config file: invalid type: string \"3162\", expected u16 at line 1 column 44"},
      {R"({"mode":"local","hostname":"h","port":-1,"hubName":"H"})",
       "Failed to parse config file: invalid value: integer `-1`, expected u16 at line 1 column 40"},
      {R"({"mode":"local","hostname":"h","port":1.0,"hubName":"H"})",
       "Failed to parse config file: invalid type: floating point `1.0`, expected u16 at line 1 column 41"},
      {R"({"mode":"local","hostname":"h","port":1,"useTls":"yes","hubName":"H"})",
       "Failed to parse config file: invalid type: string \"yes\", expected a boolean at line 1 column 54"},
      {R"({"mode":"local","hostname":"h","port":1,"useTls":null,"hubName":"H"})",
       "Failed to parse config file: invalid type: null, expected a boolean at line 1 column 53"},
      {R"({"mode":"local","hostname":"h","port":1})",
       "Failed to parse config file: missing field `hubName` at line 1 column 40"},
      {"{\n  \"hostname\": \"h\",\n  \"port\": 1,\n  \"hubName\": \"H\"\n}",
       "Failed to parse config file: missing field `mode` at line 5 column 1"},
      {R"({"mode":"local","hostname":"h","port":1,"hubName":"H","hostname":"again"})",
       "Failed to parse config file: duplicate field `hostname` at line 1 column 64"},
      {R"({"mode":"local","hostname":"h","port":1,"hubName":"H"} x)",
       "Failed to parse config file: trailing characters at line 1 column 56"},
      {R"({"mode":"local","hostname":"h","port":1,"hubName":"H"}{})",
       "Failed to parse config file: trailing characters at line 1 column 55"},
      {"", "Failed to parse config file: EOF while parsing a value at line 1 column 0"},
      {"{\"mode\":\"local\",", "Failed to parse config file: EOF while parsing an object at line 1 column 16"},
  };
  TempDir dir;
  auto path = dir / "qx-bridge.json";
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto loaded = load_hub_config(path);
    if (c.error.empty()) {
      // Ends the test on an unexpected error, because the next line needs a value to read.
      ASSERT_TRUE(loaded.ok()) << c.text << ": " << loaded.error().to_string();
      EXPECT_EQ(*loaded, c.expected) << c.text;
    } else {
      ASSERT_FALSE(loaded.ok()) << c.text;
      EXPECT_EQ(loaded.error().kind, ConfigError::Kind::Parse) << c.text;
      EXPECT_EQ(loaded.error().to_string(), c.error) << c.text;
    }
  }
}

// The file is one JSON object: the positional array form that other records accept is refused
// like any other value that is not an object.
TEST(HubConfigFile, AnythingButAnObjectIsAParseError) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"(["local","127.0.0.1",1,false,"T"])", "invalid type: sequence, expected struct HubConfig at line 1 column 1"},
      {R"(["remote","h",7,false,"H"])", "invalid type: sequence, expected struct HubConfig at line 1 column 1"},
      {R"(["local","h",1])", "invalid type: sequence, expected struct HubConfig at line 1 column 1"},
      {R"(["local","h",1,true,"H",6])", "invalid type: sequence, expected struct HubConfig at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct HubConfig at line 1 column 1"},
      {"\n  [{\"mode\":\"local\",\"hostname\":\"h\",\"port\":1,\"hubName\":\"H\"}]\n",
       "invalid type: sequence, expected struct HubConfig at line 2 column 3"},
      {"\"remote\"", "invalid type: string \"remote\", expected struct HubConfig at line 1 column 8"},
      {"3162", "invalid type: integer `3162`, expected struct HubConfig at line 1 column 4"},
      {"-1", "invalid type: integer `-1`, expected struct HubConfig at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected struct HubConfig at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct HubConfig at line 1 column 4"},
      {"null", "invalid type: null, expected struct HubConfig at line 1 column 4"},
  };
  TempDir dir;
  auto path = dir / "qx-bridge.json";
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto loaded = load_hub_config(path);
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_EQ(loaded.error().kind, ConfigError::Kind::Parse) << c.text;
    EXPECT_EQ(loaded.error().to_string(), "Failed to parse config file: " + c.error) << c.text;
  }
}

TEST(HubConfigFile, InputOutputFailures) {
  TempDir dir;
  // The byte 0xE9 is é in Latin-1, but in UTF-8 it needs continuation bytes, and a quote follows.
  // The file therefore fails as unreadable text, with kind Io, before its JSON is judged.
  write_file(dir / "latin1.json", "{\"mode\":\"local\",\"hostname\":\"caf\xe9\",\"port\":1,\"hubName\":\"H\"}");
  // A plain file in the place of a folder: paths below it give "Not a directory", not "No such
  // file or directory".
  write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  const std::pair<std::filesystem::path, std::string> loads[] = {
      {dir / "missing.json", "Failed to read config file: No such file or directory (os error 2)"},
      {dir / "folder", "Failed to read config file: Is a directory (os error 21)"},
      {dir / "latin1.json", "Failed to read config file: stream did not contain valid UTF-8"},
      {dir / "file/below.json", "Failed to read config file: Not a directory (os error 20)"},
  };
  for (const auto& [path, text] : loads) {
    auto loaded = load_hub_config(path);
    ASSERT_FALSE(loaded.ok()) << path;
    EXPECT_EQ(loaded.error().kind, ConfigError::Kind::Io);
    EXPECT_EQ(loaded.error().to_string(), text);
  }
  // Failed saves carry the same "Failed to read config file" text as failed loads, because the
  // prefix belongs to the error kind and not to the operation.
  const std::pair<std::filesystem::path, std::string> saves[] = {
      {dir / "file/sub/qx-bridge.json", "Failed to read config file: Not a directory (os error 20)"},
      {dir / "folder", "Failed to read config file: Is a directory (os error 21)"},
  };
  for (const auto& [path, text] : saves) {
    auto saved = save_hub_config(path, HubConfig::default_config());
    ASSERT_FALSE(saved.ok()) << path;
    EXPECT_EQ(saved.error().kind, ConfigError::Kind::Io);
    EXPECT_EQ(saved.error().to_string(), text);
  }
}

// A save that fails part way (at a file-size limit, as on a full disk) leaves the saved file whole,
// so that the next start does not fall back to the default hub.
TEST(HubConfigFile, AFailedSaveKeepsTheSavedFile) {
  TempDir dir;
  auto path = dir / "qx-bridge.json";
  const HubConfig lab{ConnectionMode::Local, "lab.example", 8443, true, "Lab"};
  ASSERT_TRUE(save_hub_config(path, lab).ok());
  {
    // The default hub's JSON is longer than 40 bytes, so this save cannot complete. The braces end
    // the limit before the file is loaded and the folder listed.
    test::FileSizeLimit limit(40);
    auto saved = save_hub_config(path, HubConfig::default_config());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, ConfigError::Kind::Io);
    EXPECT_EQ(saved.error().to_string(), "Failed to read config file: File too large (os error 27)");
  }
  auto loaded = load_hub_config(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, lab);
  // The folder holds the saved file alone, so the failed save left no partial file beside it.
  EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"qx-bridge.json"});
}

// A file that does not load gives the default hub at start; the save that replaces it first keeps
// its bytes beside it and says where.
TEST(HubConfigFile, SavingOverAFileThatDoesNotLoadKeepsItsBytesBesideIt) {
  // Three ways not to load: an object cut short, a mode with a capital letter, and a byte that is
  // not UTF-8. The last one also rules out making the copy from decoded text, since the bytes must
  // match exactly.
  const std::string cases[] = {
      R"({"mode":"local","hostname":"lab.example","port":8443,)",
      R"({"mode":"Local","hostname":"lab.example","port":8443,"hubName":"Lab"})",
      std::string("{\"mode\":\"local\",\"hostname\":\"caf\xe9\",\"port\":1,\"hubName\":\"Lab\"}"),
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    TempDir dir;
    auto path = dir / "qx-bridge.json";
    write_file(path, bytes);
    ASSERT_FALSE(load_hub_config(path).ok());
    // Starts after the load that fails, so whatever that load may have logged is not counted with
    // the save's warning.
    test::LogCapture logs;
    ASSERT_TRUE(save_hub_config(path, HubConfig::default_config()).ok());
    EXPECT_EQ(*load_hub_config(path), HubConfig::default_config());
    auto names = test::names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    // With the configuration's own name taken out, the one name left is the kept copy. Its prefix
    // is checked and the rest of the name is left open.
    names.erase("qx-bridge.json");
    const std::string kept = *names.begin();
    EXPECT_TRUE(kept.starts_with("qx-bridge.json.unreadable-")) << kept;
    EXPECT_EQ(read_file(dir / kept), bytes);
    auto warned = logs.with({" WARN ", (dir / kept).string()});
    EXPECT_EQ(warned.size(), 1u) << ::testing::PrintToString(logs.lines());

    // Saved again, the file now loads: nothing more is kept.
    ASSERT_TRUE(save_hub_config(path, HubConfig::default_config()).ok());
    EXPECT_EQ(test::names_in(dir.path()).size(), 2u);
  }
}

// A file reached through a link (a dangling one included) is written where the link leads, with the
// permission bits it had; the link stays. A FIFO is neither waited on nor replaced.
TEST(HubConfigFile, SavingWritesThroughLinksAndRefusesWhatIsNotAFile) {
  TempDir dir;
  write_file(dir / "dotfiles/qx.json", R"({"mode":"local","hostname":"lab","port":1,"hubName":"Lab"})");
  // 0600 is tighter than what a new file usually gets, so the later check shows that the save
  // carried the old bits over.
  std::filesystem::permissions(dir / "dotfiles/qx.json", std::filesystem::perms(0600));
  std::filesystem::create_directories(dir / "cfg");
  // A relative target is resolved from the link's own folder: ../dotfiles/qx.json leads out of
  // cfg, and made.json means cfg/made.json, which does not exist until the save creates it.
  std::filesystem::create_symlink("../dotfiles/qx.json", dir / "cfg/qx-bridge.json");
  std::filesystem::create_symlink("made.json", dir / "cfg/dangling.json");
  for (const char* name : {"qx-bridge.json", "dangling.json"}) {
    ASSERT_TRUE(save_hub_config(dir / "cfg" / name, HubConfig::default_config()).ok()) << name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "cfg" / name)) << name;
    auto loaded = load_hub_config(dir / "cfg" / name);
    ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error().to_string();
    EXPECT_EQ(*loaded, HubConfig::default_config()) << name;
  }
  EXPECT_EQ(std::filesystem::status(dir / "dotfiles/qx.json").permissions(), std::filesystem::perms(0600));
  // The listings show that no helper file stayed behind, neither beside the link nor beside the
  // file it leads to.
  EXPECT_EQ(test::names_in(dir / "dotfiles"), std::set<std::string>{"qx.json"});
  EXPECT_EQ(test::names_in(dir / "cfg"), (std::set<std::string>{"dangling.json", "made.json", "qx-bridge.json"}));

  auto fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open of a FIFO for reading waits until another side opens it for writing. The watchdog
  // is therefore in place before load and save touch the path, and is asked after both.
  test::FifoWatchdog watchdog(fifo);
  auto loaded = load_hub_config(fifo);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().to_string(), "Failed to read config file: it is not a regular file");
  auto saved = save_hub_config(fifo, HubConfig::default_config());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), "Failed to read config file: it is not a regular file");
  EXPECT_FALSE(watchdog.fired()) << "an open waited for the FIFO's other end";
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo)));
}

TEST(StatusResponse, IsOkTable) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"status":"ok"})", true},
      {R"({"status":"OK"})", true},
      {R"({"status":"Ok","version":"1.2"})", true},
      {" \n{\"status\":\"oK\"}\n\t ", true},
      {R"({"status":"ok "})", false},
      {R"({"status":"okay"})", false},
      {R"({"status":"o"})", false},
      {R"({"status":1})", false},
      {R"({"status":null})", false},
      {R"({"state":"ok"})", false},
      {R"(["ok"])", false},
      {R"("ok")", false},
      {R"({"status":"ok"} x)", false},
      {R"({"status":"ok"}{})", false},
      {"", false},
      {"   ", false},
      {"<html>ok</html>", false},
      {R"({"status":"\u006fk"})", true},
  };
  for (const auto& [body, ok] : cases) EXPECT_EQ(status_response_is_ok(body), ok) << body;
}

// Sets or removes environment variables for one scope.
class EnvOverride {
 public:
  // Saves the old value before changing it, and as a copy, because setenv may invalidate the
  // pointer that getenv returned. A null value removes the variable, which is not the same as
  // setting it to an empty text. The environment belongs to the whole process, so other threads
  // must not use it during the change.
  EnvOverride(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
  }
  ~EnvOverride() {
    // Restores in the order of saving, so a name may be listed only once: a second entry for it
    // would put back the value that the first one set.
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  // No value means that the variable was not set before and has to be removed again, not set to an
  // empty text.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DefaultConfigDir, FollowsTheXdgRules) {
  // The user database is the oracle for the home folder when HOME says nothing.
  std::string passwd_home = test::shell_output("getent passwd \"$(id -u)\" | cut -d: -f6");
  while (!passwd_home.empty() && passwd_home.back() == '\n') passwd_home.pop_back();
  // The two cases that fall back to the user database have nothing to compare with if it gives no
  // home folder.
  ASSERT_FALSE(passwd_home.empty());
  struct Case {
    const char* xdg;
    const char* home;
    std::filesystem::path expected;
  };
  // XDG_CONFIG_HOME counts only as an absolute path; a relative, empty or unset one is passed
  // over, and .config below HOME is used: relative/cfg with HOME=/h gives /h/.config/qx-bridge. An
  // unset and an empty HOME both lead to the user database.
  const Case cases[] = {
      {"/x/cfg", "/h", "/x/cfg/qx-bridge"},
      {"/x/cfg", nullptr, "/x/cfg/qx-bridge"},
      {"relative/cfg", "/h", "/h/.config/qx-bridge"},
      {"", "/h", "/h/.config/qx-bridge"},
      {nullptr, "/h", "/h/.config/qx-bridge"},
      {nullptr, nullptr, std::filesystem::path(passwd_home) / ".config/qx-bridge"},
      {nullptr, "", std::filesystem::path(passwd_home) / ".config/qx-bridge"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the next case starts from the original environment again.
    EnvOverride env{{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}};
    EXPECT_EQ(default_config_dir(), c.expected) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

// A user without a home anywhere gets the current folder.
TEST(DefaultConfigDirDeathTest, NoHomeAnywhereGivesTheCurrentFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user that has no entry in the user database";
  // The user must be unknown to the database, or a home folder would be found there and the last
  // fallback would not be reached.
  if (test::shell("getent passwd 54321 >/dev/null") == 0) GTEST_SKIP() << "user 54321 exists here";
  // In this style the child is a newly started test program, so threads of this process cannot
  // disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check runs in a child because setresuid changes all three user ids, after which the
  // process cannot become root again. The exit code carries the result: 0 for ".", 1 for another
  // folder, 3 if the user could not be changed.
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        unsetenv("XDG_CONFIG_HOME");
        if (setresuid(54321, 54321, 54321) != 0) std::_Exit(3);
        std::string dir = default_config_dir().string();
        std::fprintf(stderr, "dir=[%s]\n", dir.c_str());
        std::_Exit(dir == "." ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace riruza
