#pragma once
// Owner of one dlopen handle: symbols are resolved through it, the library is closed once (by
// reset or the destructor), and a moved-from owner closes nothing. A vendor library that must stay
// loaded for the life of the process (it may have started threads) is kept by release().
#include <dlfcn.h>

#include <string>

class kivDl {
 public:
  kivDl() = default;
  ~kivDl() { reset(); }
  kivDl(kivDl&& other) noexcept : handle_(other.release()) {}
  kivDl& operator=(kivDl&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  kivDl(const kivDl&) = delete;
  kivDl& operator=(const kivDl&) = delete;

  // Loads name (a bare name goes through the library search path). False with error() set when
  // the library cannot be loaded; a handle held before is closed first.
  bool open(const std::string& name, int flags = RTLD_LAZY) {
    reset();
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

  // The symbol's address, or null with error() set (also for a symbol whose value is null).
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
    return address;
  }

  // The symbol as a function pointer of type F.
  template <typename F>
  F function(const char* name) {
    return reinterpret_cast<F>(symbol(name));
  }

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
};
