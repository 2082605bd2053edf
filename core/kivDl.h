#pragma once
// Owner of one dlopen handle: symbols are resolved through it, the library is closed once (by
// reset or the destructor), and a moved-from owner closes nothing. A vendor library that must stay
// loaded for the life of the process (it may have started threads) is kept by release().
//
// Vendor libraries (the HBA API libraries, the storage library, the physical-location libraries)
// are loaded with openVendor or openVendorFile: a vendor's own functions often carry names libkiv
// exports too (the HBA API's standard names), and a library built the ordinary way would have its
// references to them bound to libkiv's. They are loaded with RTLD_DEEPBIND, so those references
// bind inside the library, and an entry point a vendor hands over that still leads into libkiv is
// refused (acceptEntry). The sanitizer runtimes abort a process that asks for RTLD_DEEPBIND: under
// them the refusal alone keeps libkiv from calling itself in the vendor's place.
#include <dlfcn.h>

#include <string>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_DL_DEEPBIND 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIV_DL_DEEPBIND 0
#endif
#endif
#ifndef KIV_DL_DEEPBIND
#define KIV_DL_DEEPBIND 1
#endif

class kivDl {
 public:
  // Whether vendor libraries are loaded with RTLD_DEEPBIND in this build.
  static constexpr bool kDeepBind = KIV_DL_DEEPBIND != 0;
  // The dlopen flags of a vendor library: lazy binding, `scope` (RTLD_LOCAL or RTLD_GLOBAL), and
  // its own references bound inside it where the build allows.
  static constexpr int vendorFlags(int scope) {
    return RTLD_LAZY | scope | (kDeepBind ? RTLD_DEEPBIND : 0);
  }

  kivDl() = default;
  ~kivDl() { reset(); }
  kivDl(kivDl&& other) noexcept
      : handle_(other.release()), error_(std::move(other.error_)), vendor_(other.vendor_),
        tag_(other.tag_), label_(std::move(other.label_)) {}
  kivDl& operator=(kivDl&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
      error_ = std::move(other.error_);
      vendor_ = other.vendor_;
      tag_ = other.tag_;
      label_ = std::move(other.label_);
    }
    return *this;
  }
  kivDl(const kivDl&) = delete;
  kivDl& operator=(const kivDl&) = delete;

  // Loads name (a bare name goes through the library search path). False with error() set when
  // the library cannot be loaded; a handle held before is closed first.
  bool open(const std::string& name, int flags = RTLD_LAZY) {
    reset();
    vendor_ = false;
    dlerror();
    handle_ = ::dlopen(name.c_str(), flags);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      error_ = why != nullptr ? why : "unknown dlopen failure";
      return false;
    }
    error_.clear();
    return true;
  }

  // Loads a vendor's library by name or path with vendorFlags(scope). From then on symbol() refuses
  // an address inside libkiv itself, with a line under `tag` (acceptEntry).
  bool openVendor(const std::string& name, const char* tag, int scope = RTLD_LOCAL);

  // The same for the library open on `fd`, which the caller has checked. It is loaded through
  // /proc/self/fd, so the file that runs is the file that was checked, whatever its path names by
  // now; `label` (its path) names it in log lines. The descriptor stays the caller's.
  bool openVendorFile(int fd, const std::string& label, const char* tag, int scope = RTLD_LOCAL);

  // The symbol's address, or null with error() set (also for a symbol whose value is null, and for
  // a vendor library's symbol that leads into libkiv).
  void* symbol(const char* name) {
    if (handle_ == nullptr) {
      error_ = "library not loaded";
      return nullptr;
    }
    dlerror();
    void* address = ::dlsym(handle_, name);
    const char* why = dlerror();
    if (address == nullptr) {
      error_ = why != nullptr ? why : "symbol is null";
      return nullptr;
    }
    if (vendor_ && !acceptEntry(tag_, label_, name, address)) {
      error_ = "the symbol leads into libkiv, not into the library";
      return nullptr;
    }
    return address;
  }

  // The symbol as a function pointer of type F.
  template <typename F>
  F function(const char* name) {
    return reinterpret_cast<F>(symbol(name));
  }

  // Whether an entry point that vendor library `library` handed over may be called: false for an
  // address inside libkiv itself, which would have libkiv call itself in the vendor's place. A
  // refusal is logged under `tag` once while it stands for that library and entry point.
  static bool acceptEntry(const char* tag, const std::string& library, const std::string& entry,
                          const void* address);
  // Whether address lies inside libkiv (the object this code is linked into).
  static bool withinSelf(const void* address);
  // Forgets which refusals were logged, so the next ones are logged again (tests).
  static void forgetRefusedEntries();

  bool loaded() const { return handle_ != nullptr; }
  // The raw handle, still owned by this object (null when not loaded).
  void* handle() const { return handle_; }
  const std::string& error() const { return error_; }

  void* release() {
    void* handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset() {
    if (handle_ != nullptr) {
      void* old = handle_;
      handle_ = nullptr;
      ::dlclose(old);
    }
  }

 private:
  void* handle_ = nullptr;
  std::string error_;
  bool vendor_ = false;
  const char* tag_ = "";
  std::string label_;
};
