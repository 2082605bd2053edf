#pragma once
// Owners for results that C functions allocate with malloc and the caller frees: a string or a
// record array is released on every return path instead of by hand.
#include <cstdlib>
#include <memory>

struct kivFreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// kivCPtr<char> text(get_sysfs_str(path)); kivCPtr<Record> records(...);
template <typename T>
using kivCPtr = std::unique_ptr<T, kivFreeDeleter>;

// An array of n malloc'ed elements that are themselves malloc'ed (scandir's list): every element
// and the array are freed.
template <typename T>
class kivCArray {
 public:
  kivCArray() = default;
  kivCArray(T** items, int count) : items_(items), count_(items != nullptr && count > 0 ? count : 0) {}
  ~kivCArray() { reset(); }
  kivCArray(kivCArray&& other) noexcept : items_(other.items_), count_(other.count_) {
    other.items_ = nullptr;
    other.count_ = 0;
  }
  kivCArray& operator=(kivCArray&& other) noexcept {
    if (this != &other) {
      reset();
      items_ = other.items_;
      count_ = other.count_;
      other.items_ = nullptr;
      other.count_ = 0;
    }
    return *this;
  }
  kivCArray(const kivCArray&) = delete;
  kivCArray& operator=(const kivCArray&) = delete;

  int size() const { return count_; }
  T* operator[](int i) const { return items_[i]; }
  void reset() {
    if (items_ != nullptr) {
      for (int i = 0; i < count_; ++i) std::free(items_[i]);
      std::free(items_);
    }
    items_ = nullptr;
    count_ = 0;
  }

 private:
  T** items_ = nullptr;
  int count_ = 0;
};
