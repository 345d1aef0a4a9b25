/*
 * Words the closing line of a run from its counts, engine version and duration. The duration is
 * formatted apart so that its decimal point alone becomes a comma, and the version keeps its dot.
 */
#include "RunSummary.h"

#include <cstdio>

#include "ConsoleCharset.h"

namespace coffrelis {

std::string EngineVersionText(int32_t version) {
  if (version <= 0) return "aucun";
  char text[32];
  // The remainder is padded to two digits: 201 gives "2.01", not "2.1".
  std::snprintf(text, sizeof text, "%d.%02d", version / 100, version % 100);
  return text;
}

std::string RunSummaryLine(std::string_view started, std::string_view job, const RunCounts& counts,
                           int32_t engine_version, double seconds) {
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f", seconds < 0 ? 0.0 : seconds);
  std::string figure = duration;
  for (char& c : figure) {
    if (c == '.') c = ',';  // the French decimal comma
  }
  // The kept count is an unsigned difference, so deleted must never exceed archived.
  return "Bilan : travail " + std::string(job) + " du " + std::string(started) + ", " +
         std::to_string(counts.archived) + " archiv" E_ACUTE "s, " +
         std::to_string(counts.deleted) + " supprim" E_ACUTE "s, " +
         std::to_string(counts.archived - counts.deleted) + " gard" E_ACUTE "s, " +
         std::to_string(counts.failed) + " en " E_ACUTE "chec, moteur " +
         EngineVersionText(engine_version) + ", " + figure + " s";
}

}  // namespace coffrelis
