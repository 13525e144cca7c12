/*
 * Fills ResultRecord fields for the C interface: the first failure of a call wins, texts are cut
 * to their field's size, and result texts are heap arrays with five zero bytes after the text.
 */
#include "signer/engine/records.h"

#include <cstring>
#include <new>

#include "signer/resources/resources.h"

namespace veldoran {

// With size 200 and a 250-character text, 199 characters are copied and field[199] is '\0'; size 0
// writes nothing, not even a terminator.
void copyToField(char* field, size_t size, std::string_view text) {
    if (size == 0) return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

void recordErrorText(ResultRecord& result, int16_t code, std::string_view text) {
    // error 1 means nothing is recorded yet, the value newResultRecord starts from.
    if (result.error != 1) return;
    result.error = code;
    copyToField(result.errorMessage, text);
}

void recordError(ResultRecord& result, int16_t code, int stringId) {
    recordErrorText(result, code, loadString(stringId));
}

void recordOutOfMemory(ResultRecord& result) { recordErrorText(result, kCaughtException, std::bad_alloc().what()); }

void recordCode(ResultRecord& result, ResultCode code) {
    int id = resultCodeStringId(code);
    // A code whose string id is 0 records an empty text instead of loading an entry.
    recordErrorText(result, code, id ? loadString(id) : std::string());
}

void recordCode(ResultRecord& result, ResultCode code, std::string_view detail) {
    recordError(result, code, resultCodeStringId(code), detail);
}

void recordError(ResultRecord& result, int16_t code, int stringId, std::string_view detail) {
    std::string text = loadString(stringId);
    if (!detail.empty()) text.append(": ").append(detail);
    recordErrorText(result, code, text);
}

ResultRecord newResultRecord(bool certificateStatus) {
    ResultRecord r;
    std::memset(&r, 0, sizeof r);
    r.error = 1;
    // Copying five bytes includes the terminator.
    if (certificateStatus) std::memcpy(r.certInfo[0].status, "XXXX", 5);
    return r;
}

std::string loadString(int id) { return resources().loadString(id); }

void discardResultText(ResultRecord& result) {
    delete[] result.xml;
    result.xml = nullptr;
    result.xmlLen = 0;
}

char* allocateResultText(size_t length) {
    // Five bytes more than asked, all zeroed, so the text stays terminated whatever the caller
    // writes into its first length bytes; discardResultText releases it with the matching
    // delete[].
    char* text = new char[length + 5];
    std::memset(text + length, 0, 5);
    return text;
}

char* allocateResultText(const void* bytes, size_t length) {
    char* text = allocateResultText(length);
    // Skipped for length 0, so a null bytes pointer never reaches memcpy in that case.
    if (length) std::memcpy(text, bytes, length);
    return text;
}

}  // namespace veldoran
