#include "examples/demo/LiveLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace moxell::demo {
namespace {

// What a piece of output wrote, gathered in memory.
class Captured {
 public:
  Captured() : file_(open_memstream(&data_, &size_)) {}
  ~Captured() {
    // The stream must be closed before its buffer is freed, since closing still flushes into it.
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // The buffer pointer and size are only up to date after a flush.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  // These two must stay declared before file_: members are initialised in this order, and later
  // initialisers would wipe what open_memstream stored.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

TEST(LiveLinesTest, ATerminalRedrawsTheBlockInPlace) {
  Captured out;
  LiveLines lines(out.file(), true);
  lines.show({"a 1", "b 1"});
  lines.show({"a 2", "b 2"});
  lines.end();
  lines.show({"c"});
  // ESC[2K clears a line and ESC[2A moves up two, back to the top of the old block. After end()
  // there is no move up, so "c" lands below the finished block.
  EXPECT_EQ(out.text(),
            "\r\x1b[2Ka 1\n\r\x1b[2Kb 1\n"
            "\x1b[2A\r\x1b[2Ka 2\n\r\x1b[2Kb 2\n"
            "\r\x1b[2Kc\n");
}

TEST(LiveLinesTest, ATerminalCutsLinesThatWouldWrapAndALogKeepsThemWhole) {
  Captured terminal;
  LiveLines narrow(terminal.file(), true, 6);
  narrow.show({"abcdefgh", "abcde", "abc"});
  // A width of 6 leaves 5 usable columns, so "abcdefgh" is cut to "abcde" and "abcde" just fits.
  EXPECT_EQ(terminal.text(), "\r\x1b[2Kabcde\n\r\x1b[2Kabcde\n\r\x1b[2Kabc\n");

  Captured log;
  LiveLines plain(log.file(), false, 6);
  plain.show({"abcdefgh"});
  EXPECT_EQ(log.text(), "abcdefgh\n");
}

TEST(LiveLinesTest, ALogGetsEveryBlockAsPlainLines) {
  Captured out;
  LiveLines lines(out.file(), false);
  lines.show({"a 1", "b 1"});
  lines.show({"a 2", "b 2"});
  EXPECT_EQ(out.text(), "a 1\nb 1\na 2\nb 2\n");
}

TEST(LiveLinesTest, TheBarShowsTheShareDoneAndTheByteCounts) {
  EXPECT_EQ(ProgressBar::render(0, 8192, 10), "[..........]   0%  0/8192 bytes");
  EXPECT_EQ(ProgressBar::render(4096, 8192, 10), "[#####.....]  50%  4096/8192 bytes");
  // The share is rounded down, so 100% appears only once every byte is sent; a total of 0 shows
  // 0%.
  EXPECT_EQ(ProgressBar::render(8191, 8192, 10), "[#########.]  99%  8191/8192 bytes");
  EXPECT_EQ(ProgressBar::render(8192, 8192, 10), "[##########] 100%  8192/8192 bytes");
  EXPECT_EQ(ProgressBar::render(0, 0, 4), "[....]   0%  0/0 bytes");
}

TEST(LiveLinesTest, ATerminalRewritesOneBarLineAndEndsIt) {
  Captured out;
  ProgressBar bar(out.file(), true);
  bar.update(0, 4);
  bar.update(4, 4);
  bar.end();
  EXPECT_EQ(out.text(), "\r" + ProgressBar::render(0, 4) + "\r" + ProgressBar::render(4, 4) + "\n");
}

TEST(LiveLinesTest, ALogGetsABarLineAtEachTenthOnly) {
  Captured out;
  ProgressBar bar(out.file(), false);
  // 5 and 9 stay in the tenth of 0, 15 in that of 10 and 99 in that of 95, so these print nothing.
  // 95 prints although 90 was never seen.
  for (std::int64_t sent : {0, 5, 9, 10, 15, 20, 95, 99, 100}) bar.update(sent, 100);
  bar.end();
  EXPECT_EQ(out.text(), ProgressBar::render(0, 100) + "\n" + ProgressBar::render(10, 100) + "\n" +
                            ProgressBar::render(20, 100) + "\n" + ProgressBar::render(95, 100) + "\n" +
                            ProgressBar::render(100, 100) + "\n");
}

// 17-sample packets of a 250 Hz stream arrive every 68 ms, with 0 to 6 ms of link jitter: a rate
// over one second swings by a packet's worth (about 17 Hz); over the counter and five seconds of
// stamps it stays within a few tenths.
TEST(LiveLinesTest, TheRateFollowsTheCounterOverTheWindowNotThePacketsInOneSecond) {
  CounterRate rate;
  double shown = 0;
  double low = 1e9;
  double high = 0;
  for (std::int64_t packet = 0; packet < 300; ++packet) {
    const std::uint64_t jitter = static_cast<std::uint64_t>((packet * 5) % 7) * 1'000'000;
    const std::uint64_t stamp = 1'000'000'000 + static_cast<std::uint64_t>(packet) * 68'000'000 + jitter;
    shown = rate.add(stamp, (packet + 1) * 17);
    if (packet >= 80) {
      low = std::min(low, shown);
      high = std::max(high, shown);
    }
  }
  EXPECT_GT(low, 249.0);
  EXPECT_LT(high, 251.0);
}

TEST(LiveLinesTest, TheRateCountsLostSamplesAndIsZeroUntilTimePasses) {
  CounterRate rate(1'000'000'000);
  EXPECT_EQ(rate.add(5'000'000'000, 17), 0.0);
  EXPECT_EQ(rate.add(5'000'000'000, 17), 0.0) << "the same packet again";
  // 500 ms later the counter moved by 125 positions, of which some were lost: still 250 Hz.
  EXPECT_DOUBLE_EQ(rate.add(5'500'000'000, 142), 250.0);
  // The window drops the first point once a later one lies a window back.
  EXPECT_DOUBLE_EQ(rate.add(6'000'000'000, 267), 250.0);
  EXPECT_DOUBLE_EQ(rate.add(6'500'000'000, 417), 275.0);  // from 5.5 s: 275 positions in 1 s
}

TEST(LiveLinesTest, ContactNamesTheChannelsWithoutIt) {
  const std::vector<std::string> labels = {"Fp1", "Fp2", "O1", "O2"};
  EXPECT_EQ(contactText(labels, {true, true, true, true}), "contact 4/4");
  EXPECT_EQ(contactText(labels, {false, true, true, false}), "contact 2/4 (no Fp1 O2)");
  EXPECT_EQ(contactText(labels, {true}), "contact -");
}

}  // namespace
}  // namespace moxell::demo
