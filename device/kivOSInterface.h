#pragma once
// The operating-system interface: the one place where libkiv asks the host for its PCI device list.
// On ESXi that is "localcli hardware pci list", saved once at daemon start-up as kiv_hwlist.txt in the
// tmp directory under the install directory and read afterwards by the PCIe manufacturer resolution
// and the network manager, without running localcli again.
#include <string>
#include <vector>

class kivOSInterface {
 public:
  // 0 when the list was saved; -1 when the command could not be started (errno tells why), failed,
  // printed nothing, or the list could not be written (each logged).
  virtual int populateHardwarePCIDetails() = 0;

 protected:
  // Never deleted through this interface.
  ~kivOSInterface() = default;
};

class kivVmwareOSInterface final : public kivOSInterface {
 public:
  static kivVmwareOSInterface* getInstance();
  int populateHardwarePCIDetails() override;
  ~kivVmwareOSInterface() = default;

  static kivVmwareOSInterface* objInstance;

 private:
  kivVmwareOSInterface() = default;
};

class kivSystemInterfaceFactory {
 public:
  // The process-wide interface, set while libkiv is loaded; never null.
  static kivOSInterface* getSystemInterface();
};

// Reading the saved PCI list. Its text holds one block per PCI function: a line with the function's
// address at column 0, indented "Key: Value" lines, and an empty line after the block.
namespace kivpcilist {

// The saved list's path: the install directory followed by "/tmp/kiv_hwlist.txt".
std::string savedListPath();

// True for an address of exactly the form "%04x:%02x:%02x.%x" prints (12 characters, lower case).
bool isPciAddress(const std::string& text);

// The third blank-separated field of every line, inside the block(s) of `address`, that holds `key`
// as whole words (as `grep -w` reads a word), in order. Values of the "SubVendor ID" and
// "SubDevice ID" lines are their IDs ("0x1000"). Nothing for an address that is not of the exact
// form. The block header is the address alone on its line (a trailing ':' and white space allowed).
std::vector<std::string> blockFieldValues(const std::string& listText, const std::string& address,
                                          const std::string& key);

// Every line of the block(s) of `address` after its header, in order (as the header sets it
// above); nothing for an address that is not of the exact form. The address is only compared.
std::vector<std::string> blockLines(const std::string& listText, const std::string& address);

// The list is read by the storage, Fibre Channel and network managers' threads. The network
// manager's stop asks for its removal; the job manager removes it once every manager thread has
// ended, so no manager still building loses it.
void requestSavedListRemoval();
// Removes the saved list when its removal was requested (once); true when it removed it.
bool removeSavedListIfRequested();

}  // namespace kivpcilist
