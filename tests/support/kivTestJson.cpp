/*
 * Parses JSON text, prints it on one line and cuts objects down to chosen members, so that tests
 * can compare documents by value.
 */
#include "kivTestJson.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kivtest {

Json::Value parseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << " in " << text;
  return value;
}

std::string compactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value member(const Json::Value& object, std::initializer_list<const char*> names) {
  Json::Value out(Json::objectValue);
  // The const lookup gives null for an absent name, so that name still appears in the result.
  for (const char* n : names) out[n] = object[n];
  return out;
}

}  // namespace kivtest
