/*
 * Tests that errno text starts in lower case. Tests that CheckWritable leaves no file and that
 * WriteFileAtomically replaces a file without leaving a temporary behind. Tests that both
 * functions report the same message for a missing directory, a directory, an empty path and an
 * unwritable directory.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fixture/temp_dir.h"

namespace searchbench {

namespace {

namespace fs = std::filesystem;

// Sorted names of everything in the directory, so a leftover temporary file would show up in the
// comparison.
std::vector<std::string> entries(const fixture::TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.Dir())) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Files, ErrnoTextStartsInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

TEST(Files, WrittenWholeOrNotAtAll) {
  fixture::TempDir dir;
  const std::string target = dir.Path("r.json");
  EXPECT_TRUE(CheckWritable(target, "results").Ok());
  EXPECT_TRUE(entries(dir).empty());  // the check leaves nothing behind

  ASSERT_TRUE(WriteFileAtomically(target, "old", "results").Ok());
  ASSERT_TRUE(WriteFileAtomically(target, "new", "results").Ok());
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  // Only the target remains; no temporary file is left behind.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"r.json"});

  // The parent directory does not exist, so mkstemp fails with ENOENT.
  const std::string missing = dir.Path("no/r.json");
  const std::pair<std::string, std::string> faults[] = {
      {missing, "cannot write results to " + missing + ": no such file or directory"},
      {dir.Dir(), "cannot write results to " + dir.Dir() + ": is a directory"},
      {"", "cannot write results to : empty path"},
  };
  for (const auto& [path, text] : faults) {
    Status c = CheckWritable(path, "results");
    ASSERT_FALSE(c.Ok());
    EXPECT_EQ(c.Text(), text);
    Status w = WriteFileAtomically(path, "x", "results");
    ASSERT_FALSE(w.Ok());
    EXPECT_EQ(w.Text(), text);
  }
  if (::geteuid() != 0) {  // root writes anywhere
    // The directory keeps read and search permission but loses write permission, so creating the
    // temporary file fails with EACCES.
    fs::permissions(dir.Dir(), fs::perms::owner_read | fs::perms::owner_exec);
    Status c = CheckWritable(target, "results");
    ASSERT_FALSE(c.Ok());
    EXPECT_EQ(c.Text(), "cannot write results to " + target + ": permission denied");
    // Restored so the later listing and the removal of the directory can proceed.
    fs::permissions(dir.Dir(), fs::perms::owner_all);
  }
  EXPECT_EQ(entries(dir), std::vector<std::string>{"r.json"});
}

}  // namespace searchbench
