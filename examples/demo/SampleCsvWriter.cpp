#include "examples/demo/SampleCsvWriter.h"

#include <charconv>
#include <utility>

namespace moxell::demo {

namespace {

constexpr std::int64_t kCounterPeriod = std::int64_t{1} << 32;

template <class Number>
void append(std::string& line, Number value) {
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  line.append(buffer, error == std::errc() ? end : buffer);
}

}  // namespace

SampleCsvWriter::SampleCsvWriter(const std::filesystem::path& path,
                                 const std::vector<std::string>& channels, Mapping mapping)
    : out_(path, std::ios::binary | std::ios::trunc), columns_(channels.size()),
      mapping_(std::move(mapping)) {
  out_ << "host_time_ns,index";
  for (const std::string& label : channels) out_ << ',' << label;
  out_ << '\n';
}

void SampleCsvWriter::write(const EegChunk& chunk) {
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
    append(line_, mapping_(index).value_or(chunk.hostTimeNs()));
    line_ += ',';
    append(line_, index);
    const std::size_t base = static_cast<std::size_t>(row) * width;
    for (std::size_t j = 0; j < columns_ && j < width; ++j) {
      line_ += ',';
      append(line_, samples[base + j]);
    }
    line_ += '\n';
    out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
  }
  rows_.fetch_add(chunk.sampleCount(), std::memory_order_relaxed);
  filled_.fetch_add(filled, std::memory_order_relaxed);
  lost_.fetch_add(lost + filled, std::memory_order_relaxed);
}

bool SampleCsvWriter::finish() {
  out_.flush();
  const bool good = static_cast<bool>(out_);
  out_.close();
  return good && !out_.fail();
}

}  // namespace moxell::demo
