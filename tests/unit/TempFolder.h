// A throw-away folder for a test, removed with everything in it afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace coffrelis::testing_support {

// Owns one folder from construction to destruction, so a test holds it as a local variable for as
// long as it needs the paths handed out.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the unique name over the X's in place, so the pattern has to be a writable
    // string of its own.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "coffrelis-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempFolder() {
    // The error_code form reports a failed removal without throwing, since an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, while the other object still used it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  std::string Write(const std::string& name, const std::string& content) const {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before its path is returned.
    std::ofstream(Path(name), std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return Path(name);
  }

  // A file that cannot be opened reads as an empty string.
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Every name in the folder, hidden ones included.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  std::string path_;
};

}  // namespace coffrelis::testing_support
