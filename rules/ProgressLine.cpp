/*
 * Computes the progress text and decides when a terminal should receive it. Update keeps the state
 * of one file at a time: its first event starts the clock, later ones are held back by the delay
 * and the interval, and the finished event erases what was drawn and readies the object for the
 * next file. Widths are counted in bytes throughout.
 */
#include "ProgressLine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace coffrelis {

namespace {

std::string Duration(double seconds) {
  const auto total = static_cast<unsigned long long>(std::llround(seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", total / 60, total % 60);
  }
  return text;
}

// Cuts text down to its last width bytes, not inside a UTF-8 sequence.
std::string LastBytes(const std::string& text, size_t width) {
  // Needs width to be at most text.size(), or the subtraction wraps; FormatProgress calls it only
  // then. Skipping continuation bytes can make the result shorter than width.
  size_t start = text.size() - width;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

}  // namespace

std::string FormatProgress(const std::string& name, uint64_t done, uint64_t total,
                           double elapsed_seconds, size_t width) {
  const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  const double rate = elapsed_seconds > 0 ? static_cast<double>(done) / elapsed_seconds : 0;
  char figures[96];
  std::snprintf(figures, sizeof figures, " : %d %% - %.1f Mo/s - reste ",
                static_cast<int>(std::floor(std::min(fraction, 1.0) * 100)), rate / 1e6);
  std::string tail = figures;
  // Done before the name is joined on, so that the dots of "a.txt" stay.
  for (char& c : tail) {
    if (c == '.') c = ',';  // the French decimal comma
  }
  // The finished case is tested first, so that the unsigned total - done cannot wrap.
  tail += done >= total ? Duration(0)
          : rate > 0    ? Duration(static_cast<double>(total - done) / rate)
                        : std::string("?");
  if (tail.size() >= width) return LastBytes(tail, width);
  const size_t room = width - tail.size();
  if (name.size() <= room) return name + tail;
  if (room <= 3) return LastBytes(name, room) + tail;
  return "..." + LastBytes(name, room - 3) + tail;
}

uint64_t WorkDone(uint64_t compressed, uint64_t proved) {
  // With 1600 bytes compressed and none proved this gives 1500, and 1600 once all are proved. Both
  // divisions round alike, so equal counts always give the exact total.
  return compressed - compressed / 16 + proved / 16;
}

std::string ProgressLine::Update(const std::string& name, uint64_t done, uint64_t total,
                                 bool finished, double now) {
  if (!in_file_) {
    in_file_ = true;
    started_ = now;
  }
  if (finished) {
    in_file_ = false;
    if (drawn_width_ == 0) return {};
    const std::string clear = "\r" + std::string(drawn_width_, ' ') + "\r";
    drawn_width_ = 0;
    return clear;
  }
  if (now - started_ < kDelay) return {};
  if (drawn_width_ != 0 && now - last_drawn_ < kInterval) return {};
  const std::string text = FormatProgress(name, done, total, now - started_, kWidth);
  std::string line = "\r" + text;
  // Spaces cover what a longer previous line would leave visible.
  if (text.size() < drawn_width_) line += std::string(drawn_width_ - text.size(), ' ');
  // At least 1, because 0 means that nothing is drawn.
  drawn_width_ = std::max(text.size(), size_t{1});
  last_drawn_ = now;
  return line;
}

}  // namespace coffrelis
