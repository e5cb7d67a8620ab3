#include "examples/demo/SampleCsvWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace moxell::demo {

namespace {

constexpr std::int64_t kCounterPeriod = std::int64_t{1} << 32;
// Text gathered before it goes to the file in one write.
constexpr std::size_t kFlushBytes = 64 * 1024;

template <class Number>
void append(std::string& line, Number value) {
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  line.append(buffer, error == std::errc() ? end : buffer);
}

}  // namespace

SampleCsvWriter::SampleCsvWriter(const std::filesystem::path& path,
                                 const std::vector<std::string>& channels, Mapping mapping,
                                 std::size_t holdRows)
    : path_(path), columns_(channels.size()), mapping_(std::move(mapping)), holdRows_(holdRows) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    fail("cannot create", errno);
    return;
  }
  buffer_ = "host_time_ns,index,dummy";
  for (const std::string& label : channels) buffer_ += ',' + label;
  buffer_ += '\n';
  // The header goes out at once, so that a file that cannot take a line is known before the
  // stream starts.
  flush();
}

SampleCsvWriter::~SampleCsvWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> SampleCsvWriter::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::optional<SampleCsvWriter::Latest> SampleCsvWriter::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

void SampleCsvWriter::fail(const char* what, int error) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = std::string(what) + " " + path_.string() + ": " + std::strerror(error);
}

bool SampleCsvWriter::write(const EegChunk& chunk) {
  if (fd_ < 0) return false;
  const std::size_t width = chunk.channels().size();
  const std::vector<float>& samples = chunk.samples();
  std::int64_t filled = 0;
  std::int64_t lost = 0;
  for (std::int64_t row = 0; row < chunk.sampleCount(); ++row) {
    const std::int64_t index = (chunk.firstSampleIndex() + row) % kCounterPeriod;
    // Samples between the previous row and this one that no row stands for (a jump of the
    // counter larger than the decoder fills); the counter wraps at 2^32. A step backwards (more
    // than half the period ahead) is the headset counting again from a new start: nothing of
    // the old count is missing then.
    if (lastIndex_) {
      const std::int64_t gap = (index - *lastIndex_ - 1 + kCounterPeriod) % kCounterPeriod;
      if (gap < kCounterPeriod / 2) lost += gap;
    }
    lastIndex_ = index;
    const bool dummy = static_cast<std::size_t>(row) < chunk.isDummy().size() && chunk.isDummy()[row];
    if (dummy) ++filled;

    line_.clear();
    line_ += ',';
    append(line_, index);
    line_ += dummy ? ",1" : ",0";
    const std::size_t base = static_cast<std::size_t>(row) * width;
    for (std::size_t j = 0; j < columns_ && j < width; ++j) {
      line_ += ',';
      append(line_, samples[base + j]);
    }
    line_ += '\n';

    const std::optional<std::uint64_t> time = mapping_(index);
    if (!placing_ && time) {
      placing_ = true;
      releaseHeld();
    }
    if (placing_) {
      writeRow(time, line_);
    } else {
      held_.push_back(HeldRow{index, line_});
      if (held_.size() > holdRows_) {
        placing_ = true;
        releaseHeld();
      }
    }
  }
  rows_.fetch_add(chunk.sampleCount(), std::memory_order_relaxed);
  filled_.fetch_add(filled, std::memory_order_relaxed);
  lost_.fetch_add(lost + filled, std::memory_order_relaxed);
  positions_ += chunk.sampleCount() + lost;
  {
    std::lock_guard lock(mutex_);
    latest_ = Latest{chunk.hostTimeNs(), positions_, chunk.contact()};
  }
  if (buffer_.size() >= kFlushBytes) return flush();
  return true;
}

void SampleCsvWriter::writeRow(std::optional<std::uint64_t> time, const std::string& rest) {
  if (time) {
    if (lastTime_ && *time < *lastTime_) time = lastTime_;
    lastTime_ = time;
    append(buffer_, *time);
  }
  buffer_ += rest;
}

void SampleCsvWriter::releaseHeld() {
  for (const HeldRow& row : held_) writeRow(mapping_(row.index), row.rest);
  held_.clear();
}

bool SampleCsvWriter::flush() {
  const auto [done, error] = writeAll(fd_, buffer_);
  if (error != 0) {
    // Cut the file back to its last whole line, so that a reader never meets half a row.
    const std::size_t lineEnd = std::string_view(buffer_.data(), done).rfind('\n');
    const std::uint64_t whole = fileBytes_ + (lineEnd == std::string_view::npos ? 0 : lineEnd + 1);
    (void)::ftruncate(fd_, static_cast<off_t>(whole));
    fail("cannot write", error);
    ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    held_.clear();
    return false;
  }
  fileBytes_ += done;
  buffer_.clear();
  return true;
}

WriteAllResult writeAll(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    done += static_cast<std::size_t>(written);
  }
  return {done, 0};
}

bool SampleCsvWriter::finish() {
  if (fd_ < 0) return !error();
  placing_ = true;
  releaseHeld();
  bool good = flush();
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && good) {
      fail("cannot write", errno);
      good = false;
    }
    fd_ = -1;
  }
  return good;
}

}  // namespace moxell::demo
