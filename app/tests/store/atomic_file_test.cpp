/*
 * These tests cover write_file_atomic and read_file. Each save goes through a sibling temporary
 * path made by swapping the extension for ".tmp", then renames it over the target. The tests check
 * several cases: a new temporary file is created 0600, while a leftover one keeps its own mode.
 * Failures report the system message followed by "(os error N)" and leave the target's old bytes
 * in place. A save cut short removes its temporary file, and a FIFO at the temporary path is
 * refused. Concurrent saves of one path end with exactly one whole payload. read_file accepts only
 * regular files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pavrin/testing/fifo_writer.h"
#include "pavrin/testing/file_size_limit.h"
#include "pavrin/testing/temp_dir.h"
#include "store/atomic_file.h"
#include "store/read_file.h"

namespace pavrin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Masks with 07777 so setuid, setgid and sticky bits count too; a failed stat gives 0, which
// matches no expected mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(AtomicFile, WritesThroughATmpSiblingCreated0600) {
  TempDir dir;
  const fs::path target = dir / "subscription.bin";
  // The length is passed explicitly because the literal contains a NUL, which would otherwise end
  // the string early.
  const std::string bytes("PRNM1\0\x01\xff", 8);
  ASSERT_TRUE(write_file_atomic(target, bytes).ok());
  EXPECT_EQ(read_file(target).value(), bytes);
  EXPECT_EQ(mode_of(target), 0600u);
  // The temporary name replaces ".bin" rather than appending to it, and it is gone once the rename
  // succeeds.
  EXPECT_FALSE(fs::exists(dir / "subscription.tmp"));

  // An empty payload is a valid save and reads back empty.
  ASSERT_TRUE(write_file_atomic(target, "").ok());
  EXPECT_EQ(read_file(target).value(), "");
}

TEST(AtomicFile, AnExistingTmpFileKeepsItsPermissionBits) {
  TempDir dir;
  // The leftover text is longer than "{}", so reading back exactly "{}" shows the reused file was
  // truncated before writing.
  std::ofstream(dir / "settings.tmp") << "left over from a crash, longer than the new text";
  fs::permissions(dir / "settings.tmp", fs::perms(0640));
  ASSERT_TRUE(write_file_atomic(dir / "settings.json", "{}").ok());
  EXPECT_EQ(read_file(dir / "settings.json").value(), "{}");  // truncated first
  // The reused temporary file's 0640 mode travels through the rename, instead of becoming 0600.
  EXPECT_EQ(mode_of(dir / "settings.json"), 0640u);
}

TEST(AtomicFile, FailuresLeaveTheTargetAndReportTheSystemError) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "previous").ok());

  // A directory at the temporary path makes the open fail before anything touches the target.
  fs::create_directory(dir / "settings.tmp");
  auto s = write_file_atomic(target, "next");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(target).value(), "previous");

  auto missing = write_file_atomic(dir / "no-such-dir" / "settings.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // The rename fails when the target is a non-empty directory; the tmp file stays.
  fs::create_directories(dir / "busy.json" / "inside");
  auto busy = write_file_atomic(dir / "busy.json", "x");
  ASSERT_FALSE(busy.ok());
  // Only the "(os error " form is checked, since rename onto a non-empty directory may report
  // EEXIST or ENOTEMPTY depending on the system.
  EXPECT_NE(busy.error().find("(os error "), std::string::npos) << busy.error();
  EXPECT_TRUE(fs::is_directory(dir / "busy.json" / "inside"));
  // Here the temporary file survives holding the payload, unlike the part-written case below.
  EXPECT_EQ(read_file(dir / "busy.tmp").value(), "x");
}

// A write that stops part-way (here at the file size limit, on a full disk for want of
// space): the target stays whole, and no part-written temporary file holds on to the space.
TEST(AtomicFile, AWriteThatStopsPartWayKeepsTheTargetAndLeavesNoTmpFile) {
  struct Case {
    const char* target;
    const char* tmp;
    // When true, a stale temporary file exists before the failing save, and it must be gone
    // afterwards too.
    bool tmp_left_from_before;
  };
  const Case cases[] = {
      {"settings.json", "settings.tmp", false},
      {"subscription.bin", "subscription.tmp", false},
      {"settings.json", "settings.tmp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TempDir dir;
    const fs::path target = dir / c.target;
    ASSERT_TRUE(write_file_atomic(target, "previous").ok());
    if (c.tmp_left_from_before) std::ofstream(dir / c.tmp) << "left over";
    Status saved;
    {
      // The limit object lives only inside this block, so the checks and the 8192-byte save below
      // run without it.
      testing::FileSizeLimit limit(100);
      ASSERT_TRUE(limit.set());
      // 8192 bytes against a limit of 100 makes the write stop part-way.
      saved = write_file_atomic(target, std::string(8192, 'x'));
    }
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "File too large (os error 27)");
    EXPECT_EQ(read_file(target).value(), "previous");
    EXPECT_FALSE(fs::exists(dir / c.tmp));
    // The next save with room goes through.
    ASSERT_TRUE(write_file_atomic(target, std::string(8192, 'y')).ok());
    EXPECT_EQ(read_file(target).value(), std::string(8192, 'y'));
  }
}

TEST(AtomicFile, AFifoAtTheTmpPathFailsTheSaveWithoutWaiting) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "previous").ok());
  ASSERT_EQ(::mkfifo((dir / "settings.tmp").c_str(), 0600), 0);

  Status saved;
  EXPECT_TRUE(testing::returns_despite_fifo(dir / "settings.tmp",
                                            [&] { saved = write_file_atomic(target, "next"); }));
  EXPECT_FALSE(saved.ok());
  // Someone reads the FIFO: the save still refuses it.
  UniqueFd reader(::open((dir / "settings.tmp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  saved = write_file_atomic(target, "next");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Invalid argument (os error 22)");
  char c = 0;
  // A result of 0 (no writer) or -1 (nothing to read) both mean the save put no byte into the
  // FIFO.
  EXPECT_LE(::read(reader.get(), &c, 1), 0);
  EXPECT_EQ(read_file(target).value(), "previous");
}

// Eight threads released together by the latch each save their own payload 20 times; a mixed file
// would differ from every payload in length or letter.
TEST(AtomicFile, ConcurrentSavesOfOnePathNeverMix) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  std::set<std::string> payloads;
  for (int t = 0; t < kThreads; ++t) {
    // Payload t is 20000 + 1000·t copies of letter 'a' + t; for example, thread 2 writes 22000
    // 'c'.
    payloads.insert(std::string(20000 + t * 1000, static_cast<char>('a' + t)));
  }
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine(20000 + t * 1000, static_cast<char>('a' + t));
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        if (!write_file_atomic(target, mine).ok()) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  EXPECT_TRUE(payloads.contains(read_file(target).value()));
}

// A missing path, a directory and a FIFO are all refused, while a 300000-byte regular file reads
// back whole.
TEST(ReadFile, ReadsOnlyRegularFiles) {
  TempDir dir;
  EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory (os error 21)");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(read_file(dir / "pipe").ok());
  const std::string big(300000, 'q');
  std::ofstream(dir / "big", std::ios::binary) << big;
  EXPECT_EQ(read_file(dir / "big").value(), big);
}

}  // namespace
}  // namespace pavrin
