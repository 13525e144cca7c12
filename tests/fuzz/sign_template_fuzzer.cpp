// libFuzzer entry: templates signed with an HMAC key. Built with
// -DVELDORAN_FUZZ=ON under clang; inputs it keeps go to sign_template_corpus.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/sign_template_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A per-user root of its own: nothing of the user's is read or written.
    static char home[] = "/tmp/veldoran-fuzz-XXXXXX";
    if (!mkdtemp(home)) std::abort();
    setenv("MORVIK_HOME", home, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string wrong = fuzzsupport::insanity(fuzzsupport::signTemplate(data, size));
    if (!wrong.empty()) {
        std::fprintf(stderr, "insane outcome: %s\n", wrong.c_str());
        std::abort();
    }
    return 0;
}
