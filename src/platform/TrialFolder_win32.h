// A folder of a trial load's own (Trial_win32.cpp).
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace coffrelis::platform {

// A folder of the running user's alone (and SYSTEM's), of a new name,
// removed with all it holds when destroyed.
class TrialFolder {
 public:
  // Hidden (".coffrelis-trial-" and 16 letters or digits), in the user's
  // temporary folder or, where none can be made there, in the program's
  // own folder; nothing, with the system's error, when neither.
  static std::unique_ptr<TrialFolder> Make(DWORD& error);
  ~TrialFolder();
  TrialFolder(const TrialFolder&) = delete;
  TrialFolder& operator=(const TrialFolder&) = delete;

  const std::wstring& Path() const { return path_; }
  // The path in ASCII where the system can give one (its 8.3 short form,
  // for a user name beyond ASCII): what code that opens files through the
  // C library's narrow names, in the ANSI code page, can open too.
  std::wstring NarrowablePath() const;

 private:
  explicit TrialFolder(std::wstring path) : path_(std::move(path)) {}
  std::wstring path_;
};

}  // namespace coffrelis::platform
