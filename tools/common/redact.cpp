#include "redact.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* kHidden = "***";

// Words that make a query parameter's name a secret's wherever they stand in
// it: password, passphrase, access_token, X-Amz-Credential, client_secret ...
constexpr std::array<std::string_view, 11> kSecretWords{
    "pass",     "pwd",        "token",   "secret", "auth", "signature",
    "streamid", "credential", "session", "cookie", "login"};
// Words that do so at the end of the name or before what is not a letter
// (apikey, api_key, X-Api-Key, sig), so that keyframe, pbkeylen and signal
// are no secrets.
constexpr std::array<std::string_view, 2> kSecretEndings{"key", "sig"};

// Where a URL ends in a line of text.
constexpr const char* kUrlEnds = " \t\r\n'\"";
// What may follow a URL in a sentence, before the space after it ("source
// srt://cam?passphrase=P: cannot open"): it stays in the line, not in the
// hidden value, which keeps at least its first character hidden.
constexpr std::string_view kSentenceMarks = ",.:;)]}>";

// A part of the text to hide: [first, second).
using Span = std::pair<std::size_t, std::size_t>;

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isLetter(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

bool schemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool secretParameter(std::string_view name) {
  const std::string low = lowered(name);
  for (const std::string_view word : kSecretWords) {
    if (low.find(word) != std::string::npos) {
      return true;
    }
  }
  for (const std::string_view word : kSecretEndings) {
    for (std::size_t at = low.find(word); at != std::string::npos; at = low.find(word, at + 1)) {
      const std::size_t after = at + word.size();
      if (after == low.size() || !isLetter(low[after])) {
        return true;
      }
    }
  }
  return false;
}

// Whether text[from, end) starts with a host, and an optional :port, that
// ends the URL's authority: a name, an IPv4 address or an [IPv6] one, up to
// the first / ? # or the URL's end.
bool startsWithHost(std::string_view text, std::size_t from, std::size_t end) {
  const std::size_t stop = std::min(text.find_first_of("/?#", from), end);
  std::string_view host = text.substr(from, stop - from);
  if (host.empty()) {
    return false;
  }
  if (host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host.remove_prefix(close + 1);
  } else {
    const std::size_t name = host.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_~%");
    if (name == 0) {
      return false;
    }
    host.remove_prefix(std::min(name, host.size()));
  }
  return host.empty() ||
         (host[0] == ':' && host.find_first_not_of("0123456789", 1) == std::string_view::npos);
}

// The password of the URL whose authority starts at text[authority] and
// which ends at end: from the user's colon to the @ before the host. Under
// two readings, both hidden: a library's, whose authority ends at the first
// / ? or #, and a person's, to the last @ that a host follows, the user a
// name with no / ? # or @ in it.
void passwordSpans(std::string_view text, std::size_t authority, std::size_t end,
                   std::vector<Span>& spans) {
  const std::size_t colon = text.find(':', authority);
  const auto hide = [&](std::size_t at) {
    if (colon < at && colon + 1 < at) {
      spans.emplace_back(colon + 1, at);
    }
  };
  const std::size_t authorityEnd = std::min(text.find_first_of("/?#", authority), end);
  const std::size_t lastAt = text.rfind('@', authorityEnd - 1);
  if (authorityEnd > authority && lastAt != std::string_view::npos && lastAt >= authority) {
    hide(lastAt);
  }
  if (text.substr(authority, colon - authority).find_first_of("/?#@") != std::string_view::npos) {
    return;
  }
  for (std::size_t at = text.rfind('@', end - 1); at != std::string_view::npos && at > colon;
       at = text.rfind('@', at - 1)) {
    if (startsWithHost(text, at + 1, end)) {
      hide(at);
      return;
    }
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = i + 2 < text.size() && text[i] == '%' ? hexDigit(text[i + 1]) : -1;
    const int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The values of the query's secret parameters, and of those that hold a URL
// with a secret, percent-encoded or not. The query runs from the first ? to
// the URL's end: a # does not end it for every library.
void querySpans(std::string_view text, std::size_t authority, std::size_t end,
                std::vector<Span>& spans) {
  const std::size_t query = text.find('?', authority);
  if (query >= end) {
    return;
  }
  for (std::size_t from = query + 1; from <= end;) {
    const std::size_t stop = std::min(text.find_first_of("&;", from), end);
    const std::size_t equals = text.find('=', from);
    if (equals < stop && equals + 1 < stop) {
      const std::string_view value = text.substr(equals + 1, stop - equals - 1);
      const std::string decoded = percentDecoded(value);
      if (secretParameter(text.substr(from, equals - from)) ||
          (decoded != value && withoutSecrets(decoded) != decoded)) {
        std::size_t valueEnd = stop;
        while (stop == end && valueEnd > equals + 2 &&
               kSentenceMarks.find(text[valueEnd - 1]) != std::string_view::npos) {
          --valueEnd;
        }
        spans.emplace_back(equals + 1, valueEnd);
      }
    }
    from = stop + 1;
  }
}

// What to hide of the URL whose scheme ends at the colon text[colon], if
// text has one there: its scheme a letter and then letters, digits, + - or .,
// and up to two slashes after the colon.
void urlSpans(std::string_view text, std::size_t colon, std::vector<Span>& spans) {
  std::size_t scheme = colon;
  while (scheme > 0 && schemeCharacter(text[scheme - 1])) {
    --scheme;
  }
  if (scheme == colon || !isLetter(text[scheme])) {
    return;
  }
  std::size_t authority = colon + 1;
  for (int slash = 0; slash < 2 && authority < text.size() && text[authority] == '/'; ++slash) {
    ++authority;
  }
  const std::size_t end = std::min(text.find_first_of(kUrlEnds, colon), text.size());
  if (authority >= end) {
    return;
  }
  passwordSpans(text, authority, end, spans);
  querySpans(text, authority, end, spans);
}

}  // namespace

std::string withoutSecrets(const std::string& text) {
  // Every colon may end a scheme; what each reading finds is hidden, where
  // readings overlap (a URL within another) as one.
  std::vector<Span> spans;
  for (std::size_t colon = text.find(':'); colon != std::string::npos;
       colon = text.find(':', colon + 1)) {
    urlSpans(text, colon, spans);
  }
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t done = 0;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t start = std::max(spans[i].first, done);
    std::size_t stop = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= stop; ++i) {
      stop = std::max(stop, spans[i].second);
    }
    if (stop > start) {
      out.append(text, done, start - done);
      out += kHidden;
      done = stop;
    }
  }
  return out + text.substr(done);
}
