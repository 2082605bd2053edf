// Pipe packets between two processes: exact bytes, whole packets only, no blocking for ever, and no
// writing through a path that is not a FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kivMsgInfra.h"
#include "kivPath.h"
#include "kivTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ByteCase {
  size_t offset;
  std::vector<unsigned char> bytes;
};

// Checks the bytes of `raw` at each offset, and that every other byte is 0.
void expectLayout(const unsigned char* raw, const std::vector<ByteCase>& cases) {
  std::vector<bool> covered(KIV_PACKET_SIZE, false);
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      EXPECT_EQ(raw[c.offset + i], c.bytes[i]) << "byte " << c.offset + i;
      covered[c.offset + i] = true;
    }
  }
  for (size_t i = 0; i < KIV_PACKET_SIZE; ++i)
    if (!covered[i]) {
      EXPECT_EQ(raw[i], 0) << "byte " << i << " should be 0";
    }
}

// Runs `body` in a child process and returns its exit status.
template <typename F>
pid_t spawn(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body() ? 0 : 1);
  }
  return pid;
}

int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.mkdir("/var/run");
    fifo = root.path("/var/run/orxkiv");
  }
  kivtest::ScratchRoot root;
  std::string fifo;
};

TEST_F(PipeTest, CreatesOwnerOnlyFifoAndRefusesExistingPath) {
  ::umask(0);
  ASSERT_TRUE(kivCreatePipe(fifo.c_str()));
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(022);
  EXPECT_FALSE(kivCreatePipe(fifo.c_str()));
  EXPECT_FALSE(kivCreatePipe(nullptr));
}

TEST_F(PipeTest, RequestWrittenByOneProcessIsReadByAnotherByteForByte) {
  ASSERT_TRUE(kivCreatePipe(fifo.c_str()));
  const std::string text = "385 0123456789";  // 14 characters
  pid_t writer = spawn([&] {
    _KIV_MESSAGE_PACKET packet;
    std::memset(&packet, 0xEE, sizeof packet);  // the builder must clear every byte it does not set
    return kivBuildRequestPacket(&packet, MSG_CODE_TEST_EVENT, text, 0x01020304) &&
           kivWritePipe(fifo.c_str(), &packet);
  });
  _KIV_MESSAGE_PACKET got;
  ASSERT_TRUE(kivReadPipe(fifo.c_str(), &got, 10000));
  EXPECT_EQ(reap(writer), 0);

  std::vector<unsigned char> payload(text.begin(), text.end());
  expectLayout(reinterpret_cast<const unsigned char*>(&got),
               {
                   {0, {9}},                       // packetType
                   {3, {0x02, 0x01}},              // messageCode 258
                   {5, {14, 0, 0, 0}},             // payloadLength
                   {9, {0x04, 0x03, 0x02, 0x01}},  // clientPID, little-endian
                   {17, payload},                  // text, then zeros up to 4095
               });
  EXPECT_EQ(kivPayloadText(got), text);
}

TEST_F(PipeTest, ReplyCarriesStatusAsSixtyFourBitsAtSeventeen) {
  ASSERT_TRUE(kivCreatePipe(fifo.c_str()));
  pid_t writer = spawn([&] {
    _KIV_MESSAGE_PACKET packet;
    kivBuildReplyPacket(&packet, 1);
    return kivWritePipe(fifo.c_str(), &packet);
  });
  _KIV_MESSAGE_PACKET got;
  ASSERT_TRUE(kivReadPipe(fifo.c_str(), &got, 10000));
  EXPECT_EQ(reap(writer), 0);
  expectLayout(reinterpret_cast<const unsigned char*>(&got),
               {{0, {9}}, {5, {8, 0, 0, 0}}, {17, {1, 0, 0, 0, 0, 0, 0, 0}}});
  EXPECT_EQ(kivReplyStatus(got), 1u);
}

TEST_F(PipeTest, RequestTextLimits) {
  _KIV_MESSAGE_PACKET packet;
  EXPECT_TRUE(kivBuildRequestPacket(&packet, MSG_CODE_JSON_PACKET, std::string(4078, 'x'), 1));
  EXPECT_EQ(packet.payload[4077], 'x');
  EXPECT_EQ(packet.payload[4078], '\0');
  EXPECT_FALSE(kivBuildRequestPacket(&packet, MSG_CODE_JSON_PACKET, std::string(4079, 'x'), 1));
  // A payload without any NUL is read up to the end of the packet, never beyond.
  std::memset(packet.payload, 'y', sizeof packet.payload);
  EXPECT_EQ(kivPayloadText(packet), std::string(4079, 'y'));
}

// A peer that writes less than a packet, or nothing, and closes: the reader must not make up the rest.
TEST_F(PipeTest, ShortOrEmptyWriteIsAFailedRead) {
  ASSERT_TRUE(kivCreatePipe(fifo.c_str()));
  for (size_t length : {size_t(0), size_t(100), size_t(4095)}) {
    pid_t writer = spawn([&] {
      int fd = ::open(fifo.c_str(), O_WRONLY);
      std::string part(length, 'z');
      bool ok = fd >= 0 && ::write(fd, part.data(), part.size()) == static_cast<ssize_t>(length);
      ::close(fd);
      return ok;
    });
    _KIV_MESSAGE_PACKET got;
    std::memset(&got, 0x55, sizeof got);
    EXPECT_FALSE(kivReadPipe(fifo.c_str(), &got, 10000)) << length << " bytes";
    EXPECT_EQ(reap(writer), 0);
    EXPECT_EQ(static_cast<unsigned char>(got.payload[0]), 0x55) << "buffer left untouched";
  }
}

TEST_F(PipeTest, NoPeerMeansFailureWithinTheBound) {
  ASSERT_TRUE(kivCreatePipe(fifo.c_str()));
  _KIV_MESSAGE_PACKET packet;
  kivBuildReplyPacket(&packet, 0);
  auto start = Clock::now();
  EXPECT_FALSE(kivWritePipe(fifo.c_str(), &packet, 200));  // nobody reads
  EXPECT_FALSE(kivReadPipe(fifo.c_str(), &packet, 200));   // nobody writes
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST_F(PipeTest, FullPipeDoesNotBlockTheWriter) {
  ASSERT_TRUE(kivCreatePipe(fifo.c_str()));
  kivFd reader = kivOpenFifoForReading(fifo.c_str(), O_RDONLY);
  ASSERT_TRUE(reader.valid());
  _KIV_MESSAGE_PACKET packet;
  kivBuildReplyPacket(&packet, 0);
  int written = 0;
  auto start = Clock::now();
  while (written < 64 && kivWritePipe(fifo.c_str(), &packet, 100)) ++written;
  EXPECT_LT(written, 64) << "a reader that never reads must not hold the writer for ever";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

// A busy reader with the pipe full: the room bound, not the open bound, says how long the writer
// waits, so a request queued behind others still goes in once the reader catches up.
TEST_F(PipeTest, FullPipeWaitsForRoomWithinItsOwnBound) {
  ASSERT_TRUE(kivCreatePipe(fifo.c_str()));
  kivFd reader = kivOpenFifoForReading(fifo.c_str(), O_RDONLY);
  ASSERT_TRUE(reader.valid());
  _KIV_MESSAGE_PACKET packet;
  kivBuildReplyPacket(&packet, 0);
  int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  int queued = 0;
  while (::write(filler, &packet, sizeof packet) == static_cast<ssize_t>(sizeof packet)) ++queued;
  ::close(filler);
  EXPECT_FALSE(kivWritePipe(fifo.c_str(), &packet, 100)) << "one bound for both: still full";
  std::thread drain([&] {
    ::usleep(400 * 1000);
    unsigned char sink[KIV_PACKET_SIZE];
    for (int i = 0; i < queued; ++i)
      if (::read(reader.get(), sink, sizeof sink) <= 0) break;
  });
  EXPECT_TRUE(kivWritePipe(fifo.c_str(), &packet, 100, 5000));
  drain.join();
}

TEST_F(PipeTest, RefusesPathsThatAreNotPlainFifos) {
  _KIV_MESSAGE_PACKET packet;
  kivBuildReplyPacket(&packet, 0);
  // Missing: fails at once.
  auto start = Clock::now();
  EXPECT_FALSE(kivWritePipe(fifo.c_str(), &packet));
  EXPECT_FALSE(kivReadPipe(fifo.c_str(), &packet));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

  // A regular file is never written into.
  const std::string file = root.path("/var/run/victim");
  kivtest::writeFile(file, "keep me");
  EXPECT_FALSE(kivWritePipe(file.c_str(), &packet));
  EXPECT_EQ(kivtest::readFile(file), "keep me");
  EXPECT_FALSE(kivReadPipe(file.c_str(), &packet));

  // A link, even to a real FIFO with a reader, is refused.
  ASSERT_TRUE(kivCreatePipe(fifo.c_str()));
  kivFd reader = kivOpenFifoForReading(fifo.c_str(), O_RDONLY);
  ASSERT_TRUE(reader.valid());
  const std::string link = root.path("/var/run/orxkivcli42");
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  EXPECT_FALSE(kivWritePipe(link.c_str(), &packet));
  EXPECT_FALSE(kivOpenFifoForReading(link.c_str(), O_RDONLY).valid());
  const std::string fileLink = root.path("/var/run/orxkivcli43");
  ASSERT_EQ(::symlink(file.c_str(), fileLink.c_str()), 0);
  EXPECT_FALSE(kivWritePipe(fileLink.c_str(), &packet));
  EXPECT_EQ(kivtest::readFile(file), "keep me");
}

// A reader that goes away while the writer waits for room: the writer gets false, and the process is
// not stopped by SIGPIPE (the daemon treats SIGPIPE as a stop request).
TEST_F(PipeTest, ReaderLeavingWhileWriterWaitsIsAFailureNotSigpipe) {
  ASSERT_TRUE(kivCreatePipe(fifo.c_str()));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = spawn([&] {
    kivFd reader = kivOpenFifoForReading(fifo.c_str(), O_RDONLY);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) return false;
    ::usleep(300 * 1000);
    return reader.valid();
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  // Fill the pipe so that the routine has to wait for room.
  int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  _KIV_MESSAGE_PACKET packet;
  kivBuildReplyPacket(&packet, 0);
  while (::write(filler, &packet, sizeof packet) == static_cast<ssize_t>(sizeof packet)) {
  }
  EXPECT_FALSE(kivWritePipe(fifo.c_str(), &packet, 5000));
  EXPECT_EQ(reap(child), 0);
  ::close(filler);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// The second reply of one client run: the writer of the first reply may still be closing when the
// client opens its read end for the next one. A read-write end does not take that close for the end
// of the next reply.
TEST_F(PipeTest, ReadWriteEndWaitsPastAnEarlierWritersClose) {
  ASSERT_TRUE(kivCreatePipe(fifo.c_str()));
  kivFd keep = kivOpenFifoForReading(fifo.c_str(), O_RDONLY);
  int earlier = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(earlier, 0);
  kivFd readOnly = kivOpenFifoForReading(fifo.c_str(), O_RDONLY);
  kivFd readWrite = kivOpenFifoForReading(fifo.c_str(), O_RDWR);
  keep.reset();
  ::close(earlier);
  _KIV_MESSAGE_PACKET packet;
  EXPECT_FALSE(kivReceivePacket(readOnly.get(), &packet, 200)) << "the platform reports end of file";
  readOnly.reset();
  pid_t writer = spawn([&] {
    ::usleep(100 * 1000);
    _KIV_MESSAGE_PACKET reply;
    kivBuildReplyPacket(&reply, 2);
    return kivWritePipe(fifo.c_str(), &reply);
  });
  ASSERT_TRUE(kivReceivePacket(readWrite.get(), &packet, 5000));
  EXPECT_EQ(kivReplyStatus(packet), 2u);
  EXPECT_EQ(reap(writer), 0);
}

TEST(ReplyPipePath, FollowsTheScratchRoot) {
  {
    kivtest::ScratchRoot root;
    EXPECT_EQ(kivReplyPipePath(4242), root.path("/var/run/orxkivcli4242"));
  }
  ::unsetenv("KIV_ROOT");
  EXPECT_EQ(kivReplyPipePath(4242), "/var/run/orxkivcli4242");
}

}  // namespace
