// What a profile reader gives for a table of job files, for the end-to-end
// tests that hold the program's own reader against Windows' own:
//   profile_probe ours FOLDER      the program's reader (platform/Platform.h)
//   profile_probe windows FOLDER   Windows' GetPrivateProfileStringW (Windows
//                                  build only)
// FOLDER holds the files and queries.txt, one query a line:
// FILE TAB SECTION TAB KEY, section and key in hexadecimal UTF-8. For each
// query it prints one line: 1 or 0 as the section holds a key or not, a
// colon, and the key's value in hexadecimal UTF-8, as the program asks for
// values: only of a section that holds a key.
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

struct Answer {
  bool has_keys = false;
  std::string value;
};

Answer AskOurs(const std::string& path, const std::string& section, const std::string& key) {
  const std::unique_ptr<coffrelis::platform::HeldFile> file =
      coffrelis::platform::HeldFile::Open(path);
  if (!file) return {};
  return {coffrelis::platform::ProfileSectionHasKeys(*file, section),
          coffrelis::platform::ProfileString(*file, section, key)};
}

#ifdef _WIN32
std::wstring Wide(const std::string& utf8) {
  const int size = static_cast<int>(utf8.size());
  std::wstring wide(static_cast<size_t>(size), L'\0');
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), size);
  wide.resize(static_cast<size_t>(length));
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

// As a Delphi TIniFile asks: the section's key names (does the first one
// exist?), then a value through a buffer of 2048 characters.
Answer AskWindows(const std::string& path, const std::string& section, const std::string& key) {
  const std::wstring wide_path = Wide(path), wide_section = Wide(section), wide_key = Wide(key);
  std::vector<wchar_t> names(65536, L'\0');
  GetPrivateProfileStringW(wide_section.c_str(), nullptr, L"", names.data(),
                           static_cast<DWORD>(names.size()), wide_path.c_str());
  wchar_t value[2048] = {};
  const DWORD length = GetPrivateProfileStringW(wide_section.c_str(), wide_key.c_str(), L"", value,
                                                2048, wide_path.c_str());
  return {names[0] != L'\0', Utf8(std::wstring(value, length))};
}
#endif

int Probe(const std::string& reader, const std::string& folder) {
#ifdef _WIN32
  const char separator = '\\';
  const bool windows = reader == "windows";
#else
  const char separator = '/';
  const bool windows = false;
#endif
  if (!windows && reader != "ours") {
    std::fprintf(stderr, "unknown reader %s\n", reader.c_str());
    return 2;
  }
  std::ifstream queries(folder + separator + "queries.txt");
  if (!queries) {
    std::fprintf(stderr, "no %s%cqueries.txt\n", folder.c_str(), separator);
    return 2;
  }
  std::string line;
  while (std::getline(queries, line)) {
    std::istringstream fields(line);
    std::string file, section, key;
    std::getline(fields, file, '\t');
    std::getline(fields, section, '\t');
    std::getline(fields, key, '\t');
    const std::string path = folder + separator + file;
    Answer answer;
#ifdef _WIN32
    if (windows) answer = AskWindows(path, FromHex(section), FromHex(key));
#endif
    if (!windows) answer = AskOurs(path, FromHex(section), FromHex(key));
    std::printf("%d:%s\n", answer.has_keys ? 1 : 0,
                answer.has_keys ? ToHex(answer.value).c_str() : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  coffrelis::platform::Initialize();  // the program's own locale
  const std::vector<std::string> arguments = coffrelis::platform::CommandLineArguments(argc, argv);
  if (arguments.size() != 2) {
    std::fprintf(stderr, "usage: profile_probe ours|windows FOLDER\n");
    return 2;
  }
  return Probe(arguments[0], arguments[1]);
}
