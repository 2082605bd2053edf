#pragma once
// One physical network port of the host as the network manager keeps it: the texts and the one
// number a discovery fills in, copied into the manager's lists, its inventory JSON and its events.
// A plain value without behaviour beyond its accessors, which neither check nor change what they
// pass.
#include <string>
#include <utility>

class PhyAdapterInventory {
 public:
  struct PhysicalAdapterStruct {
    std::string NICModel;
    std::string SerialNumber;
    std::string PartNumber;
    std::string FirmVersion;
    std::string DeviceName;
    std::string MACAddress;
    int Speed = 0;  // Mbps; every producer sets it
    std::string PCIDescription;
    std::string PhyLocation;
    std::string State;   // display text of a resource state ("Running")
    std::string Health;  // display text of a resource health ("OK")
    std::string LinkStatus;
    std::string IntfName;  // the key that matches the ports of two builds
    std::string Manufacturer;
  };

  PhyAdapterInventory() = default;

  void setNICModel(std::string value) { fields.NICModel = std::move(value); }
  std::string getNICModel() const { return fields.NICModel; }
  void setSerialNumber(std::string value) { fields.SerialNumber = std::move(value); }
  std::string getSerialNumber() const { return fields.SerialNumber; }
  void setPartNumber(std::string value) { fields.PartNumber = std::move(value); }
  std::string getPartNumber() const { return fields.PartNumber; }
  void setFirmVersion(std::string value) { fields.FirmVersion = std::move(value); }
  std::string getFirmVersion() const { return fields.FirmVersion; }
  void setDeviceName(std::string value) { fields.DeviceName = std::move(value); }
  std::string getDeviceName() const { return fields.DeviceName; }
  void setMACAddress(std::string value) { fields.MACAddress = std::move(value); }
  std::string getMACAddress() const { return fields.MACAddress; }
  void setSpeed(int value) { fields.Speed = value; }
  int getSpeed() const { return fields.Speed; }
  void setPCIDescription(std::string value) { fields.PCIDescription = std::move(value); }
  std::string getPCIDescription() const { return fields.PCIDescription; }
  void setPhyLocation(std::string value) { fields.PhyLocation = std::move(value); }
  std::string getPhyLocation() const { return fields.PhyLocation; }
  void setState(std::string value) { fields.State = std::move(value); }
  std::string getState() const { return fields.State; }
  void setHealth(std::string value) { fields.Health = std::move(value); }
  std::string getHealth() const { return fields.Health; }
  void setLinkStatus(std::string value) { fields.LinkStatus = std::move(value); }
  std::string getLinkStatus() const { return fields.LinkStatus; }
  void setIntfName(std::string value) { fields.IntfName = std::move(value); }
  std::string getIntfName() const { return fields.IntfName; }
  void setManufacturer(std::string value) { fields.Manufacturer = std::move(value); }
  std::string getManufacturer() const { return fields.Manufacturer; }

 private:
  PhysicalAdapterStruct fields;
};
