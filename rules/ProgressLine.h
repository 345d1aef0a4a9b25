// The one line that shows, on a terminal, how far the file being archived
// has come: drawn only for files that take more than about a second, redrawn
// a few times a second (the engine tells it at least that often while it
// works on a file), and cleared when the file is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace coffrelis {

// "name : 42 % - 12,3 Mo/s - reste 1:05", at most width bytes long; the
// name loses its beginning when the whole does not fit.
std::string FormatProgress(const std::string& name, uint64_t done, uint64_t total,
                           double elapsed_seconds, size_t width);

// How many of a file's bytes to show as done once compressed of them are
// compressed (or stored) and proved of them read back from the archive and
// checked. Reading back counts for a sixteenth: it goes many times faster
// than compressing at the highest level, and 100 % is then shown only once
// the entry is proved, just before its archive is written.
uint64_t WorkDone(uint64_t compressed, uint64_t proved);

class ProgressLine {
 public:
  static constexpr double kDelay = 1.0;     // seconds before a file gets a line
  static constexpr double kInterval = 0.2;  // seconds between two drawings
  static constexpr size_t kWidth = 79;

  // The bytes to write to the terminal for one progress event at time now
  // (seconds on any steady clock); empty when nothing is to change.
  std::string Update(const std::string& name, uint64_t done, uint64_t total, bool finished,
                     double now);

 private:
  bool in_file_ = false;
  double started_ = 0;
  double last_drawn_ = 0;
  size_t drawn_width_ = 0;  // 0 while nothing is on the line
};

}  // namespace coffrelis
