// A 64 MiB artifact through a pipe, writer and reader on two threads, in one run:
//   Frames:          WriteData of 64 KiB pieces, ReadFrame until all bytes are back;
//   PlainReadWrite:  plain write and read of the same bytes in the same 64 KiB pieces.
// bench/ratios.py turns a JSON report into the ratio of medians.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "absl/time/time.h"
#include "benchmark/benchmark.h"
#include "sdk/http/render/protocol.h"

namespace {

namespace rp = k27::sdk::http::render_protocol;

constexpr size_t kArtifactBytes = size_t{64} << 20;
// One piece fills the payload of one data frame. The artifact is a whole number of pieces, 1024 of
// 64 KiB, so the writers send exactly the bytes the readers wait for.
constexpr size_t kPieceBytes = rp::kMaxDataPayload;

// Built on first use and never destroyed; afterwards it is only read, so the writer threads can
// share it. The bytes run 7, 138, 13 and so on, repeating every 256.
const std::string& Piece() {
  static const std::string* const kPiece = [] {
    auto* piece = new std::string(kPieceBytes, '\0');
    for (size_t i = 0; i < piece->size(); ++i) (*piece)[i] = static_cast<char>(i * 131 + 7);
    return piece;
  }();
  return *kPiece;
}

void OpenPipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
}

void Frames(benchmark::State& state) {
  const std::string& piece = Piece();
  for (auto _ : state) {
    int fds[2];
    OpenPipe(fds);
    // The writer needs its own thread: a pipe holds far less than 64 MiB, so one thread doing both
    // would block in a write.
    std::thread writer([&] {
      for (size_t sent = 0; sent < kArtifactBytes; sent += piece.size()) {
        if (!rp::WriteData(fds[1], piece).ok()) std::abort();
      }
      ::close(fds[1]);
    });
    size_t received = 0;
    while (received < kArtifactBytes) {
      absl::StatusOr<rp::Frame> frame = rp::ReadFrame(fds[0], absl::InfiniteFuture());
      if (!frame.ok()) std::abort();
      received += frame->payload.size();
      benchmark::DoNotOptimize(frame->payload.data());
    }
    // The read end closes only after the writer is done, since writing to a pipe without a reader
    // raises SIGPIPE.
    writer.join();
    ::close(fds[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kArtifactBytes * state.iterations()));
}

void PlainReadWrite(benchmark::State& state) {
  const std::string& piece = Piece();
  std::string buffer(kPieceBytes, '\0');
  for (auto _ : state) {
    int fds[2];
    OpenPipe(fds);
    std::thread writer([&] {
      for (size_t sent = 0; sent < kArtifactBytes; sent += piece.size()) {
        // write may take only part of a piece, so the loop resumes at `done`: after 4096 of 65536
        // bytes, 61440 remain.
        for (size_t done = 0; done < piece.size();) {
          const ssize_t n = ::write(fds[1], piece.data() + done, piece.size() - done);
          if (n < 0) std::abort();
          done += static_cast<size_t>(n);
        }
      }
      ::close(fds[1]);
    });
    size_t received = 0;
    while (received < kArtifactBytes) {
      const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
      // Zero means end of file, which before the full count is a failure too.
      if (n <= 0) std::abort();
      received += static_cast<size_t>(n);
      benchmark::DoNotOptimize(buffer.data());
    }
    writer.join();
    ::close(fds[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kArtifactBytes * state.iterations()));
}

// Wall time is used because the benchmark thread's CPU time would leave out the writer thread.
BENCHMARK(Frames)->Name("Frames/pipe_64MiB")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PlainReadWrite)
    ->Name("PlainReadWrite/pipe_64MiB")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
