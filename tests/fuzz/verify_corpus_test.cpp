// Every input the verify fuzzer kept, verified again: no crash, a code of
// the table, a text with every failure, and each within seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/fuzz/verify_input.h"
#include "tests/fuzz/corpus_files.h"
#include "tests/support/test_home.h"

namespace {

const std::string kCorpus = fuzzsupport::corpusFolder("verify_corpus");

#ifdef VELDORAN_SLOW_BUILD
constexpr double kSecondsPerInput = 600;
#else
constexpr double kSecondsPerInput = 60;
#endif

std::vector<std::string> corpusFiles() { return fuzzsupport::corpusFiles(kCorpus); }

}  // namespace

TEST(VerifyCorpus, EveryKeptInputEndsWithACodeAndATextInBoundedTime) {
    const std::vector<std::string> names = corpusFiles();
    ASSERT_GE(names.size(), 10u) << kCorpus;
    int verified = 0, refused = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string bytes = testsupport::readFile(kCorpus + "/" + name);
        auto start = std::chrono::steady_clock::now();
        fuzzsupport::VerifyOutcome o =
            fuzzsupport::verifyDocument(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), kSecondsPerInput);
        EXPECT_EQ(fuzzsupport::insanity(o), "") << o.error << " " << o.message;
        verified += o.error == 1;
        refused += o.error == -59;
    }
    // The seeds include signatures with these transforms that verify, and
    // transforms that are refused.
    EXPECT_GT(verified, 0);
    EXPECT_GT(refused, 0);
}
