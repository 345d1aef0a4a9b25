// The engine's file operations: reading a source file and writing an archive
// that appears under its name only once it is complete and on disk.
// EngineFiles_posix.cpp implements them (and EngineFiles_win32.cpp on Windows).
#pragma once

#include <cstdint>
#include <string>

#include "FileAccess.h"
#include "ZipLayout.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace coffrelis {

struct SourceInfo {
  uint64_t size = 0;
  int64_t modified_unix = 0;
  // As the archive's external attributes hold them (zip::kNativeHost).
  uint32_t external_attributes = 0;
  FileAccess access;
};

// The engine's texts are UTF-8, on Windows paths too. A request of an older
// program is in the system's narrow code page (on Windows the ANSI one, where
// a character it cannot spell becomes '?'); elsewhere the texts are the same.
std::string NarrowToUtf8(const std::string& text);
std::string Utf8ToNarrow(const std::string& text);

// True when the file at path is hidden: its name starts with a dot on POSIX
// systems; it has the hidden attribute on Windows.
bool IsHiddenFile(const std::string& path);

// The name under which the file at path goes into an archive: its bare name,
// as it is (on Windows UTF-8, a lone surrogate of a wide name made U+FFFD).
std::string EntryNameOf(const std::string& path);

// A source file open for reading.
class SourceFile {
 public:
  enum class OpenResult { kOk, kNotRegular, kFailed };

  SourceFile() = default;
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // Opens path if it is a regular file (or a link to one) without ever
  // blocking, as opening a pipe would; reason holds the system's explanation.
  OpenResult Open(const std::string& path, std::string& reason);
  const SourceInfo& Info() const { return info_; }
  // Reads up to capacity bytes; got is 0 at the end of the file.
  bool Read(uint8_t* buffer, size_t capacity, size_t& got, std::string& reason);
  // Back to the first byte.
  bool Rewind(std::string& reason);
  // True when the file still has the size, time and identity it had when opened.
  bool Unchanged() const;

 private:
  SourceInfo info_;
#ifdef _WIN32
  // What tells a file from another one and from its own earlier state.
  struct Identity {
    uint32_t volume = 0;
    uint64_t index = 0;
    uint64_t size = 0;
    uint64_t last_write = 0;
    bool operator==(const Identity&) const = default;
  };
  void* handle_ = nullptr;
  std::string path_;
  Identity opened_;
#else
  int fd_ = -1;
  std::string path_;
  struct stat opened_ {};
#endif
};

// An archive being written. It has no name in its folder until Publish gives
// it one; destroyed before that, it leaves nothing behind.
class PendingArchive {
 public:
  enum class PublishResult { kOk, kNameTaken, kFailed };

  PendingArchive() = default;
  ~PendingArchive();
  PendingArchive(const PendingArchive&) = delete;
  PendingArchive& operator=(const PendingArchive&) = delete;

  // Creates the unnamed file in final_path's folder, readable and writable
  // by the running user alone.
  bool Create(const std::string& final_path, std::string& reason);
  // The archive holds a file with that access: once named, it grants no
  // more than its sources do (see FileAccess).
  void LimitAccessTo(const FileAccess& source);
  bool Append(const void* data, size_t size, std::string& reason);
  bool WriteAt(uint64_t offset, const void* data, size_t size, std::string& reason);
  // Reads back what was written, up to capacity bytes; got is 0 past the end.
  bool ReadAt(uint64_t offset, void* buffer, size_t capacity, size_t& got, std::string& reason);
  bool TruncateTo(uint64_t size, std::string& reason);
  uint64_t Size() const { return size_; }
  // Forces the written data to disk.
  bool Sync(std::string& reason);
  // Gives the synced file its name, never replacing an existing entry, then
  // syncs the folder so that the name too is on disk.
  PublishResult Publish(std::string& reason);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
  // The system deletes the file when its handle closes, even when the
  // process is killed; otherwise the destructor deletes it by name.
  bool delete_on_close_ = false;
  // Gives the file the access list its sources had, before it is named;
  // 0 or the system's error.
  unsigned long ApplyAccess();
  bool access_known_ = false;
  FileAccess access_;
#else
  // Gives the temporary file its final name by the first way the file
  // system offers; 0 or the system's error (EEXIST: the name is taken).
  int NameTemporary();
  // Gives the file the access its sources had, as far as the system lets,
  // but their owner, before it is named; GiveOwner, once it is.
  void ApplyAccess();
  void GiveOwner();
  int fd_ = -1;
  bool access_known_ = false;
  FileAccess access_;
#endif
  std::string final_path_;
  std::string temporary_path_;  // empty when the file is unnamed
  uint64_t size_ = 0;
  bool published_ = false;
};

// The local time of a Unix time, for the DOS fields of the archive.
zip::LocalTime LocalTimeOf(int64_t unix_time);

// How many cores this process may run on (at least 1).
unsigned UsableCores();

}  // namespace coffrelis
