// Reading a ";"-separated list from the front. The list is scanned with an
// index, never cut, so that reading all of it costs as much as its length.
#pragma once
#include <string>
#include <string_view>

namespace veldoran {

// Each entry is the text before the next ";"; text after the last ";" is not
// an entry, and an empty entry (";;", or a list that begins with ";") ends
// the list.
class EntryList {
public:
    explicit EntryList(std::string text) : text_(std::move(text)) {}

    // The next entry; false, and nothing read, at the end of the list.
    bool next(std::string& entry) {
        size_t semi = text_.find(';', pos_);
        if (semi == std::string::npos || semi == pos_) return false;
        entry.assign(text_, pos_, semi - pos_);
        pos_ = semi + 1;
        return true;
    }
    // What follows the entries read so far.
    std::string_view rest() const { return std::string_view(text_).substr(pos_); }

private:
    std::string text_;
    size_t pos_ = 0;
};

}  // namespace veldoran
