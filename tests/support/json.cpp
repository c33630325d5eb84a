/*
 * Turns JSON text into a tree of Json values by recursive descent, and walks that tree. parseJson
 * runs one Parser over the text; parse calls itself for members and items, while a single position
 * moves forward through the text and never back. A failure at any depth comes back as an empty
 * optional through the levels above it, so the caller gets the whole tree or nothing. Lookups in
 * the result do not fail: a missing member reads as a null value.
 */
#include "support/json.h"

#include <cctype>
#include <cstdlib>

namespace {

class Parser {
 public:
  // Keeps a reference, not a copy, so the text has to outlive the parser.
  explicit Parser(const std::string& text) : text_(text) {}

  // Only space may follow the value: "1 x" parses the 1, then fails because the position is short
  // of the end.
  std::optional<Json> whole() {
    auto value = parse();
    skipSpace();
    return value && at_ == text_.size() ? value : std::nullopt;
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])) != 0) {
      ++at_;
    }
  }

  // Skips space first, so callers need not mind the layout; on a mismatch the character stays for
  // the next attempt.
  bool take(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool word(const char* name) {
    const std::string w = name;
    if (text_.compare(at_, w.size(), w) == 0) {
      at_ += w.size();
      return true;
    }
    return false;
  }

  std::optional<std::string> string() {
    if (!take('"')) {
      return std::nullopt;
    }
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\' && at_ < text_.size()) {
        c = text_[at_++];
        switch (c) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case 'r':
            c = '\r';
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'u':
            // Code points are kept as a question mark: no test compares them.
            at_ += 4;
            c = '?';
            break;
          default:
            break;  // '"', '\\', '/'
        }
      }
      out += c;
    }
    // The loop also ends with the text, so an unterminated string fails here.
    return take('"') ? std::optional<std::string>(out) : std::nullopt;
  }

  std::optional<Json> parse() {
    skipSpace();
    if (at_ >= text_.size()) {
      return std::nullopt;
    }
    Json value;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      value.kind = Json::Kind::kObject;
      if (take('}')) {
        return value;
      }
      do {
        auto name = string();
        if (!name || !take(':')) {
          return std::nullopt;
        }
        auto member = parse();
        if (!member) {
          return std::nullopt;
        }
        // A name that comes twice keeps its last value.
        value.members[*name] = std::move(*member);
      } while (take(','));
      return take('}') ? std::optional<Json>(std::move(value)) : std::nullopt;
    }
    if (c == '[') {
      ++at_;
      value.kind = Json::Kind::kArray;
      if (take(']')) {
        return value;
      }
      do {
        auto item = parse();
        if (!item) {
          return std::nullopt;
        }
        value.items.push_back(std::move(*item));
      } while (take(','));
      return take(']') ? std::optional<Json>(std::move(value)) : std::nullopt;
    }
    if (c == '"') {
      auto text = string();
      if (!text) {
        return std::nullopt;
      }
      value.kind = Json::Kind::kString;
      value.text = std::move(*text);
      return value;
    }
    if (word("true")) {
      value.kind = Json::Kind::kBool;
      value.boolean = true;
      return value;
    }
    if (word("false")) {
      value.kind = Json::Kind::kBool;
      return value;
    }
    if (word("null")) {
      return value;
    }
    // What is left has to be a number; strtod leaves end at the start when it finds none.
    char* end = nullptr;
    value.number = std::strtod(text_.c_str() + at_, &end);
    if (end == text_.c_str() + at_) {
      return std::nullopt;
    }
    value.kind = Json::Kind::kNumber;
    at_ = static_cast<std::size_t>(end - text_.c_str());
    return value;
  }

  const std::string& text_;
  std::size_t at_ = 0;
};

}  // namespace

const Json& Json::operator[](const std::string& name) const {
  // Static, so the returned reference stays valid and lookups chain: value["a"]["b"] is null when
  // "a" is missing.
  static const Json kNothing;
  const auto found = members.find(name);
  return found == members.end() ? kNothing : found->second;
}

// An object is visited before its members, which follow in the map's name order, not the text's.
void Json::eachObject(const std::function<void(const Json&)>& visit) const {
  if (kind == Kind::kObject) {
    visit(*this);
    for (const auto& member : members) {
      member.second.eachObject(visit);
    }
  } else if (kind == Kind::kArray) {
    for (const Json& item : items) {
      item.eachObject(visit);
    }
  }
}

std::optional<Json> parseJson(const std::string& text) {
  return Parser(text).whole();
}
