// Every input the template sign fuzzer kept, signed again: no crash, a code
// of the table, a document only with success and a text with every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fuzz/sign_template_input.h"
#include "tests/fuzz/corpus_files.h"
#include "tests/support/test_home.h"

namespace {

const std::string kCorpus = fuzzsupport::corpusFolder("sign_template_corpus");

std::vector<std::string> corpusFiles() { return fuzzsupport::corpusFiles(kCorpus); }

}  // namespace

TEST(SignTemplateCorpus, EveryKeptInputEndsWithACodeAndAText) {
    const std::vector<std::string> names = corpusFiles();
    ASSERT_GE(names.size(), 10u) << kCorpus;
    int signedCount = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string bytes = testsupport::readFile(kCorpus + "/" + name);
        fuzzsupport::SignOutcome o =
            fuzzsupport::signTemplate(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(fuzzsupport::insanity(o), "") << o.error << " " << o.message;
        signedCount += o.error == 1;
    }
    // The seeds include templates that sign.
    EXPECT_GT(signedCount, 0);
}
