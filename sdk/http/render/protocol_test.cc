/*
 * Checks the frame writers and the reader against real descriptors, comparing exact bytes, status
 * codes and message texts. In-memory files stand in for a stream where size or leftover bytes
 * matter, and pipes where a peer must close, stall or block. The tests of interrupted calls run
 * one end on a second thread, watch /proc until that thread sits in the expected system call, then
 * signal it or feed it. Results written by that thread are plain variables, so the main thread
 * reads them after joining it. Signal handlers and the interruption counter are process-wide, so
 * the code that changes them also restores or resets them.
 */
#include "sdk/http/render/protocol.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace k27::sdk::http::render_protocol {
namespace {

// Compared whole with the status message, so a change of the codec's wording has to be repeated
// here.
constexpr char kUtf8Message[] =
    "Failed to serialize a web-render control frame: it holds bytes that are not valid UTF-8, "
    "which "
    "JSON has no spelling for. MessagePack carries them exactly, and base64 carries them through "
    "JSON.";

std::string Hex(std::string_view bytes) {
  return absl::BytesToHexString(absl::string_view(bytes.data(), bytes.size()));
}

std::string FromHex(std::string_view hex) {
  return absl::HexStringToBytes(absl::string_view(hex.data(), hex.size()));
}

// A byte pattern that shows a lost, doubled or reordered piece.
std::string Pattern(size_t size) {
  std::string out(size, '\0');
  // Neighbours differ by 7 letters, and the i / 251 term shifts the sequence by one letter every
  // 251 bytes, so blocks of a round size do not look alike. Byte 0 is 'a', byte 1 'h', byte 250
  // 'i'; byte 251 is 'q', where the plain step of 7 would give 'p'.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// Loops because a write to a pipe may take part of the bytes. The assertion returns from this
// helper alone: the test is marked failed, but its caller goes on.
void WriteRaw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A read error ends the loop just like the end of the stream. On a pipe this blocks until the
// write end is closed, so callers close that end first or rely on the peer thread to do it.
std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Returning a std::string lets callers append the text to a literal with +, and copies it before a
// later strerror call can overwrite it.
std::string ErrnoText(int error) { return std::strerror(error); }

// A pipe whose ends close with it.
struct Pipe {
  // An EXPECT, since gtest's fatal assertions cannot be used in a constructor. If pipe2 fails,
  // both descriptors stay -1 and the destructor closes nothing.
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    // The -1 makes a second close do nothing. Without it the destructor could close an unrelated
    // descriptor that had been given the same number in the meantime.
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// A file in memory: writes never block, and reads see it like a stream that ends at its size.
struct MemFile {
  MemFile() : fd(::memfd_create("frames", MFD_CLOEXEC)) { EXPECT_GE(fd, 0); }
  // Writing leaves the file offset at the end, so the rewind is what lets the first read start at
  // byte 0.
  explicit MemFile(std::string_view contents) : MemFile() {
    WriteRaw(fd, contents);
    Rewind();
  }
  ~MemFile() { ::close(fd); }
  void Rewind() { ::lseek(fd, 0, SEEK_SET); }
  // Reads from the start wherever the offset was and leaves it at the end, so a later read on the
  // descriptor needs another Rewind.
  std::string Contents() {
    Rewind();
    return ReadToEnd(fd);
  }
  int fd;
};

// ---------------------------------------------------------------------------------------------
// Writing

TEST(WriteTest, FramesHaveTheExactHeaderBytes) {
  struct Case {
    std::string name;
    std::function<absl::Status(int)> write;
    std::string header_hex;
    std::string payload;
  };
  // The JSON text adds two quotes, so 1048574 letters give exactly the 1048576 bytes allowed. With
  // the kind byte the length is 1048577, or 0x00100001, as in the expected header.
  const std::string big_text(kMaxControlPayload - 2, 'q');
  const Case cases[] = {
      {"complete",
       [](int fd) {
         // The text is 19 bytes long, and the kind byte makes the length 20, or 0x14.
         return WriteControl(fd, {{"type", "complete"}});
       },
       "0000001401", R"({"type":"complete"})"},
      {"sorted members",
       [](int fd) {
         return WriteControl(fd, {{"b", 1}, {"a", "\xC3\xA9"}});
       },
       "0000001101", "{\"a\":\"\xC3\xA9\",\"b\":1}"},
      {"empty data", [](int fd) { return WriteData(fd, ""); }, "0000000102", ""},
      {"short data", [](int fd) { return WriteData(fd, std::string("a\0b", 3)); }, "0000000402",
       std::string("a\0b", 3)},
      {"largest data", [](int fd) { return WriteData(fd, Pattern(kMaxDataPayload)); }, "0001000102",
       Pattern(kMaxDataPayload)},
      {"largest control", [&](int fd) { return WriteControl(fd, big_text); }, "0010000101",
       "\"" + big_text + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFile file;
    ASSERT_TRUE(c.write(file.fd).ok());
    const std::string written = file.Contents();
    // Fatal, because substr throws when its start lies past the end of a string shorter than the
    // header.
    ASSERT_EQ(written.size(), kFrameHeaderSize + c.payload.size());
    EXPECT_EQ(Hex(written.substr(0, kFrameHeaderSize)), c.header_hex);
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 1 MiB of payload.
    EXPECT_TRUE(written.substr(kFrameHeaderSize) == c.payload);
  }
}

TEST(WriteTest, RefusedFramesWriteNothing) {
  struct Case {
    std::string name;
    std::function<absl::Status(int)> write;
    absl::StatusCode code;
    std::string message;
  };
  // The control row uses 1048575 letters: with the two quotes the text is 1048577 bytes, one over
  // the limit. The limit applies to the JSON text, not to the string inside it.
  const Case cases[] = {
      {"data one past the limit",
       [](int fd) { return WriteData(fd, Pattern(kMaxDataPayload + 1)); },
       absl::StatusCode::kResourceExhausted, "web-render helper frame is too large"},
      {"control one past the limit",
       [](int fd) { return WriteControl(fd, std::string(kMaxControlPayload - 1, 'q')); },
       absl::StatusCode::kResourceExhausted, "web-render helper frame is too large"},
      {"not UTF-8",
       [](int fd) {
         // The byte 0xFF occurs nowhere in valid UTF-8, so this string has no JSON spelling.
         return WriteControl(fd, {{"url", "http://x/\xFF"}});
       },
       absl::StatusCode::kInvalidArgument, kUtf8Message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFile file;
    const absl::Status status = c.write(file.fd);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    // Not even a header may have gone out, which is what leaves the stream usable after a refusal.
    EXPECT_EQ(file.Contents().size(), 0u);
  }
}

TEST(WriteTest, WriteFailuresCarryTheSystemsText) {
  Pipe pipe;
  // Closed last, so that no descriptor opened afterwards takes its number.
  Pipe closed;
  // The number is saved before the close, because CloseWrite replaces it with -1 and this row
  // would then repeat the negative one.
  const int closed_fd = closed.write_end();
  closed.CloseWrite();
  struct Case {
    std::string name;
    int fd;
    int error;
  };
  const Case cases[] = {
      {"closed descriptor", closed_fd, EBADF},
      {"negative descriptor", -1, EBADF},
      {"read end of a pipe", pipe.read_end(), EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both writers must report the same failure text; {1, 2} is the JSON array [1,2].
    for (const absl::Status& status : {WriteData(c.fd, "abc"), WriteControl(c.fd, {1, 2})}) {
      EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
      EXPECT_EQ(status.message(), "cannot write web-render helper input: " + ErrnoText(c.error));
    }
  }
}

// By default SIGPIPE would end the test process before write could return EPIPE. The disposition
// belongs to the whole process, so the previous one is put back right after the write, ahead of
// the expectations.
TEST(WriteTest, PipeWithoutReaderReportsBrokenPipeWhenSigpipeIsIgnored) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  Pipe pipe;
  pipe.CloseRead();
  const absl::Status status = WriteData(pipe.write_end(), "abc");
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "cannot write web-render helper input: " + ErrnoText(EPIPE));
}

// ---------------------------------------------------------------------------------------------
// Interrupted and partial system calls
//
// A thread blocked in a system call is interrupted by a signal whose handler is installed without
// SA_RESTART: a `write` that has moved some bytes returns their count, one that has moved none
// fails with EINTR, and a `poll` fails with EINTR. The tests wait until the other thread really
// sits in the call (the kernel shows it in /proc) before they signal, so every signal lands in a
// blocked call.

std::atomic<int> g_interruptions{0};

// Runs inside a signal handler, where locks and allocation are not allowed, so it does nothing but
// bump an atomic.
void CountInterruption(int) { g_interruptions.fetch_add(1, std::memory_order_relaxed); }

// The kernel's thread id names the folder under /proc/self/task; a pthread_t does not.
pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// SyscallOf returns the fields of /proc's view of what thread `tid` is blocked in: the system-call
// number and its arguments, or "running".
std::vector<std::string> SyscallOf(pid_t tid) {
  std::ifstream file(absl::StrCat("/proc/self/task/", tid, "/syscall"));
  std::string line;
  std::getline(file, line);
  // Field 0 is the call's number and the arguments follow from field 1. A file that cannot be
  // read, for instance because the thread has ended, leaves the line empty and gives no fields.
  return absl::StrSplit(line, ' ', absl::SkipEmpty());
}

// WaitUntilBlockedIn spins until thread `tid` is blocked in system call `number` and returns its
// fields, or returns nothing once `finished` is set.
std::optional<std::vector<std::string>> WaitUntilBlockedIn(pid_t tid, int number,
                                                           const std::atomic<bool>& finished) {
  // The limit turns a thread that never reaches the call into a test failure instead of an endless
  // spin.
  const absl::Time give_up = absl::Now() + absl::Seconds(60);
  while (!finished.load()) {
    std::vector<std::string> fields = SyscallOf(tid);
    // The empty check comes first because a thread that has just ended yields no field 0.
    if (!fields.empty() && fields[0] == std::to_string(number)) return fields;
    if (absl::Now() > give_up) {
      ADD_FAILURE() << "thread " << tid << " never blocked in system call " << number;
      return std::nullopt;
    }
    std::this_thread::yield();
  }
  return std::nullopt;
}

// PeerThread runs the other end of a pipe. If a failed assertion leaves before the thread is done,
// `unblock` frees it (closes or drains the pipe) so that the test fails instead of hanging.
class PeerThread {
 public:
  PeerThread(std::function<void()> body, std::function<void()> unblock)
      : unblock_(std::move(unblock)), thread_(std::move(body)) {}
  // After Join the thread is no longer joinable and nothing happens here. Otherwise unblock_ has
  // to run before the join, or the join could wait forever; skipping the join would make
  // std::thread's destructor terminate the process. Declare a PeerThread after everything its
  // callbacks refer to, so that it is destroyed first.
  ~PeerThread() {
    if (thread_.joinable()) {
      unblock_();
      thread_.join();
    }
  }
  void Join() { thread_.join(); }
  // Valid for pthread_kill until the thread is joined.
  pthread_t handle() { return thread_.native_handle(); }

 private:
  std::function<void()> unblock_;
  // Declared after unblock_ because members are initialised in this order: the thread starts once
  // the rest of the object is ready.
  std::thread thread_;
};

// Installs a counting handler for SIGUSR1, whose default action would end the process, and puts
// the previous one back after each test.
class InterruptedIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action = {};
    action.sa_handler = CountInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked calls return early
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
    // The counter is shared by the tests of the process, so each one starts from zero.
    g_interruptions = 0;
  }
  void TearDown() override { ::sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_;
};

TEST_F(InterruptedIoTest, WriteContinuesAfterShortAndInterruptedWrites) {
  Pipe pipe;
  // One page of pipe buffer: a 1 MiB payload goes through in hundreds of blocked writes.
  ASSERT_GE(::fcntl(pipe.write_end(), F_SETPIPE_SZ, 4096), 4096);
  const std::string text = Pattern(kMaxControlPayload - 2);

  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> finished{false};
  absl::Status status;
  // On an early exit the main thread drains the pipe, which lets the blocked write finish; the
  // writer then closes its end and so ends the drain.
  PeerThread writer(
      [&] {
        writer_tid = CurrentTid();
        status = WriteControl(pipe.write_end(), text);
        finished = true;
        pipe.CloseWrite();
      },
      [&] { ReadToEnd(pipe.read_end()); });
  while (writer_tid.load() == 0) std::this_thread::yield();

  std::string received;
  char buffer[4096];
  while (true) {
    // No signal is sent once the writer has finished, since its thread may be gone.
    if (WaitUntilBlockedIn(writer_tid, SYS_write, finished)) {
      ::pthread_kill(writer.handle(), SIGUSR1);
    }
    // Taking bytes out is what lets the blocked writer move on, so each round interrupts one full
    // pipe and then makes room.
    const ssize_t n = ::read(pipe.read_end(), buffer, sizeof(buffer));
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  writer.Join();
  ASSERT_TRUE(status.ok()) << status;
  // The frame is 1048581 bytes long and needs at least 257 reads of 4096 bytes, with a signal
  // before each while the writer still blocks, so 100 leaves plenty of room.
  EXPECT_GT(g_interruptions.load(), 100);
  EXPECT_EQ(Hex(received.substr(0, kFrameHeaderSize)), "0010000101");
  EXPECT_TRUE(received.substr(kFrameHeaderSize) == "\"" + text + "\"");
}

TEST_F(InterruptedIoTest, ReadPutsTogetherPiecesAndRidesOutInterruptedPolls) {
  Pipe pipe;
  const std::string payload = Pattern(3000);
  // 0x0bb9 is 3001: the 3000 payload bytes and the kind byte.
  const std::string frame = FromHex("00000bb902") + payload;
  // The cuts fall inside the length, before its last byte, right after the header and inside the
  // payload. The pieces hold 1, 2, 2, 1, 1000 and 1999 bytes, 3005 in all.
  const std::vector<std::string> pieces = {frame.substr(0, 1),    frame.substr(1, 2),
                                           frame.substr(3, 2),    frame.substr(5, 1),
                                           frame.substr(6, 1000), frame.substr(1006)};

  std::atomic<pid_t> reader_tid{0};
  std::atomic<bool> finished{false};
  absl::StatusOr<Frame> result;
  PeerThread reader(
      [&] {
        reader_tid = CurrentTid();
        // A finite deadline, so an interrupted poll has to be resumed with the time that is left;
        // an hour is far more than the test takes.
        result = ReadFrame(pipe.read_end(), absl::Now() + absl::Hours(1));
        finished = true;
      },
      [&] { pipe.CloseWrite(); });
  while (reader_tid.load() == 0) std::this_thread::yield();

  for (const std::string& piece : pieces) {
    // Interrupt the waiting reader, let it wait again, and only then give it the next piece.
    ASSERT_TRUE(WaitUntilBlockedIn(reader_tid, SYS_poll, finished));
    // Taken before the signal. Waiting for the count to change proves that the handler ran, so the
    // next wait cannot mistake the old, not yet interrupted poll for a new one.
    const int before = g_interruptions.load();
    ::pthread_kill(reader.handle(), SIGUSR1);
    while (g_interruptions.load() == before) std::this_thread::yield();
    ASSERT_TRUE(WaitUntilBlockedIn(reader_tid, SYS_poll, finished));
    WriteRaw(pipe.write_end(), piece);
  }
  reader.Join();
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->kind, FrameKind::kData);
  EXPECT_TRUE(result->payload == payload);
  EXPECT_GE(g_interruptions.load(), static_cast<int>(pieces.size()));
}

// The poll waits for exactly the rest of the time: forever without a deadline, the remaining whole
// milliseconds plus one with one, capped where an int ends.
TEST(WaitReadableTest, PollWaitsForTheWholeRemainingTime) {
  struct Case {
    std::string name;
    absl::Duration from_now;  // InfiniteDuration() stands for no deadline
    int64_t lowest;
    int64_t highest;
  };
  // -1 is poll's value for waiting forever. The hour's lower bound forgives a minute between
  // computing the deadline and polling. Ten thousand days are 864000000000 ms, far above the
  // largest int, 2147483647, which is therefore the exact value expected.
  const Case cases[] = {
      {"no deadline", absl::InfiniteDuration(), -1, -1},
      {"an hour", absl::Hours(1), 3600000 - 60000, 3600001},
      {"ten thousand days", absl::Hours(24 * 10000), 2147483647, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    const absl::Time deadline =
        c.from_now == absl::InfiniteDuration() ? absl::InfiniteFuture() : absl::Now() + c.from_now;
    std::atomic<pid_t> reader_tid{0};
    std::atomic<bool> finished{false};
    absl::StatusOr<Frame> result;
    PeerThread reader(
        [&] {
          reader_tid = CurrentTid();
          result = ReadFrame(pipe.read_end(), deadline);
          finished = true;
        },
        [&] { pipe.CloseWrite(); });
    while (reader_tid.load() == 0) std::this_thread::yield();
    std::optional<std::vector<std::string>> fields =
        WaitUntilBlockedIn(reader_tid, SYS_poll, finished);
    ASSERT_TRUE(fields.has_value());
    // A running thread shows a single word, so the size is checked before field 3 is used: the
    // call number, then poll's array, count and time-out.
    ASSERT_GE(fields->size(), 4u);
    // The third argument is the int time-out, shown as the low 32 bits of its register.
    const int timeout = static_cast<int>(std::stoull((*fields)[3], nullptr, 16));
    EXPECT_GE(timeout, c.lowest);
    EXPECT_LE(timeout, c.highest);
    // An empty data frame releases the reader, which without a deadline would otherwise wait on.
    WriteRaw(pipe.write_end(), FromHex("0000000102"));
    reader.Join();
    EXPECT_TRUE(result.ok()) << result.status();
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST(ReadFrameTest, HeadersAreCheckedBeforeAnyPayloadIsRead) {
  struct Case {
    std::string name;
    std::string header_hex;
    size_t payload_size;  // bytes that follow the header in the stream
    absl::StatusCode code;
    std::string message;  // for failures
    FrameKind kind;       // for successes
  };
  const absl::StatusCode kOk = absl::StatusCode::kOk;
  const absl::StatusCode kInvalid = absl::StatusCode::kInvalidArgument;
  const std::string kEmpty = "web-render helper sent an empty frame";
  const std::string kBadHeader = "web-render helper sent an invalid frame header";
  // Lengths include the kind byte: 0x00010001 is 65537, a data payload of exactly 65536, and
  // 0x00010002 is one byte too many. The same payload of 65537 bytes passes as control, since each
  // kind has its own limit. "length 0, bad kind" fixes the order of the checks: the length is
  // judged before the kind. Failure rows carry a kind that is not looked at.
  const Case cases[] = {
      {"empty data", "0000000102", 0, kOk, "", FrameKind::kData},
      {"empty control", "0000000101", 0, kOk, "", FrameKind::kControl},
      {"short data", "0000000502", 4, kOk, "", FrameKind::kData},
      {"length 0", "0000000001", 0, kInvalid, kEmpty, FrameKind::kData},
      {"length 0, bad kind", "0000000007", 0, kInvalid, kEmpty, FrameKind::kData},
      {"kind 3", "0000000103", 0, kInvalid, kBadHeader, FrameKind::kData},
      {"kind 0", "0000000100", 0, kInvalid, kBadHeader, FrameKind::kData},
      {"kind 255", "00000002ff", 1, kInvalid, kBadHeader, FrameKind::kData},
      {"largest data", "0001000102", 65536, kOk, "", FrameKind::kData},
      {"data one past", "0001000202", 65537, kInvalid, kBadHeader, FrameKind::kData},
      {"control of 65537", "0001000201", 65537, kOk, "", FrameKind::kControl},
      {"largest control", "0010000101", 1048576, kOk, "", FrameKind::kControl},
      {"control one past", "0010000201", 1048577, kInvalid, kBadHeader, FrameKind::kData},
      {"largest length", "ffffffff01", 16, kInvalid, kBadHeader, FrameKind::kData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = Pattern(c.payload_size);
    // A complete empty data frame, placed behind the tested one to show where reading stopped.
    const std::string tail = FromHex("0000000102");
    MemFile file(FromHex(c.header_hex) + payload + tail);
    absl::StatusOr<Frame> frame = ReadFrame(file.fd, absl::InfiniteFuture());
    // Fatal, because the success branch dereferences the frame.
    ASSERT_EQ(frame.status().code(), c.code) << frame.status();
    if (c.code == kOk) {
      EXPECT_EQ(frame->kind, c.kind);
      EXPECT_TRUE(frame->payload == payload);
      // Nothing past the frame is consumed: the next frame is still there.
      EXPECT_EQ(Hex(ReadToEnd(file.fd)), Hex(tail));
    } else {
      EXPECT_EQ(frame.status().message(), c.message);
      // After a refusal just the 5 header bytes are gone; the announced payload is still unread.
      EXPECT_TRUE(ReadToEnd(file.fd) == payload + tail);
    }
  }
}

TEST(ReadFrameTest, EndOfStreamAnywhereIsUnavailable) {
  const std::string frame = FromHex("0000000c01") + "[1,2,3,4,5]";
  // The whole frame is 16 bytes. The cuts leave nothing, part of the length, the length without
  // the kind, a bare header, one payload byte, and all but the last byte.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, size_t{5}, size_t{6}, frame.size() - 1}) {
    SCOPED_TRACE(cut);
    Pipe pipe;
    WriteRaw(pipe.write_end(), frame.substr(0, cut));
    // Closing the write end gives the reader an end of stream; with it open, the infinite deadline
    // would let the read hang.
    pipe.CloseWrite();
    absl::StatusOr<Frame> result = ReadFrame(pipe.read_end(), absl::InfiniteFuture());
    EXPECT_EQ(result.status().code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(result.status().message(), "web-render helper closed its output");
  }
}

TEST(ReadFrameTest, PastDeadlineFailsEvenWithTheBytesWaiting) {
  // The middle deadline is taken before the call, so the clock has reached it by the time it is
  // checked: a deadline equal to the current time counts as passed.
  for (absl::Time deadline :
       {absl::Now() - absl::Milliseconds(1), absl::Now(), absl::InfinitePast()}) {
    SCOPED_TRACE(deadline);
    Pipe pipe;
    WriteRaw(pipe.write_end(), FromHex("0000000102"));
    absl::StatusOr<Frame> result = ReadFrame(pipe.read_end(), deadline);
    EXPECT_EQ(result.status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_EQ(result.status().message(), "web-render helper timed out");
    // Refused before any poll or read: the frame is still in the pipe.
    pipe.CloseWrite();
    EXPECT_EQ(Hex(ReadToEnd(pipe.read_end())), "0000000102");
  }
}

// A peer that stops mid-frame runs into the deadline, and the reader gives up only once the
// deadline has really passed.
TEST(ReadFrameTest, DeadlineCoversTheWholeFrame) {
  // Nothing, 3 of the 5 header bytes, or a header announcing 10 payload bytes (0x0b minus the
  // kind) with 4 of them sent. The write end stays open, so the reader meets silence and not an
  // end of stream.
  for (const std::string& sent :
       {std::string(), FromHex("000000"), FromHex("0000000b01") + "[1,2"}) {
    SCOPED_TRACE(Hex(sent));
    Pipe pipe;
    WriteRaw(pipe.write_end(), sent);
    const absl::Time deadline = absl::Now() + absl::Milliseconds(50);
    absl::StatusOr<Frame> result = ReadFrame(pipe.read_end(), deadline);
    EXPECT_GE(absl::Now(), deadline);
    EXPECT_EQ(result.status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_EQ(result.status().message(), "web-render helper timed out");
  }
}

TEST(ReadFrameTest, ReadFailuresCarryTheSystemsText) {
  MemFile file(FromHex("0000000102"));
  // Opening the /proc entry gives the same memory file a second, write-only descriptor, on which
  // read fails with EBADF.
  const int write_only = ::open(absl::StrCat("/proc/self/fd/", file.fd).c_str(), O_WRONLY);
  ASSERT_GE(write_only, 0);
  // Closed last, so that no descriptor opened afterwards takes its number.
  Pipe closed;
  const int closed_fd = closed.read_end();
  closed.CloseRead();
  struct Case {
    std::string name;
    int fd;
  };
  const Case cases[] = {
      {"closed descriptor", closed_fd},
      {"negative descriptor", -1},
      {"write-only descriptor", write_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // poll does not fail for a bad descriptor: it flags a closed one and skips a negative one, so
    // the read's text is expected in all three rows. The deadline turns a reader that merely kept
    // polling into a failed test instead of a hang.
    absl::StatusOr<Frame> result = ReadFrame(c.fd, absl::Now() + absl::Seconds(30));
    EXPECT_EQ(result.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(result.status().message(),
              "cannot read web-render helper output: " + ErrnoText(EBADF));
  }
  ::close(write_only);
}

TEST(ReadFrameTest, ReadsBackWhatWasWritten) {
  const std::vector<Json> messages = {
      {{"type", "hello"}, {"protocol", kVersion}, {"features", {"html", "text"}}},
      Json::array(),
      {{"text", "caf\xC3\xA9 \xF0\x9F\x98\x80"}},
  };
  // One piece for each message, as the loops index both lists with the same i; keep their sizes
  // equal. The pieces cover an empty payload, the largest one and a lone zero byte.
  const std::vector<std::string> pieces = {"", Pattern(kMaxDataPayload), std::string(1, '\0')};
  MemFile file;
  for (size_t i = 0; i < messages.size(); ++i) {
    // Control and data frames alternate on one stream, so a reader that stopped a byte early or
    // late would misread the next header.
    ASSERT_TRUE(WriteControl(file.fd, messages[i]).ok());
    ASSERT_TRUE(WriteData(file.fd, pieces[i]).ok());
  }
  file.Rewind();
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    absl::StatusOr<Frame> control = ReadFrame(file.fd, absl::InfiniteFuture());
    ASSERT_TRUE(control.ok()) << control.status();
    absl::StatusOr<Json> message = ParseControl(*control);
    ASSERT_TRUE(message.ok()) << message.status();
    EXPECT_EQ(*message, messages[i]);
    absl::StatusOr<Frame> data = ReadFrame(file.fd, absl::InfiniteFuture());
    ASSERT_TRUE(data.ok()) << data.status();
    EXPECT_EQ(data->kind, FrameKind::kData);
    EXPECT_TRUE(data->payload == pieces[i]);
  }
  // Asking for one more frame shows that the stream ends exactly after the last one.
  EXPECT_EQ(ReadFrame(file.fd, absl::InfiniteFuture()).status().code(),
            absl::StatusCode::kUnavailable);
}

TEST(ParseControlTest, ParsesControlFramesOnly) {
  struct Case {
    Frame frame;
    std::optional<Json> expected;
    std::string message_prefix;
  };
  // The failing texts are an empty one, a valid value followed by more text, and one with a zero
  // byte after the value, where a parser working on C strings would stop and accept it. The data
  // row holds valid JSON and is refused all the same, because the kind decides.
  const Case cases[] = {
      {{FrameKind::kControl, "[1,2]"}, Json{1, 2}, ""},
      {{FrameKind::kControl, "\"just a string\""}, Json("just a string"), ""},
      {{FrameKind::kControl, R"({"type":"render","url":"https://a/"})"},
       Json{{"type", "render"}, {"url", "https://a/"}},
       ""},
      {{FrameKind::kControl, ""}, std::nullopt, "Failed to parse a web-render control frame: "},
      {{FrameKind::kControl, "{\"a\":1} x"},
       std::nullopt,
       "Failed to parse a web-render control frame: "},
      {{FrameKind::kControl,
        R"({"type":"render","url":"https://a/"})" + std::string(1, '\0') + "garbage"},
       std::nullopt,
       "Failed to parse a web-render control frame: "},
      {{FrameKind::kData, "[1,2]"}, std::nullopt, "expected a web-render control frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame.payload);
    absl::StatusOr<Json> parsed = ParseControl(c.frame);
    if (c.expected) {
      ASSERT_TRUE(parsed.ok()) << parsed.status();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
      // Compared up to the length of the prefix, as the rest of the message is the parser's own
      // detail.
      EXPECT_EQ(std::string(parsed.status().message()).substr(0, c.message_prefix.size()),
                c.message_prefix);
    }
  }
}

}  // namespace
}  // namespace k27::sdk::http::render_protocol
