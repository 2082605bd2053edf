/*
 * Checks the value semantics of the inventory records: numbers start at 0 and strings empty, list
 * getters hand out copies, and copying a record detaches it from later changes to the original.
 */
#include <gtest/gtest.h>

#include "kivHostInventory.h"

namespace {

TEST(HostInventoryRecords, NewRecordIsEmpty) {
  kivHostOSInfo info;
  EXPECT_EQ(info.getHostName(), "");
  EXPECT_EQ(info.getOSName(), "");
  EXPECT_EQ(info.getOSType(), 0);
  EXPECT_EQ(info.getOSMemorySummary().getTotalSystemMemGiB(), 0);
  EXPECT_EQ(info.getOSMemorySummary().getTotalFreeSystemMemoryGiB(), 0);
  EXPECT_TRUE(info.getIPv4Addresses().getIPv4Address().empty());
  kivCollectionInfo collection;
  EXPECT_EQ(collection.getCollectionFrequencyMin(), 0);
  EXPECT_EQ(collection.getCollectionType(), "");
}

TEST(HostInventoryRecords, ListGetterCopiesAndEmbeddedAccessWritesThrough) {
  kivHostOSInfo info;
  info.setIPv4Addresses({"10.0.0.1"});
  // auto drops any reference, so list is a separate vector and the record still holds one address
  // after the push_back.
  auto list = info.getIPv4Addresses().getIPv4Address();
  list.push_back("10.0.0.2");
  EXPECT_EQ(info.getIPv4Addresses().getIPv4Address().size(), 1u);

  // The embedded summary is changed through its getter, so that getter must give access to the
  // stored object; a returned copy would lose the 255.
  info.getOSMemorySummary().setTotalSystemMemGiB(255);
  EXPECT_EQ(info.getOSMemorySummary().getTotalSystemMemGiB(), 255);
  info.setOSMemorySummary(12, 3);
  EXPECT_EQ(info.getOSMemorySummary().getTotalSystemMemGiB(), 12);
  EXPECT_EQ(info.getOSMemorySummary().getTotalFreeSystemMemoryGiB(), 3);
}

TEST(HostInventoryRecords, CopyKeepsItsOwnAddressList) {
  kivHostOSInfo original;
  original.setHostName("esx01");
  original.setIPv4Addresses({"192.0.2.10", "192.0.2.11"});
  kivHostOSInfo copy = original;
  original.setIPv4Addresses({"198.51.100.1"});
  original.setHostName("other");
  EXPECT_EQ(copy.getHostName(), "esx01");
  EXPECT_EQ(copy.getIPv4Addresses().getIPv4Address(),
            (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
}

}  // namespace
