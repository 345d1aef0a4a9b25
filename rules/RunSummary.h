// What a run says of its work on standard error, beside the report: the
// lines an administrator reads the next morning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace coffrelis {

struct RunCounts {
  uint64_t archived = 0;  // files put into an archive of their own
  uint64_t deleted = 0;   // of those, sources deleted
  uint64_t failed = 0;    // files not archived
};

// The engine's version as its release: 201 is "2.01"; 0, none at all.
std::string EngineVersionText(int32_t version);

// The run's last line: when it started (local time), the job, what became
// of the files, the engine and how long the run took. Archived files whose
// sources stay (the job keeps them, or their deletion was refused) count as
// kept.
std::string RunSummaryLine(std::string_view started, std::string_view job, const RunCounts& counts,
                           int32_t engine_version, double seconds);

}  // namespace coffrelis
