// Every input the decrypt fuzzer kept, decrypted again in both forms: no
// crash, a code of the table, a document only with success and a text with
// every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fuzz/decrypt_input.h"
#include "tests/fuzz/corpus_files.h"
#include "tests/support/test_home.h"

namespace {

const std::string kCorpus = fuzzsupport::corpusFolder("decrypt_corpus");

std::vector<std::string> corpusFiles() { return fuzzsupport::corpusFiles(kCorpus); }

}  // namespace

TEST(DecryptCorpus, EveryKeptInputEndsWithACodeAndAText) {
    fuzzsupport::installDecryptRecipient();
    const std::vector<std::string> names = corpusFiles();
    ASSERT_GE(names.size(), 10u) << kCorpus;
    int decrypted = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string bytes = testsupport::readFile(kCorpus + "/" + name);
        for (bool raw : {false, true}) {
            fuzzsupport::SignOutcome o =
                fuzzsupport::decryptDocument(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), raw);
            EXPECT_EQ(fuzzsupport::insanity(o), "") << (raw ? "raw " : "in place ") << o.error << " " << o.message;
            decrypted += o.error == 1;
        }
    }
    // The seeds include documents that decrypt.
    EXPECT_GT(decrypted, 0);
}
