// zvkview, the capture viewer of the demo: documents pretty-printed, one line per event, and no crash
// on what a client may have forwarded (any JSON members, lines that are no JSON).
#include <gtest/gtest.h>

#include <string>

#include "kivTestSupport.h"

namespace {

TEST(ZvkView, ShowsDocumentsAndEventsWhateverTheyHold) {
  kivtest::ScratchRoot root;
  const std::string capture = root.path("/zvk");
  root.write("/zvk/inventory-0001.json", R"({"HostDataCollection":{"Oem":{"A":1}}})");
  root.write("/zvk/events.jsonl",
             R"({"EventTime":"2026-12-21 11:31:50","ID":434,"Source":"KIV"})"
             "\n"
             R"({"EventTime":["a",1],"ID":"708","Source":{"x":1},"PhysicalLocation":7})"
             "\n"
             "not json\n");
  kivtest::RunResult r = kivtest::run({kivtest::binPath("zvkview"), capture});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("---- inventory-0001.json: 38 bytes as received ----\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\"Oem\" : "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  1  event 434  Kivoran daemon started                 "
                          "2026-12-21 11:31:50  source KIV\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("  2  event -1   (unknown event)                        "
                          "[\"a\",1]  source {\"x\":1}  location 7\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("  3  (not JSON) not json\n"), std::string::npos) << r.output;

  r = kivtest::run({kivtest::binPath("zvkview"), "--no-inventory", "--events-from", "3", capture});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "---- events (QuillPost), in order of arrival ----\n  3  (not JSON) not json\n");
}

}  // namespace
