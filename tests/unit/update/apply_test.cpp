// Applying single tasks: file replacement with its target names, programs
// and their arguments, archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update/update_fixture.h"

namespace tunlab::update {
namespace {

using ::testing::ElementsAre;

class ApplyTest : public UpdateTest {};

TEST_F(ApplyTest, BinReplacesTheNamedTarget) {
  struct Case {
    std::string target, resolved;
  };
  const std::vector<Case> cases = {
      {"__frpc__", inst_.executable_dir + "/frpc"},
      {"__self__", inst_.executable_path},
      {"lib/plugin.so", "lib/plugin.so"},  // relative to the working directory
  };
  for (const auto& c : cases) {
    UpdateTask t = offer("bin", "content for " + c.target, c.target);
    out_.clear();
    EXPECT_TRUE(Apply(t, collect(), inst_)) << out_;
    EXPECT_EQ(t.Target, c.resolved);
    EXPECT_EQ(Read(c.resolved), "content for " + c.target);
    EXPECT_EQ(out_, "bin-component v1.2.3:\n  => 更新文件 Update/" + t.Md5 + " => " + c.resolved +
                        " ...\n     + 操作成功完成");
  }
}

TEST_F(ApplyTest, BinGzipWritesTheDecompressedContent) {
  UpdateTask t = offer("bin-gzip", Gzip("frpc 0.52"), "__frpc__", "frpc 0.52");
  ASSERT_FALSE(t.Verify());
  EXPECT_TRUE(Apply(t, collect(), inst_)) << out_;
  EXPECT_EQ(Read(inst_.executable_dir + "/frpc"), "frpc 0.52");
  EXPECT_EQ(Mode(inst_.executable_dir + "/frpc"), 0755u);
}

TEST_F(ApplyTest, BinFailuresAreReported) {
  Write("taken", "a file, not a directory");
  UpdateTask bad_parent = offer("bin", "x", "taken/frpc");
  UpdateTask not_gzip = offer("bin-gzip", "plain", "out");
  UpdateTask missing = offer("bin", "y", "out");
  std::filesystem::remove(missing.SourcePath());
  struct Case {
    UpdateTask task;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {bad_parent, "     - 父目录创建失败 [taken/frpc]: mkdir taken: not a directory\n"},
      {not_gzip, "     更新 bin-gzip-component v1.2.3 Gzip 解压失败: gzip: invalid header"},
      {missing, "bin-component v1.2.3:\n     更新 bin-component v1.2.3 文件读取失败: open Update/" + missing.Md5 +
                    ": no such file or directory"},
  };
  for (auto c : cases) {
    out_.clear();
    EXPECT_FALSE(Apply(c.task, collect(), inst_));
    EXPECT_TRUE(out_.ends_with(c.last_line)) << out_;
  }
  EXPECT_FALSE(Exists("out"));
}

// The downloaded program records its arguments, one per line in brackets.
constexpr const char* kRecordArgs = "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > args.txt\n";

TEST_F(ApplyTest, ExeRunsTheFileWithItsArguments) {
  struct Case {
    std::string target, args;
  };
  const std::vector<Case> cases = {
      {"x__ARGUMENT_SEPARATOR__y", "[x]\n[y]\n"},
      {"--silent /S", "[--silent /S]\n"},
      {"", "[]\n"},
      {"a__ARGUMENT_SEPARATOR__", "[a]\n[]\n"},
  };
  for (const auto& c : cases) {
    UpdateTask t = offer("exe", kRecordArgs, c.target);
    out_.clear();
    EXPECT_TRUE(Apply(t, collect(), inst_));
    EXPECT_EQ(Read("args.txt"), c.args) << c.target;
    EXPECT_EQ(out_, "执行更新任务 exe-component v1.2.3:\n  => 运行 Update/" + t.Md5 + "\n     + 操作成功完成");
  }
}

TEST_F(ApplyTest, ExeThatFailsOrCannotStart) {
  UpdateTask exits = offer("exe", "#!/bin/sh\nexit 3\n");
  EXPECT_FALSE(Apply(exits, collect(), inst_));
  EXPECT_TRUE(out_.ends_with("\n     - 失败: exit status 3\n")) << out_;

  UpdateTask no_program = offer("exe", "not a program");
  out_.clear();
  EXPECT_FALSE(Apply(no_program, collect(), inst_));
  EXPECT_TRUE(out_.ends_with("\n     - 失败: fork/exec Update/" + no_program.Md5 + ": exec format error\n")) << out_;
}

TEST_F(ApplyTest, ZipWritesFileEntriesAndListsAll) {
  WriteZip("archive.zip", {{"a/", ""}, {"a/b.txt", "B"}, {"c.txt", "C"}});
  UpdateTask t = offer("zip", Read("archive.zip"), "plugins");
  EXPECT_TRUE(Apply(t, collect(), inst_));
  const std::string dir = inst_.executable_dir + "/plugins";
  EXPECT_EQ(Read(dir + "/a/b.txt"), "B");
  EXPECT_EQ(Read(dir + "/c.txt"), "C");
  EXPECT_EQ(out_, "执行更新任务 zip-component v1.2.3:\n  => 解压 Update/" + t.Md5 +
                      "\n     => a/\n     => a/b.txt\n     => c.txt\n   解压完成");
}

// Names that would land outside the target directory stop the task before
// anything is written there; a ".." that stays inside is harmless.
TEST_F(ApplyTest, ZipEntriesOutsideTheTargetAreRefused) {
  struct Case {
    std::string name;
    std::string written;  // where an accepted entry lands, relative to ExecutableDir
  };
  const std::vector<Case> cases = {
      {"../escape.txt", ""},
      {"a/../../escape.txt", ""},
      {"/etc/escape.txt", ""},
      {"..", ""},
      {"a/../inside.txt", "plugins/inside.txt"},
  };
  for (const auto& c : cases) {
    WriteZip("archive.zip", {{c.name, "payload"}, {"after.txt", "later"}});
    UpdateTask t = offer("zip", Read("archive.zip"), "plugins");
    out_.clear();
    const bool ok = Apply(t, collect(), inst_);
    EXPECT_EQ(ok, !c.written.empty()) << c.name;
    if (ok) {
      EXPECT_EQ(Read(inst_.executable_dir + "/" + c.written), "payload");
      continue;
    }
    EXPECT_TRUE(out_.ends_with("     => " + c.name + "\n        - 压缩文档条目路径越界: " + c.name + "\n")) << out_;
    EXPECT_FALSE(Exists(inst_.executable_dir + "/plugins/after.txt")) << c.name;
  }
  EXPECT_THAT(Files(), ElementsAre("Update", "archive.zip", "bin"));
  EXPECT_FALSE(Exists(inst_.executable_dir + "/escape.txt"));
}

TEST_F(ApplyTest, ZipThatIsNoArchive) {
  UpdateTask t = offer("zip", "plain text");
  EXPECT_FALSE(Apply(t, collect(), inst_));
  EXPECT_TRUE(out_.ends_with("\n无法读取压缩文档: Not a zip archive")) << out_;
}

TEST_F(ApplyTest, OtherTypesSucceedWithoutDoingAnything) {
  for (const char* type : {"url-open", "msi", ""}) {
    UpdateTask t = offer(type, "data", "__self__");
    EXPECT_TRUE(Apply(t, collect(), inst_)) << type;
    EXPECT_EQ(t.Target, "__self__");
  }
  EXPECT_EQ(out_, "");
  EXPECT_FALSE(Exists(inst_.executable_path));
}

}  // namespace
}  // namespace tunlab::update
