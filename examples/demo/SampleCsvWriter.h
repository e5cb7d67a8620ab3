#pragma once

// SampleCsvWriter: writes a headset's sample stream as CSV, one line per sample row.
//
//   host_time_ns,index,dummy,Fp1,Fp2,...
//   81234567000,0,0,12.5,-3.25,...
//
// - The header names the active channels in the stream's order (the labels given at creation).
// - host_time_ns: the host clock (monotonic, nanoseconds) at the row's sample instant as the
//   session's time mapping gives it for the row's index (`mapping`). One clock only: until the
//   mapping places a first row (the time synchronisation settles within a fraction of a second)
//   rows are held, then written with the mapping's times; a row the mapping does not place is
//   written with an empty time. Rows are held at most `holdRows` rows (a headset whose mapping
//   never answers); beyond that they are written at once, the held ones with an empty time.
//   Times never decrease down the file: a mapped time below the previous row's (the mapping
//   refitted between two rows) is written as the previous row's time.
// - index: the headset's sample index of the row (32-bit counter value).
// - dummy: 1 for a row that stands in for a sample lost on the link (its values are the
//   decoder's zeros, not signal), else 0.
// - one column per active channel: the value in microvolts (raw converter counts in an impedance
//   mode), written in the shortest form that reads back as the same float. Dummy rows are
//   written too, so that the index column runs without holes across filled gaps.
//
// Errors: the file is created (truncated) at construction; error() then tells "cannot create
// <path>: <system reason>". The first failed write (disk full, file size limit) ends the
// recording: error() tells "cannot write <path>: <system reason>", the file is cut back to its
// last whole line, and write() and finish() give false from then on. What was written stays.
//
// Counters (any thread, while another writes): rows taken (written or held for writing), filled
// rows (dummies), lost samples (the filled rows plus the samples of counter gaps that no row
// fills). latest(): the latest chunk's arrival stamp, the counter positions covered up to its
// end (rows plus unfilled gap samples, for a rate) and its electrode contact flags (any thread).
//
// Threads: write() and finish() from one thread or task at a time; never called under a lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/EegChunk.h"

namespace moxell::demo {

class SampleCsvWriter {
 public:
  // Host time of a sample index, absent when unmapped.
  using Mapping = std::function<std::optional<std::uint64_t>(std::int64_t index)>;

  // About a minute of a 250 Hz stream.
  static constexpr std::size_t kDefaultHoldRows = 16384;

  // Creates (truncates) `path` and writes the header; error() tells whether that worked.
  SampleCsvWriter(const std::filesystem::path& path, const std::vector<std::string>& channels,
                  Mapping mapping, std::size_t holdRows = kDefaultHoldRows);
  ~SampleCsvWriter();
  SampleCsvWriter(const SampleCsvWriter&) = delete;
  SampleCsvWriter& operator=(const SampleCsvWriter&) = delete;

  // Takes the chunk's rows. Rows are cut to the header's column count when a chunk carries more
  // channels than the header names (it never does for the stream the header was made for).
  // False once a write has failed (the chunk is not taken).
  bool write(const EegChunk& chunk);
  // Writes the held rows (asking the mapping once more), flushes and closes; false when any
  // write failed. Idempotent.
  bool finish();
  // The failure, absent while every write worked.
  std::optional<std::string> error() const;

  std::int64_t rows() const { return rows_.load(std::memory_order_relaxed); }
  std::int64_t filled() const { return filled_.load(std::memory_order_relaxed); }
  std::int64_t lost() const { return lost_.load(std::memory_order_relaxed); }
  struct Latest {
    std::uint64_t hostNs = 0;     // the chunk's stamp: host time its packet arrived
    std::int64_t positions = 0;   // counter positions covered up to the chunk's last row
    std::vector<bool> contact;    // one flag per active channel
  };
  // Absent before the first chunk.
  std::optional<Latest> latest() const;

 private:
  struct HeldRow {
    std::int64_t index;
    std::string rest;  // ",index,dummy,values...\n"
  };

  void writeRow(std::optional<std::uint64_t> time, const std::string& rest);
  void releaseHeld();
  bool flush();
  void fail(const char* what, int error);

  const std::filesystem::path path_;
  const std::size_t columns_;
  const Mapping mapping_;
  const std::size_t holdRows_;
  int fd_ = -1;
  std::string buffer_;           // text not yet handed to the file
  std::uint64_t fileBytes_ = 0;  // bytes the file holds, each row whole
  bool placing_ = false;         // the mapping placed a row, or holding was given up
  std::deque<HeldRow> held_;
  std::optional<std::uint64_t> lastTime_;
  std::optional<std::int64_t> lastIndex_;
  std::int64_t positions_ = 0;
  std::string line_;

  mutable std::mutex mutex_;  // guards error_ and latest_
  std::optional<std::string> error_;
  std::optional<Latest> latest_;

  std::atomic<std::int64_t> rows_{0};
  std::atomic<std::int64_t> filled_{0};
  std::atomic<std::int64_t> lost_{0};
};

// Writes all of `text` to `fd`, again after an interrupted write. Bytes written, and the
// system's error (errno) of the write that failed, 0 when every byte went.
struct WriteAllResult {
  std::size_t written = 0;
  int error = 0;
};
WriteAllResult writeAll(int fd, std::string_view text);

}  // namespace moxell::demo
