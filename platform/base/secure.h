// Clearing buffers that held secrets (passwords, keys).
#pragma once
#include <cstddef>
#include <string>

namespace morvik::base {

void secureZero(void* data, size_t size);
inline void secureClear(std::string& s) {
    secureZero(s.data(), s.size());
    s.clear();
}

}  // namespace morvik::base
