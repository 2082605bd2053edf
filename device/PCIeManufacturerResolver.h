#pragma once
// Who made the PCI card at a PCI address: the SMBIOS system manufacturer for a card on the system
// board, the PCI vendor name of its subsystem vendor ID for an add-in card. No state: make one where
// it is needed.
#include <string>

class PCIeManufacturerResolver {
 public:
  // `manufacturer` receives the name, or is left or made empty when none is found; `subVendorId`
  // holds the ID that was used (four lower-case hex digits as the vendor map keys them).
  void fetchManufacturer(std::string pciAddress, std::string& subVendorId,
                         std::string& manufacturer);
  void fetchManufacturerFromSmbios(std::string& manufacturer);
  // Reads the ID from the saved ESXi PCI list and looks it up.
  void fetchManufacturerFromOS(std::string pciAddress, std::string& subVendorId,
                               std::string& manufacturer);
  // The "SubVendor ID" of the address's block in the saved list ("0x1000"); unchanged when the
  // list has none. The address is only compared, never run: one not of the exact PCI address form
  // finds nothing.
  void getSubvendorID(std::string pciAddress, std::string& subVendorId);
};
