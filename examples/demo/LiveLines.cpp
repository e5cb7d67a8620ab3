/*
 * Formats the demo's live progress and remembers just enough between calls to redraw or thin it
 * out. LiveLines keeps the height of its last block, ProgressBar the last tenth logged and whether
 * a terminal line is still open, and CounterRate a sliding queue of points. The end() calls reset
 * that state, so one object can serve several blocks or transfers in turn.
 */
#include "examples/demo/LiveLines.h"

#include <algorithm>

namespace moxell::demo {

void LiveLines::show(const std::vector<std::string>& lines) {
  // Each line ends in a newline, so the cursor rests one row below the block and climbing shown_
  // rows reaches its first line. A count of 0 is skipped because terminals commonly take it as 1.
  if (terminal_ && shown_ > 0) std::fprintf(out_, "\x1b[%zuA", shown_);
  for (const std::string& line : lines) {
    if (terminal_) {
      const std::size_t fits = columns_ > 0 ? std::min(line.size(), columns_ - 1) : line.size();
      std::fprintf(out_, "\r\x1b[2K%.*s\n", static_cast<int>(fits), line.c_str());
    } else {
      std::fprintf(out_, "%s\n", line.c_str());
    }
  }
  shown_ = lines.size();
  std::fflush(out_);
}

void LiveLines::end() { shown_ = 0; }

std::string ProgressBar::render(std::int64_t done, std::int64_t total, int width) {
  const double fraction =
      total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0) : 0.0;
  // Truncated, so the last cell fills only at completion: 3688 of 8192 at width 30 gives 13 '#'
  // and 17 '.'.
  const int filled = static_cast<int>(fraction * width);
  std::string bar = "[";
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(width - filled), '.');
  char tail[64];
  std::snprintf(tail, sizeof tail, "] %3d%%  %lld/%lld bytes", static_cast<int>(fraction * 100),
                static_cast<long long>(done), static_cast<long long>(total));
  return bar + tail;
}

void ProgressBar::update(std::int64_t done, std::int64_t total) {
  const std::string text = render(done, total);
  if (terminal_) {
    std::fprintf(out_, "\r%s", text.c_str());
    open_ = true;
  } else {
    const int tenths = total > 0 ? static_cast<int>(std::clamp(done * 10 / total, std::int64_t{0},
                                                               std::int64_t{10}))
                                 : 0;
    // Starting from -1 lets tenth 0 print once; a jump from 2 to 5 prints a single line.
    if (tenths <= printedTenths_) return;
    printedTenths_ = tenths;
    std::fprintf(out_, "%s\n", text.c_str());
  }
  std::fflush(out_);
}

void ProgressBar::end() {
  if (open_) std::fputs("\n", out_);
  open_ = false;
  printedTenths_ = -1;
  std::fflush(out_);
}

double CounterRate::add(std::uint64_t stampNs, std::int64_t positions) {
  if (points_.empty() || points_.back().first != stampNs) points_.emplace_back(stampNs, positions);
  // Keep the newest point that lies a whole window back, so that the span covers the window.
  while (points_.size() > 2 && stampNs - points_[1].first >= windowNs_) points_.pop_front();
  // With points every second from 0 to 6 s and a 5 s window, the front is now the one at 1 s.
  const auto [thenNs, thenPositions] = points_.front();
  if (stampNs == thenNs) return 0;
  return static_cast<double>(positions - thenPositions) * 1e9 / static_cast<double>(stampNs - thenNs);
}

std::string contactText(const std::vector<std::string>& labels, const std::vector<bool>& contact) {
  // Checked first because the loop indexes both vectors by the same i.
  if (contact.size() != labels.size()) return "contact -";
  std::string missing;
  std::size_t touching = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (contact[i]) {
      ++touching;
    } else {
      missing += (missing.empty() ? "" : " ") + labels[i];
    }
  }
  std::string text = "contact " + std::to_string(touching) + "/" + std::to_string(labels.size());
  if (!missing.empty()) text += " (no " + missing + ")";
  return text;
}

}  // namespace moxell::demo
