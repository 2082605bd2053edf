#include "kivCsmi.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivCPtr.h"
#include "kivFd.h"

namespace {

// Base host number of one function: the host number of its first call. Atomic so that racing first
// calls agree on one base instead of racing on a plain integer.
class HostBase {
 public:
  // The controller number for `host`; false when it has none in this numbering.
  bool controllerNumber(int host, uint32_t* number) {
    if (host < 0) return false;
    int base = base_.load(std::memory_order_acquire);
    if (base < 0 && !base_.compare_exchange_strong(base, host, std::memory_order_acq_rel))
      base = base_.load(std::memory_order_acquire);
    if (base < 0) base = host;
    if (host < base) return false;
    *number = static_cast<uint32_t>(host - base);
    return true;
  }

 private:
  std::atomic<int> base_{-1};
};

HostBase configBase, addressBase, connectorBase, locationBase;

constexpr uint32_t kTimeoutSeconds = 60;

// Opens the node, sends the buffer that `fill` completes after the header, closes the node.
template <typename Fill>
void* request(HostBase& base, int host, const char* node, unsigned long code, size_t size,
              uint32_t length, Fill fill) {
  uint32_t controller = 0;
  if (!base.controllerNumber(host, &controller) || node == nullptr) return nullptr;
  kivFd fd(::open(node, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  kivCPtr<unsigned char> buffer(static_cast<unsigned char*>(std::calloc(size, 1)));
  if (!buffer) return nullptr;
  kivCsmiIoctlHeader header{};
  header.controllerNumber = controller;
  header.length = length;
  header.returnCode = 0;
  header.timeout = kTimeoutSeconds;
  header.direction = 0;
  std::memcpy(buffer.get(), &header, sizeof header);
  fill(buffer.get());
  if (::ioctl(fd.get(), code, buffer.get()) < 0) return nullptr;
  return buffer.release();
}

}  // namespace

extern "C" {

void* SasGetHbaConfig(int host, const char* node) {
  return request(configBase, host, node, KIV_CSMI_GET_CNTLR_CONFIG, KIV_CSMI_BUFFER_SIZE,
                 KIV_CSMI_CNTLR_CONFIG_LENGTH, [](unsigned char*) {});
}

void* SasGetScsiAddress(int host, const char* node, const char* sasAddress) {
  return request(addressBase, host, node, KIV_CSMI_GET_SCSI_ADDRESS, KIV_CSMI_BUFFER_SIZE,
                 KIV_CSMI_SCSI_ADDRESS_LENGTH, [sasAddress](unsigned char* b) {
                   // Digits that do not parse leave their bytes 0.
                   if (sasAddress == nullptr) return;
                   unsigned char* a = b + sizeof(kivCsmiIoctlHeader);
                   std::sscanf(sasAddress, "%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &a[0], &a[1],
                               &a[2], &a[3], &a[4], &a[5], &a[6], &a[7]);
                 });
}

void* SasGetHbaConnector(int host, const char* node) {
  return request(connectorBase, host, node, KIV_CSMI_GET_CONNECTOR_INFO, KIV_CSMI_BUFFER_SIZE,
                 KIV_CSMI_CONNECTOR_INFO_LENGTH, [](unsigned char*) {});
}

void* SasGetLocation(int host, const char* node, int hostIndex, int pathId, int targetId, int lun) {
  return request(locationBase, host, node, KIV_CSMI_GET_LOCATION, KIV_CSMI_LOCATION_BUFFER_SIZE,
                 KIV_CSMI_LOCATION_LENGTH, [=](unsigned char* b) {
                   unsigned char* d = b + sizeof(kivCsmiIoctlHeader);
                   d[0] = static_cast<unsigned char>(hostIndex);
                   d[1] = static_cast<unsigned char>(pathId);
                   d[2] = static_cast<unsigned char>(targetId);
                   d[3] = static_cast<unsigned char>(lun);
                   d[4] = 0;  // identify: off
                   d[5] = 0;  // number of location identifiers: the driver's answer
                   d[6] = KIV_CSMI_LOCATION_IDENTIFIER_LENGTH;
                 });
}

}  // extern "C"
