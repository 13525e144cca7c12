// Owners for what a COM client holds: one interface reference, one BSTR.
// Each frees what it holds when it goes, on every path out of a call.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/com/bstr.h"

namespace morvik {
namespace com {

// One reference to an interface, released with its holder.
template <class I>
struct Ptr {
    I* p = nullptr;
    Ptr() = default;
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    ~Ptr() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    // For a call that hands out a new reference; an old one is released.
    I** out() {
        reset();
        return &p;
    }
    I* get() const { return p; }
    I* operator->() const { return p; }
};

// A BSTR copy of a text, freed with its holder (null when out of memory).
struct Bstr {
    BSTR b = nullptr;
    Bstr() = default;
    explicit Bstr(std::u16string_view s) : b(SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()))) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(b); }
};

}  // namespace com
}  // namespace morvik
