// Loading vendor libraries: deep binding, loading a checked descriptor, and the refusal of entry
// points that lead back into libkiv.
#include "kivDl.h"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "kivFd.h"
#include "kivLogFormat.h"

namespace {

// Its address lies in the object this unit is linked into: libkiv.
const char kSelfAnchor = 0;

constexpr const char* kFdDirectory = "/proc/self/fd/";
// Descriptors duplicated at most while looking for a free /proc/self/fd name.
constexpr size_t kMaxSpareDescriptors = 256;

// Serialises the choice of a /proc/self/fd name with the load under it.
std::mutex& nameLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::mutex& refusalLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

// Library and entry point of each refusal logged, while it stands.
std::set<std::string>& refusedEntries() {
  static auto* entries = new std::set<std::string>();
  return *entries;
}

// Descriptor numbers whose /proc/self/fd name the dynamic linker also keeps for an object it
// found loaded already (it matched the file, not the name, and added the name to that object).
std::set<int>& aliasNumbers() {
  static auto* numbers = new std::set<int>();
  return *numbers;
}

int collectName(struct dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
    static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
  return 0;
}

std::string fdName(int number) { return kFdDirectory + std::to_string(number); }

}  // namespace

bool kivDl::openVendor(const std::string& name, const char* tag, int scope) {
  if (!open(name, vendorFlags(scope))) return false;
  vendor_ = true;
  tag_ = tag;
  label_ = name;
  return true;
}

bool kivDl::openVendorFile(int fd, const std::string& label, const char* tag, int scope) {
  reset();
  vendor_ = false;
  std::lock_guard<std::mutex> guard(nameLock());
  // The dynamic linker returns an object already loaded under the name asked for without opening
  // anything, and a descriptor number is used again once closed: the name must be one that no
  // loaded object carries.
  std::set<std::string> loadedNames;
  dl_iterate_phdr(collectName, &loadedNames);
  auto taken = [&](int number) {
    return aliasNumbers().count(number) != 0 || loadedNames.count(fdName(number)) != 0;
  };
  std::vector<kivFd> spares;
  int number = fd;
  while (taken(number)) {
    if (spares.size() == kMaxSpareDescriptors) {
      error_ = "no descriptor name free to load the library under";
      return false;
    }
    int spare = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (spare < 0) {
      error_ = std::string("cannot duplicate the descriptor: ") + std::strerror(errno);
      return false;
    }
    spares.emplace_back(spare);
    number = spare;
  }
  const std::string name = fdName(number);
  if (!open(name, vendorFlags(scope))) return false;
  // Found by its file among the loaded objects, the object keeps its first name and gains this one.
  struct link_map* map = nullptr;
  if (::dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      name != map->l_name)
    aliasNumbers().insert(number);
  vendor_ = true;
  tag_ = tag;
  label_ = label;
  return true;
}

bool kivDl::withinSelf(const void* address) {
  if (address == nullptr) return false;
  Dl_info self, target;
  if (::dladdr(&kSelfAnchor, &self) == 0 || ::dladdr(address, &target) == 0) return false;
  return self.dli_fbase == target.dli_fbase;
}

bool kivDl::acceptEntry(const char* tag, const std::string& library, const std::string& entry,
                        const void* address) {
  const bool inside = withinSelf(address);
  const std::string key = library + '\n' + entry;
  std::lock_guard<std::mutex> guard(refusalLock());
  if (!inside) {
    refusedEntries().erase(key);
    return true;
  }
  if (refusedEntries().insert(key).second) {
    Dl_info self;
    const char* selfName =
        ::dladdr(&kSelfAnchor, &self) != 0 && self.dli_fname != nullptr ? self.dli_fname : "libkiv";
    KIV_LOG_WARNING(tag,
                    "Not using entry point %s of library \"%s\": it leads into %s, not into the "
                    "library.",
                    entry.c_str(), library.c_str(), selfName);
  }
  return false;
}

void kivDl::forgetRefusedEntries() {
  std::lock_guard<std::mutex> guard(refusalLock());
  refusedEntries().clear();
}
