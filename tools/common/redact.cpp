#include "redact.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

constexpr const char* kHidden = "***";

// Query parameters that carry a secret, whatever their case.
constexpr std::array<const char*, 7> kSecretParameters{"passphrase", "password", "pass", "pwd",
                                                       "key",        "token",    "auth"};

bool secretParameter(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kSecretParameters.begin(), kSecretParameters.end(), name) !=
         kSecretParameters.end();
}

bool schemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// One URL, from its scheme to the first space (or the end).
std::string urlWithoutSecrets(std::string url) {
  const std::size_t authority = url.find("://") + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.rfind('@', authorityEnd - 1);
  if (at != std::string::npos && at >= authority) {
    const std::size_t colon = url.find(':', authority);
    if (colon < at && colon + 1 < at) {
      url.replace(colon + 1, at - colon - 1, kHidden);
    }
  }
  const std::size_t query = url.find('?');
  if (query == std::string::npos) {
    return url;
  }
  const std::size_t queryEnd = std::min(url.find('#', query), url.size());
  std::string rebuilt = url.substr(0, query + 1);
  std::size_t from = query + 1;
  while (from <= queryEnd) {
    const std::size_t end = std::min(url.find('&', from), queryEnd);
    std::string parameter = url.substr(from, end - from);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string::npos && secretParameter(parameter.substr(0, equals))) {
      parameter.replace(equals + 1, std::string::npos, kHidden);
    }
    rebuilt += parameter + (end < queryEnd ? "&" : "");
    from = end + 1;
  }
  return rebuilt + url.substr(queryEnd);
}

}  // namespace

std::string withoutSecrets(const std::string& text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t mark = text.find("://"); mark != std::string::npos;
       mark = text.find("://", mark + 3)) {
    std::size_t start = mark;
    while (start > done && schemeCharacter(text[start - 1])) {
      --start;
    }
    if (start == mark || std::isalpha(static_cast<unsigned char>(text[start])) == 0) {
      continue;  // no scheme before it
    }
    const std::size_t end = std::min(text.find_first_of(" \t\n'\"", mark), text.size());
    out += text.substr(done, start - done) + urlWithoutSecrets(text.substr(start, end - start));
    done = end;
    mark = std::max(mark, end > 3 ? end - 3 : 0);
  }
  return out + text.substr(std::min(done, text.size()));
}
