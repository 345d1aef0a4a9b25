#include "JobWarnings.h"

#include "ConsoleCharset.h"
#include "ExtensionList.h"
#include "IntegerText.h"

namespace coffrelis {

std::vector<std::string> JobValueWarnings(std::string_view extension_text,
                                          std::string_view delete_text) {
  std::vector<std::string> warnings;
  const std::string extension_key = "Attention : EXTENSION=" + std::string(extension_text) + " : ";
  const bool inline_comment = extension_text.find(" ;") != std::string_view::npos ||
                              extension_text.find("\t;") != std::string_view::npos;
  if (inline_comment) {
    warnings.push_back(extension_key +
                       "\" ;\" n'ouvre pas de commentaire, ce qui le suit est lu comme des "
                       "extensions");
  }
  for (const std::string& item : SplitExtensions(extension_text)) {
    const std::string quoted = "\"" + item + "\"";
    if (item.starts_with("*.")) {
      warnings.push_back(extension_key + quoted + " commence par \"*.\", une extension s'" +
                         E_ACUTE + "crit sans : " + item.substr(2));
    } else if (item.starts_with(".")) {
      warnings.push_back(extension_key + quoted + " commence par un point, une extension s'" +
                         E_ACUTE + "crit sans : " + item.substr(1));
    }
    if (!inline_comment && item.find(';') != std::string::npos) {
      std::string commas = item;
      for (char& c : commas) {
        if (c == ';') c = ',';
      }
      warnings.push_back(
          extension_key + quoted +
          " contient \";\", les extensions se s" E_ACUTE "parent par des virgules : " + commas);
    }
  }
  if (!delete_text.empty() && !ParseInteger(delete_text)) {
    warnings.push_back("Attention : DELETE=" + std::string(delete_text) +
                       " n'est pas un nombre entier : lu comme 0, les fichiers sont gard" E_ACUTE
                       "s");
  }
  return warnings;
}

}  // namespace coffrelis
