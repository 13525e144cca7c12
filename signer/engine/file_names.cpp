/*
 * Converts file names between the records' encoding and UTF-8, always passing through UTF-16,
 * unless OT_UTF8_FILE_NAMES marks them as UTF-8 already.
 */
#include "signer/engine/file_names.h"

#include "Veldoran11.h"
#include "platform/base/codepage.h"
#include "signer/engine/records.h"

namespace veldoran {

std::string fileSystemName(std::string_view recordText, int32_t outputType) {
    if (hasOption(outputType, OT_UTF8_FILE_NAMES)) return std::string(recordText);
    return morvik::base::utf16ToUtf8(morvik::base::ansiToUtf16(recordText));
}

std::string messageName(std::string_view fileSystemName) {
    // Back to the ANSI code page through UTF-16, the reverse of the default path above.
    return morvik::base::utf16ToAnsi(morvik::base::utf8ToUtf16(fileSystemName));
}

}  // namespace veldoran
