// Kills a compression run with SIGKILL at random moments and checks that no
// log is ever lost and that the next run finishes the job. The child is
// this test binary itself, started with TREVALO_COMPRESSION_CHILD set: it
// then compresses the earlier logs of the character "Kil" (ascension 2) in
// TREVALO_DIRECTORY and exits before any test runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log_parser/bzip2_stream.h"
#include "log_parser/compression.h"
#include "qeth/database.h"
#include "testing/files.h"
#include "testing/pageload_log.h"
#include "testing/sample_pages.h"
#include "testing/state_fixture.h"

extern char** environ;

namespace trevalo {
namespace {

namespace fs = std::filesystem;
using test_support::decompressFile;
using test_support::readFile;

constexpr const char* kChildFlag = "TREVALO_COMPRESSION_CHILD";
// Short pauses keep a whole run within a few seconds; the phases are those
// of a real run.
constexpr std::chrono::milliseconds kChildPause{2};

// Runs before main in the child and never returns there.
const bool kIsChild = [] {
  if (!std::getenv(kChildFlag)) return false;
  int status = 0;
  try {
    LogCompression(sleepingPause(kChildPause)).compress_earlier_logs("Kil", 2);
  } catch (const std::exception& e) {
    std::cout << "child failure: " << e.what() << std::endl;
    status = 1;
  }
  std::cout.flush();
  std::_Exit(status);
}();



struct Child {
  pid_t pid = -1;
  int output = -1;  // read end of the child's standard output
};

Child spawnChild() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<std::string> env = {std::string(kChildFlag) + "=1"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {exe.data(), nullptr};
  Child child;
  const int rc = posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  child.output = fds[0];
  return child;
}

// Reaps the child and returns what it printed (the pipe keeps it after death).
std::string reap(Child& child, int* status) {
  ::waitpid(child.pid, status, 0);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(child.output, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(child.output);
  return out;
}

// The twenty rounds run as shards of kRoundsPerShard, each a test of its
// own, so that each stays well within the per-test time limit.
constexpr int kShards = 20;
constexpr int kRoundsPerShard = 1;

class CompressionKillTest : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    base_ = new test_support::TempTrevaloDirectory();
    {
      test_support::PageloadLogWriter log("Kil", 1);
      test_support::LogStatus before, after;
      for (int i = 0; i < 500; ++i) {
        before.turns = i;
        after.turns = i + 1;
        log.add(test_support::statusJson(before), "/adventure.php?snarfblat=" + std::to_string(i % 40), "/fight.php",
                test_support::samplePage(40000, static_cast<unsigned>(i)), test_support::statusJson(after));
      }
      log.flush();
      plain_ = new std::string(log.path());
    }
    // Compression leaves a log standing alone in rollback mode before it
    // reads it; from then on its bytes must not change.
    settleDatabaseFile(*plain_);
    original_ = new std::string(readFile(*plain_));
  }
  static void TearDownTestSuite() {
    delete original_;
    delete plain_;
    delete base_;
  }

  // Puts the plain log back and removes every other file of the directory.
  static void reset() {
    for (const auto& entry : fs::directory_iterator(fs::path(*plain_).parent_path())) fs::remove(entry.path());
    std::ofstream(*plain_, std::ios::binary) << *original_;
  }

  static size_t leftovers() {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(*plain_).parent_path())) {
      if (entry.path().filename().string().rfind("temp-file", 0) == 0) ++count;
    }
    return count;
  }

  // Every log is readable in full: the plain file whole, or, once it is
  // gone, a compressed copy that reads back whole. A compressed copy that
  // is there is always whole.
  static void expectLogReadable(const std::string& when) {
    const std::string z = *plain_ + ".bz2";
    if (fs::exists(*plain_)) {
      EXPECT_EQ(readFile(*plain_), *original_) << when << ": the plain log changed";
    } else {
      EXPECT_TRUE(fs::exists(z)) << when << ": both files are gone";
    }
    if (fs::exists(z)) {
      std::string copy;
      EXPECT_NO_THROW(copy = decompressFile(z)) << when;
      EXPECT_TRUE(copy == *original_) << when << ": the compressed copy differs";
    }
  }

  static void expectFinished(const std::string& when) {
    EXPECT_FALSE(fs::exists(*plain_)) << when;
    ASSERT_TRUE(fs::exists(*plain_ + ".bz2")) << when;
    EXPECT_TRUE(decompressFile(*plain_ + ".bz2") == *original_) << when;
  }

  static test_support::TempTrevaloDirectory* base_;
  static std::string* plain_;
  static std::string* original_;
};

test_support::TempTrevaloDirectory* CompressionKillTest::base_ = nullptr;
std::string* CompressionKillTest::plain_ = nullptr;
std::string* CompressionKillTest::original_ = nullptr;

TEST_P(CompressionKillTest, KilledRunsLoseNoLogAndTheNextRunFinishes) {
  ASSERT_FALSE(kIsChild);
  ASSERT_GE(original_->size(), size_t{20000000}) << "a log of at least 20 MB";

  // How long a whole run takes, estimated from compressing and reading back
  // a tenth of the log here (a whole run per shard would cost more than
  // the rounds themselves).
  const auto start = std::chrono::steady_clock::now();
  {
    const std::string part = original_->substr(0, original_->size() / 10);
    size_t offset = 0;
    Bzip2Compressor compressor([&] {
      std::string piece = part.substr(offset, kFilePieceBytes);
      offset += piece.size();
      return piece;
    });
    std::string compressed;
    while (std::optional<std::string> piece = compressor.nextPiece(kCompressedPieceBytes)) compressed += *piece;
    Bzip2Decompressor decompressor("sample");
    size_t bytes = 0;
    decompressor.feed(compressed, [&](std::string_view out) { bytes += out.size(); });
    ASSERT_EQ(bytes, part.size());
  }
  const auto full = (std::chrono::steady_clock::now() - start) * 10;
  int status = 0;

  unsigned seed = std::random_device()();
  if (const char* fixed = std::getenv("TREVALO_KILL_SEED")) seed = static_cast<unsigned>(std::stoul(fixed)) + GetParam();
  std::mt19937 rng(seed);
  const auto fullMicros = std::chrono::duration_cast<std::chrono::microseconds>(full).count();
  std::uniform_int_distribution<long> delay(0, fullMicros * 13 / 10);

  // Where each kill landed: before "compressing", while compressing, while
  // checking the copy, after the check, or after the child had finished.
  int phases[5] = {0, 0, 0, 0, 0};
  size_t leftoverFiles = 0;
  for (int round = 0; round < kRoundsPerShard; ++round) {
    reset();
    const std::string when = "shard " + std::to_string(GetParam()) + " round " + std::to_string(round) + " (seed " +
                             std::to_string(seed) + ")";
    Child child = spawnChild();
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(child.pid, SIGKILL);
    const std::string printed = reap(child, &status);
    const bool finished = WIFEXITED(status);
    phases[finished                                              ? 4
           : printed.find("compression ok") != std::string::npos ? 3
           : printed.find("compressed ") != std::string::npos    ? 2
           : printed.find("compressing ") != std::string::npos   ? 1
                                                                 : 0]++;
    expectLogReadable(when);
    leftoverFiles += leftovers();

    LogCompression([] {}).compress_earlier_logs("Kil", 2);
    expectFinished(when + ", after the next run");
  }
  std::cout << "kill test shard " << GetParam() << ": seed " << seed << ", estimated whole run " << fullMicros / 1000 << " ms; kills before compressing "
            << phases[0] << ", while compressing " << phases[1] << ", while checking " << phases[2]
            << ", after the check " << phases[3] << ", after the end " << phases[4] << "; temporary files left "
            << leftoverFiles << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Shards, CompressionKillTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace trevalo
