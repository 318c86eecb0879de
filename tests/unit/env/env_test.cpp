#include "env/env.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "testing/temp_dir_fixture.h"

namespace tunlab::env {
namespace {

class Env : public testing::TempDirTest {
 protected:
  Inputs make() {
    Inputs in;
    in.pid = 77;
    in.executable_path = "/opt/tunlab/bin/tunlab-service";
    in.getenv = [this](const char* name) -> const char* {
      auto it = vars_.find(name);
      return it == vars_.end() ? nullptr : it->second.c_str();
    };
    in.exists = [this](const std::string& p) { return files_.count(p) > 0; };
    return in;
  }
  std::map<std::string, std::string> vars_;
  std::set<std::string> files_;
};

TEST_F(Env, DefaultsUnderHome) {
  vars_ = {{"HOME", dir_ + "/home"}, {"XDG_CONFIG_HOME", ""}};
  auto e = Resolve(make());
  ASSERT_TRUE(e) << e.Err().Text();
  EXPECT_EQ(e->working_dir, dir_ + "/home/.config/tunlab-service");
  EXPECT_TRUE(std::filesystem::is_directory(e->working_dir));
  EXPECT_EQ(std::filesystem::current_path(), e->working_dir);
  EXPECT_EQ(e->lock_path, e->working_dir + "/lock.pid");
  EXPECT_EQ(e->socket_path, "");
  EXPECT_EQ(e->frpc_path, "/opt/tunlab/bin/frpc");
  EXPECT_EQ(e->executable_dir, "/opt/tunlab/bin");
  EXPECT_EQ(e->pid, 77);
  EXPECT_FALSE(e->in_docker);
}

TEST_F(Env, VariablesOverride) {
  vars_ = {{"TUNLAB_SERVICE_WD", "rel/./wd"},
           {"XDG_CONFIG_HOME", "/nowhere"},
           {"TUNLAB_SERVICE_LOCK", ""},
           {"TUNLAB_SERVICE_SOCK", "/run/t.sock"},
           {"TUNLAB_FRPC_PATH", "/usr/bin/frpc"}};
  auto e = Resolve(make());
  ASSERT_TRUE(e) << e.Err().Text();
  EXPECT_EQ(e->working_dir, "rel/./wd");  // kept as given, not made absolute
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir_) / "rel/wd");
  EXPECT_EQ(e->working_dir_path, dir_ + "/rel/wd");
  EXPECT_EQ(e->lock_path, "");
  EXPECT_EQ(e->socket_path, "/run/t.sock");
  EXPECT_EQ(e->frpc_path, "/usr/bin/frpc");
}

// Paths that name the working directory still name it from inside it.
TEST_F(Env, RelativeWorkingDirectoryResolvesFromInside) {
  vars_ = {{"TUNLAB_SERVICE_WD", "rel/wd"}};
  auto e = Resolve(make());
  ASSERT_TRUE(e) << e.Err().Text();
  EXPECT_EQ(e->working_dir, "rel/wd");
  EXPECT_EQ(e->lock_path, dir_ + "/rel/wd/lock.pid");
  EXPECT_TRUE(std::filesystem::equivalent(e->working_dir_path, "."));
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(e->lock_path).parent_path(), "."));
}

TEST_F(Env, XdgConfigHome) {
  vars_ = {{"XDG_CONFIG_HOME", dir_ + "//xdg/"}, {"HOME", "/nonexistent"}};
  auto e = Resolve(make());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->working_dir, dir_ + "/xdg/tunlab-service");
}

TEST_F(Env, ContainerFlag) {
  struct Case {
    const char* value;  // nullptr: unset
    bool marker;
    bool want;
  };
  const Case cases[] = {
      {"TRUE", false, true}, {"1", false, true},    {"yes", true, false},
      {"", true, false},     {nullptr, true, true}, {nullptr, false, false},
  };
  for (const auto& c : cases) {
    vars_ = {{"TUNLAB_SERVICE_WD", dir_}};
    if (c.value) vars_["TUNLAB_SERVICE_DOCKER"] = c.value;
    files_.clear();
    if (c.marker) files_.insert("/run/.containerenv");
    auto e = Resolve(make());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->in_docker, c.want) << (c.value ? c.value : "(unset)") << " marker=" << c.marker;
  }
}

TEST_F(Env, Failures) {
  vars_ = {};
  auto e = Resolve(make());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.Err().Text(),
            "can't figure out working directory, please set TUNLAB_SERVICE_WD, XDG_CONFIG_HOME or HOME");

  { std::ofstream(dir_ + "/file") << "x"; }
  vars_ = {{"TUNLAB_SERVICE_WD", dir_ + "/file/sub"}};
  e = Resolve(make());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.Err().Text().rfind("failed to create working directory: ", 0), 0u) << e.Err().Text();
}

TEST(Path, Clean) {
  EXPECT_EQ(CleanPath("a//b/./c/"), "a/b/c");
  // ".." removes the component before it, while a leading ".." has nothing to remove and stays.
  EXPECT_EQ(CleanPath("/a/../b"), "/b");
  EXPECT_EQ(CleanPath("../x"), "../x");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(JoinPath("/home/u", ".config"), "/home/u/.config");
}

}  // namespace
}  // namespace tunlab::env
