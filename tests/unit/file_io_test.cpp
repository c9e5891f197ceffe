// Whole files: reading, appending, syncing, renaming and the durable
// replace, each against the real file system in a folder of the test's
// own, with the error texts the console would show.
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/temp_dir.h"

namespace collector {
namespace {

// Reads through the standard library, so the checks don't depend on the readFile under test. A
// missing file gives an empty string here too, so an empty result alone does not prove that the
// file exists.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the bytes
// are in the file before the code under test opens it. A failed open is not reported here.
void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes of every value, longer than one read of readFile.
std::string binaryBytes() {
  std::string bytes;
  // 7 shares no factor with 256, so each run of 256 steps yields every byte value once: i = 1
  // gives 7, i = 37 gives 259 % 256 = 3. Zero bytes are among them, so handling the data as a C
  // string would cut it short.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 % 256);
  return bytes;
}

TEST(FileIo, ReadFileGivesEveryByteAndAMissingFileIsEmpty) {
  testing::TempDir dir;
  put(dir.file("empty"), "");
  put(dir.file("binary"), binaryBytes());
  const struct {
    const char* name;
    std::string path;
    std::string bytes;  // when read
    std::string error;  // when not
  } cases[] = {
      {"missing", dir.file("missing"), "", ""},
      {"empty", dir.file("empty"), "", ""},
      {"binary, over one read", dir.file("binary"), binaryBytes(), ""},
      {"a folder", dir.path(), "", "cannot read " + dir.path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> read = readFile(c.path);
    // An empty error text marks a row that must succeed. The missing file is such a row: its
    // absence reads as no bytes, while a folder is a real error.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, c.bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

TEST(FileIo, ReplaceFileLeavesTheNewContentsWholeOrTheOldUntouched) {
  testing::TempDir dir;
  const std::string path = dir.file("state");
  put(path, std::string(5000, 'o'));
  ASSERT_TRUE(replaceFile(path, "new\n"));
  EXPECT_EQ(contentsOf(path), "new\n");  // shorter than before: nothing of the old is left
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits. The old file got its mode from the umask, commonly 0644, so
  // 0600 shows that the mode does not simply carry over.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(std::filesystem::create_directory(dir.file("folder")));
  put(dir.file("folder/inside"), "kept");
  put(dir.file("blocked"), "old");
  // A folder under the temporary's name makes opening it for writing fail, before the target is
  // touched.
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("blocked.tmp")));
  // The text tells which step failed: the first two rows name the temporary, the last names the
  // target itself.
  const struct {
    const char* name;
    std::string path;
    std::string error;
  } failures[] = {
      {"no such folder", dir.file("missing/state"),
       "cannot write " + dir.file("missing/state") + ".tmp: No such file or directory"},
      {"a folder where the temporary goes", dir.file("blocked"),
       "cannot write " + dir.file("blocked") + ".tmp: Is a directory"},
      {"a folder in the way", dir.file("folder"), "cannot replace " + dir.file("folder") + ": Is a directory"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const Status replaced = replaceFile(c.path, "new\n");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, c.error);
  }
  EXPECT_EQ(contentsOf(dir.file("blocked")), "old");
  EXPECT_EQ(contentsOf(dir.file("folder/inside")), "kept");
}

TEST(FileIo, AppendsLandAtTheEndAndFailuresGiveTheReason) {
  testing::TempDir dir;
  const std::string path = dir.file("log");
  put(path, "first\n");
  Result<UniqueFd> fd = openForAppend(path);
  ASSERT_TRUE(fd) << fd.error().message;
  // Without append mode the write would start at 0, and the 7 bytes of "second\n" would cover all
  // 6 of "first\n".
  ASSERT_EQ(::lseek(fd->get(), 0, SEEK_SET), 0);  // appending ignores the offset
  ASSERT_TRUE(writeAll(fd->get(), "second\n"));
  ASSERT_TRUE(syncData(fd->get()));
  EXPECT_EQ(contentsOf(path), "first\nsecond\n");

  // This device opens normally and refuses writes with ENOSPC, so the open must succeed here and
  // only the write belongs among the failures.
  Result<UniqueFd> full = openForAppend("/dev/full");
  ASSERT_TRUE(full) << full.error().message;
  // The calls are stored and run in the loop below. writeAll and syncData get only a descriptor,
  // so their messages carry the bare reason without a path.
  const struct {
    const char* name;
    std::function<Status()> call;
    std::string error;
  } failures[] = {
      {"open a missing file",
       [&]() -> Status {
         Result<UniqueFd> opened = openForAppend(dir.file("missing"));
         if (!opened) return std::unexpected(opened.error());
         return {};
       },
       "cannot write " + dir.file("missing") + ": No such file or directory"},
      {"write to a full device", [&] { return writeAll(full->get(), "x"); }, "No space left on device"},
      {"write to no descriptor", [] { return writeAll(-1, "x"); }, "Bad file descriptor"},
      {"sync no descriptor", [] { return syncData(-1); }, "Bad file descriptor"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const Status done = c.call();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.error);
  }
}

TEST(FileIo, RenameAndFolderSync) {
  testing::TempDir dir;
  put(dir.file("from"), "moved");
  put(dir.file("to"), "replaced");
  ASSERT_TRUE(renameFile(dir.file("from"), dir.file("to")));
  EXPECT_EQ(contentsOf(dir.file("to")), "moved");
  EXPECT_FALSE(std::filesystem::exists(dir.file("from")));
  EXPECT_TRUE(syncFolder(dir.path()));

  // These calls run while the table is built, in row order and after the successful rename, so
  // "from" is already gone. The failed rename must leave "to" in place, as the last row needs it
  // to be a regular file.
  const struct {
    const char* name;
    Status done;
    std::string error;
  } failures[] = {
      {"rename a missing file", renameFile(dir.file("from"), dir.file("to")),
       "cannot rename " + dir.file("from") + " to " + dir.file("to") + ": No such file or directory"},
      {"sync a missing folder", syncFolder(dir.file("missing")),
       "cannot sync " + dir.file("missing") + ": No such file or directory"},
      {"sync a file", syncFolder(dir.file("to")), "cannot sync " + dir.file("to") + ": Not a directory"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.done);
    EXPECT_EQ(c.done.error().message, c.error);
  }
}

// A descriptor is closed exactly when its last owner goes, and a move
// hands it over without closing it.
TEST(FileIo, UniqueFdClosesWhenItsOwnerGoes) {
  // F_GETFD only queries, and fails once the number is closed. The kernel reuses the lowest free
  // number, so opening anything between a close and its check could make a closed descriptor look
  // open.
  const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  // Plain numbers kept outside the block, so they can still be checked after the owners are gone.
  int first = -1;
  int second = -1;
  {
    UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    first = a.get();
    second = b.get();
    ASSERT_TRUE(a && b);
    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
    EXPECT_EQ(moved.get(), first);
    b = std::move(moved);  // b's own descriptor goes; first is b's now
    EXPECT_FALSE(isOpen(second));
    EXPECT_EQ(b.get(), first);
    EXPECT_TRUE(isOpen(first));
  }
  // Three owners left scope, but a and moved had been emptied by the moves, so b alone closed this
  // descriptor.
  EXPECT_FALSE(isOpen(first));
}

}  // namespace
}  // namespace collector
