// libFuzzer entry: documents decrypted in both forms by a recipient whose
// key is in "MY". Built with -DVELDORAN_FUZZ=ON under clang; inputs it keeps
// go to decrypt_corpus.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/decrypt_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A per-user root of its own: nothing of the user's is read or written.
    static char home[] = "/tmp/veldoran-fuzz-XXXXXX";
    if (!mkdtemp(home)) std::abort();
    setenv("MORVIK_HOME", home, 1);
    fuzzsupport::installDecryptRecipient();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (bool raw : {false, true}) {
        const std::string wrong = fuzzsupport::insanity(fuzzsupport::decryptDocument(data, size, raw));
        if (!wrong.empty()) {
            std::fprintf(stderr, "insane outcome (%s form): %s\n", raw ? "raw" : "in-place", wrong.c_str());
            std::abort();
        }
    }
    return 0;
}
