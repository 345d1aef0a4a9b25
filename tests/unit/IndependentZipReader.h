// Reads archives back with libarchive, a reader that shares no code with the
// engine, so that what the engine writes is checked by someone else's rules.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace coffrelis::testing_support {

struct ReadEntry {
  std::string name;
  std::string data;
  int64_t size = 0;
  int64_t modified_unix = 0;
};

struct ReadResult {
  bool ok = false;
  std::string error;
  std::vector<ReadEntry> entries;
};

// Every entry with its bytes; libarchive checks each entry's CRC as it reads.
// max_data caps what is kept of each entry (the rest is read and checked).
inline ReadResult ReadZip(const std::string& path, size_t max_data = SIZE_MAX) {
  ReadResult result;
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                &archive_read_free);
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    result.error = archive_error_string(reader.get());
    return result;
  }
  archive_entry* entry;
  int rc;
  while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    ReadEntry read;
    read.name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    read.size = archive_entry_size(entry);
    read.modified_unix = archive_entry_mtime(entry);
    char buffer[1 << 16];
    la_ssize_t got;
    while ((got = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
      const size_t room = max_data - std::min(max_data, read.data.size());
      read.data.append(buffer, std::min(room, static_cast<size_t>(got)));
    }
    if (got < 0) {
      result.error = archive_error_string(reader.get());
      return result;
    }
    result.entries.push_back(std::move(read));
  }
  if (rc != ARCHIVE_EOF) {
    result.error = archive_error_string(reader.get());
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace coffrelis::testing_support
