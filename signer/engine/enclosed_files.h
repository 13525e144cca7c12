// Binary files of an enveloping signature, kept out of the DOM: the object
// holds a placeholder text while the library signs, the reference's digest
// reads the file's bytes as they are, and the base64 text is written once,
// straight into the result, in place of the placeholder. Time is linear in
// the files' size and memory is the result's text and two blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signer/engine/records.h"

class DSIGReference;

namespace veldoran {

// Whole lines, about 1 MB: each block's text ends at a line end.
constexpr size_t kEnclosedBlockBytes = 57 * 18396;

class EnclosedFiles {
public:
    EnclosedFiles();
    ~EnclosedFiles();
    EnclosedFiles(const EnclosedFiles&) = delete;
    EnclosedFiles& operator=(const EnclosedFiles&) = delete;

    // Opens the file (FileException when it cannot be read or is too large)
    // and returns the text the object holds in its place.
    std::u16string add(const std::string& path);
    // The reference to the last file added digests that file's bytes.
    void digestLastFrom(DSIGReference& reference);
    bool empty() const { return files_.empty(); }

    // The serialised document with every placeholder replaced by its file's
    // text, as the result's text. Throws FileException when a file changed
    // since it was digested.
    void writeResult(const char* document, size_t length, ResultRecord& result);

    struct File;

private:
    std::string prefix_;  // random: no input can hold it by chance
    std::vector<std::unique_ptr<File>> files_;
};

}  // namespace veldoran
