// zvkview: shows what the simulated ZVK received, from zvksim's capture directory: each inventory
// document pretty-printed and each event on one line with its ID and meaning.
//
// Usage: zvkview [--inventory N|--no-inventory] [--events-from K] CAPTURE_DIR
//   --inventory N     show only inventory-NNNN.json number N (default: every document)
//   --no-inventory    show no document
//   --events-from K   show the events from the K-th on (1-based; default 1)
// Exit status: 0, 1 when the capture cannot be read, 2 on a usage error.
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

// What each event ID means, as the daemon and its managers raise them.
const std::map<int, const char*> kMeaning = {
    {356, "host OS has booted"},
    {359, "last host shutdown was graceful"},
    {360, "last host shutdown was not graceful"},
    {383, "Fibre Channel port event"},
    {384, "Fibre Channel port back online"},
    {385, "Fibre Channel port went offline"},
    {386, "Fibre Channel port link down"},
    {388, "Fibre Channel port failed"},
    {390, "Fibre Channel port event"},
    {397, "storage controller back to OK"},
    {398, "storage controller critical"},
    {434, "Kivoran daemon started"},
    {435, "Kivoran daemon stopped"},
    {538, "drive failed (critical)"},
    {539, "drive predictive failure (warning)"},
    {540, "drive back to OK"},
    {678, "errors detected on a network port"},
    {680, "network port health back to OK"},
    {681, "volume degraded or offline"},
    {683, "volume back to optimal"},
    {708, "generic test event"},
    {1179, "battery backup unit event"},
    {1180, "battery backup unit event"},
    {1181, "battery backup unit degraded"},
    {1182, "battery backup unit event"},
    {1183, "battery backup unit degraded"},
};

bool readText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

bool parse(const std::string& text, Json::Value& value, std::string& errors) {
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  return Json::parseFromStream(builder, in, &value, &errors);
}

// A member as one line of text: strings as they are, anything else (a client may forward any JSON)
// written compactly; asString would throw on an array or an object.
std::string text(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isNull()) return "";
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

void usage(const char* error) {
  std::fprintf(stderr, "zvkview: %s\nusage: zvkview [--inventory N|--no-inventory] [--events-from K] CAPTURE_DIR\n", error);
  std::exit(2);
}

bool parseCount(const char* text, long& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 9999) return false;
  out = v;
  return true;
}

void showDocument(const std::string& dir, long n) {
  char name[32];
  std::snprintf(name, sizeof name, "inventory-%04ld.json", n);
  std::string text;
  if (!readText(dir + "/" + name, text)) return;
  std::printf("---- %s: %zu bytes as received ----\n", name, text.size());
  Json::Value doc;
  std::string errors;
  if (!parse(text, doc, errors)) {
    std::printf("(not JSON: %s)\n%s\n", errors.c_str(), text.c_str());
    return;
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  std::printf("%s\n", Json::writeString(writer, doc).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  long only = 0;
  bool documents = true;
  long eventsFrom = 1;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--inventory") {
      if (++i >= argc || !parseCount(argv[i], only)) usage("--inventory wants a number 1-9999");
    } else if (a == "--no-inventory") {
      documents = false;
    } else if (a == "--events-from") {
      if (++i >= argc || !parseCount(argv[i], eventsFrom)) usage("--events-from wants a number 1-9999");
    } else if (a == "-h" || a == "--help") {
      usage("shows zvksim's capture");
    } else if (!a.empty() && a[0] == '-') {
      usage(("unknown option " + a).c_str());
    } else if (dir.empty()) {
      dir = a;
    } else {
      usage("one capture directory only");
    }
  }
  if (dir.empty()) usage("no capture directory");

  std::string events;
  bool haveEvents = readText(dir + "/events.jsonl", events);
  if (documents) {
    if (only > 0) {
      showDocument(dir, only);
    } else {
      for (long n = 1; n <= 9999; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/inventory-%04ld.json", n);
        std::string probe;
        if (!readText(dir + name, probe)) break;
        showDocument(dir, n);
      }
    }
  }
  if (!haveEvents) {
    std::printf("---- no events received ----\n");
    return 0;
  }
  std::istringstream lines(events);
  std::string line;
  long number = 0;
  bool header = false;
  while (std::getline(lines, line)) {
    if (line.empty() || ++number < eventsFrom) continue;
    if (!header) {
      std::printf("---- events (QuillPost), in order of arrival ----\n");
      header = true;
    }
    Json::Value e;
    std::string errors;
    if (!parse(line, e, errors) || !e.isObject()) {
      std::printf("%3ld  (not JSON) %s\n", number, line.c_str());
      continue;
    }
    int id = e["ID"].isInt() ? e["ID"].asInt() : -1;
    auto meaning = kMeaning.find(id);
    std::printf("%3ld  event %-4d %-38s %s  source %s", number, id,
                meaning != kMeaning.end() ? meaning->second : "(unknown event)",
                text(e["EventTime"]).c_str(), text(e["Source"]).c_str());
    if (e.isMember("PhysicalLocation"))
      std::printf("  location %s", text(e["PhysicalLocation"]).c_str());
    std::printf("\n");
  }
  return 0;
}
