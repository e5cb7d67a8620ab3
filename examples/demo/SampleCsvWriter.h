#pragma once

// SampleCsvWriter: writes a headset's sample stream as CSV, one line per sample row.
//
//   host_time_ns,index,Fp1,Fp2,...
//   81234567000,0,12.5,-3.25,...
//
// - The header names the active channels in the stream's order (the labels given at creation).
// - host_time_ns: the host clock (monotonic, nanoseconds) at the row's sample instant as the
//   session's time mapping gives it for the row's index (`mapping`); where the mapping has no
//   answer (no time synchronisation yet, an impedance mode) the chunk's own stamp, the host time
//   at which its packet was taken from the link, stands in for every row of that chunk.
// - index: the headset's sample index of the row (32-bit counter value).
// - one column per active channel: the value in microvolts (raw converter counts in an impedance
//   mode), written in the shortest form that reads back as the same float. Dummy rows, which
//   stand in for samples lost on the link, are written too (their values are the decoder's
//   zeros), so that the index column runs without holes across filled gaps.
//
// Counters (any thread, while another writes): rows written, filled rows (dummies), and lost
// samples: the filled rows plus the samples of counter gaps that no row fills.
//
// Threads: write() and finish() from one thread or task at a time; never called under a lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/session/EegChunk.h"

namespace moxell::demo {

class SampleCsvWriter {
 public:
  // Host time of a sample index, absent when unmapped.
  using Mapping = std::function<std::optional<std::uint64_t>(std::int64_t index)>;

  // Opens (truncates) `path` and writes the header. ok() tells whether that worked.
  SampleCsvWriter(const std::filesystem::path& path, const std::vector<std::string>& channels,
                  Mapping mapping);

  // Appends the chunk's rows. Rows are cut to the header's column count when a chunk carries
  // more channels than the header names (it never does for the stream the header was made for).
  void write(const EegChunk& chunk);
  // Flushes and closes; false when any write failed.
  bool finish();
  bool ok() const { return static_cast<bool>(out_); }

  std::int64_t rows() const { return rows_.load(std::memory_order_relaxed); }
  std::int64_t filled() const { return filled_.load(std::memory_order_relaxed); }
  std::int64_t lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  std::ofstream out_;
  const std::size_t columns_;
  const Mapping mapping_;
  std::string line_;
  std::optional<std::int64_t> lastIndex_;
  std::atomic<std::int64_t> rows_{0};
  std::atomic<std::int64_t> filled_{0};
  std::atomic<std::int64_t> lost_{0};
};

}  // namespace moxell::demo
