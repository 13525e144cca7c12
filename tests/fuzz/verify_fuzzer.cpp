// libFuzzer entry: documents verified with an HMAC password, XPath, XPath
// Filter 2.0 and XSLT transforms among the seeds. Built with
// -DVELDORAN_FUZZ=ON under clang; inputs it keeps go to verify_corpus.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/verify_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A per-user root of its own: nothing of the user's is read or written.
    static char home[] = "/tmp/veldoran-fuzz-XXXXXX";
    if (!mkdtemp(home)) std::abort();
    setenv("MORVIK_HOME", home, 1);
    setenv("MORVIK_UI", "scripted", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string wrong = fuzzsupport::insanity(fuzzsupport::verifyDocument(data, size));
    if (!wrong.empty()) {
        std::fprintf(stderr, "insane outcome: %s\n", wrong.c_str());
        std::abort();
    }
    return 0;
}
