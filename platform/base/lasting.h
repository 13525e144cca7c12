// An object that lives in static storage and is never destroyed: usable
// from threads still running while the process's static destructors run,
// and, holding nothing on the heap once emptied, nothing is lost when its
// library is unloaded.
#pragma once
#include <new>
#include <utility>

namespace morvik::base {

template <class T>
class Lasting {
public:
    template <class... Args>
    explicit Lasting(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    Lasting(const Lasting&) = delete;
    Lasting& operator=(const Lasting&) = delete;
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &get(); }
    T& operator*() { return get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace morvik::base
