#pragma once
// JSON helpers of the tests: expected documents are parsed and compared as JSON.
#include <json/json.h>

#include <initializer_list>
#include <string>

namespace kivtest {

// The value of a JSON text; a text that does not parse fails the current test (non-fatally) and
// gives a null value.
Json::Value parseJson(const std::string& text);
// One-line JSON text of a value (no indentation).
std::string compactJson(const Json::Value& value);
// An object of only the named members of `object` (null where it has none), to compare a record's
// chosen fields with expected JSON.
Json::Value member(const Json::Value& object, std::initializer_list<const char*> names);

}  // namespace kivtest
