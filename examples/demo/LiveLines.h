#pragma once

// LiveLines: progress output as a terminal shows it, or as a log keeps it.
//
// On a terminal (`terminal` true) show() redraws its block of lines in place: the first call
// prints them, each later call moves the cursor back up over the block and rewrites every line
// (ANSI cursor-up and erase-line). A line longer than the terminal's `columns` is cut to
// columns - 1 bytes there (the lines are ASCII), since a wrapped line would take two rows and
// the redraw would climb too few; columns 0 means unknown, nothing is cut. Elsewhere (a pipe, a
// file, a test) show() prints the lines as plain new lines, so that a log holds every update in
// order. end() finishes the block (on a terminal the cursor is below it), after which show()
// starts a new block.
//
// ProgressBar: one line of a transfer's progress, "[#########...........]  45%  3688/8192 bytes".
// On a terminal update() rewrites that one line ('\r'); elsewhere it prints a line when the
// progress reaches the next tenth, and the last one at 100 %. end() ends the line.
//
// Both write to the stream they were given and flush after every update; one thread at a time.
//
// CounterRate: a stream's live rate in samples per second, from the sample counter (positions
// covered, lost samples included) against the arrival stamps of the packets, over the last
// `windowNs` (default 5 s). Packets carry many samples each, so a short window swings by a
// packet's worth; the counter against stamps a few seconds apart does not. add() takes one
// point (stamps must not decrease; a repeated stamp is ignored) and gives the rate over the
// window, 0 until two points lie apart in time. One thread at a time.
//
// contactText(labels, contact): "contact 8/8", or "contact 6/8 (no Fp1 O2)" naming the active
// channels without contact; "contact -" when the flags do not match the labels. Pure.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace moxell::demo {

class LiveLines {
 public:
  LiveLines(std::FILE* out, bool terminal, std::size_t columns = 0)
      : out_(out), terminal_(terminal), columns_(columns) {}

  void show(const std::vector<std::string>& lines);
  void end();

 private:
  std::FILE* out_;
  bool terminal_;
  std::size_t columns_;
  std::size_t shown_ = 0;  // lines of the current block on the terminal
};

class ProgressBar {
 public:
  ProgressBar(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

  // The bar's text for `done` of `total` units, `width` cells wide; a total of 0 shows 0 %.
  static std::string render(std::int64_t done, std::int64_t total, int width = 30);

  void update(std::int64_t done, std::int64_t total);
  void end();

 private:
  std::FILE* out_;
  bool terminal_;
  int printedTenths_ = -1;
  bool open_ = false;
};

class CounterRate {
 public:
  explicit CounterRate(std::uint64_t windowNs = 5'000'000'000) : windowNs_(windowNs) {}

  double add(std::uint64_t stampNs, std::int64_t positions);

 private:
  std::uint64_t windowNs_;
  std::deque<std::pair<std::uint64_t, std::int64_t>> points_;
};

std::string contactText(const std::vector<std::string>& labels, const std::vector<bool>& contact);

}  // namespace moxell::demo
