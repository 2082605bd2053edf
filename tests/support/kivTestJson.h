#pragma once
// JSON helpers of the tests: expected documents are parsed and compared as JSON.
#include <json/json.h>

#include <string>

namespace kivtest {

// The value of a JSON text; a text that does not parse fails the current test (non-fatally) and
// gives a null value.
Json::Value parseJson(const std::string& text);
// One-line JSON text of a value (no indentation).
std::string compactJson(const Json::Value& value);

}  // namespace kivtest
