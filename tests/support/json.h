// Just enough JSON to read what a compositor says of its windows: a parsed
// value and the walk over every object in it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // The member name of an object, or null.
  const Json& operator[](const std::string& name) const;
  long integer() const { return static_cast<long>(number); }

  // Calls visit for this value and every object within it, depth first.
  void eachObject(const std::function<void(const Json&)>& visit) const;
};

// Nothing when text is not one whole JSON value.
std::optional<Json> parseJson(const std::string& text);
