// The record every fuzz input is called with: its bytes as "XML:" text,
// which ends at the first NUL as the record's C text does, and an HMAC
// password for the roads that take one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Veldoran11.h"

namespace fuzzsupport {

// The lowest code of the table; no operation records one below it.
constexpr int kLowestCode = -62;

class InputRecord {
public:
    InputRecord(const uint8_t* data, size_t size)
        : files_("XML:" + std::string(reinterpret_cast<const char*>(data), size)) {
        files_.resize(std::strlen(files_.c_str()));
        std::memset(&record, 0, sizeof record);
        record.cFileNames = &files_[0];
    }
    InputRecord(const InputRecord&) = delete;
    InputRecord& operator=(const InputRecord&) = delete;

    void useHmacPassword() { record.hmacPassword = &password_[0]; }

    PropRecord record;

private:
    std::string files_;
    std::string password_ = "secret";
};

}  // namespace fuzzsupport
