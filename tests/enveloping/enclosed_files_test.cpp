// Files enclosed in enveloping objects: the text written straight into the
// result is the library's own base64 of the file at every line and block
// boundary, the digest is the file's, xmlsec1 accepts the result, and the
// memory a large file takes is its text, not copies of it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <xercesc/dom/DOM.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/enc/XSECCryptoKeyHMAC.hpp>
#include <xsec/enc/XSECCryptoProvider.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include "signer/engine/enclosed_files.h"
#include "signer/engine/utilities.h"
#include "signer/engine/xml_io.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

namespace {

// The HMAC secret for every signature here; xmlsecAccepts hands the same text to xmlsec1 through a
// key file, so the two must match.
const char kPassword[] = "enclosed secret";
// Tells xmlsec1 that dsig Object elements carry an ID attribute named Id, so that references such
// as "#one" and "#data1" resolve to the objects.
const std::string kObjectIds = "--id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object";

// Gives deterministic bytes for a length and seed. (i*131+seed) alone repeats every 256 bytes; the
// xor with i>>9 changes that pattern every 512 bytes, so blocks of a large file differ.
std::string patterned(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
    return bytes;
}

// The value expected in DigestValue: EVP_Digest sets `length` to the SHA-256 size, 32, and those
// bytes are base64-encoded with the library's encoder.
std::string sha256Base64(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return veldoran::base64FromBytes(std::string(reinterpret_cast<char*>(digest), length));
}

// The text between an element's start tag ending in `startEnd` and `end`.
std::string between(const std::string& xml, const std::string& startEnd, const std::string& end, size_t from = 0) {
    // Returns "(missing)" or "(unended)" instead of failing, so a wrong result shows up in the
    // EXPECT_EQ message.
    size_t a = xml.find(startEnd, from);
    if (a == std::string::npos) return "(missing)";
    a += startEnd.size();
    size_t b = xml.find(end, a);
    return b == std::string::npos ? "(unended)" : xml.substr(a, b - a);
}

// Writes the result and the key to files and runs xmlsec1 with that HMAC key; exit status 0 means
// verified. It overwrites signed.xml, which the next test then reads again.
bool xmlsecAccepts(testsupport::TempDir& dir, const std::string& xml, std::string& out) {
    testsupport::writeFile(dir.file("signed.xml"), xml);
    testsupport::writeFile(dir.file("key.bin"), kPassword);
    return testsupport::runCommand("xmlsec1 --verify --hmackey '" + dir.file("key.bin") + "' " + kObjectIds + " '" +
                                       dir.file("signed.xml") + "'",
                                   &out) == 0;
}

// Lengths sit around 57 bytes, one full base64 line, and around the engine's block size, where the
// text is produced in separate pieces.
TEST(EnclosedFiles, TextAndDigestAreTheFilesAtEveryLineAndBlockBoundary) {
    testsupport::TempDir dir;
    const size_t block = veldoran::kEnclosedBlockBytes;
    for (size_t length : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(56), size_t(57), size_t(58), block - 1,
                          block, block + 1, 2 * block + 58}) {
        SCOPED_TRACE(length);
        // Seeding with the length gives each length different content.
        const std::string bytes = patterned(length, static_cast<unsigned>(length));
        testsupport::writeFile(dir.file("in.bin"), bytes);
        testsupport::SignCall call;
        call.files = dir.file("in.bin");
        call.outputType = OT_ENVELOPING | OT_SHA256;
        call.password = kPassword;
        testsupport::SignCall::Outcome o = call.run();
        // An error value of 1 is what the sign call reports on success.
        ASSERT_EQ(o.error, 1) << o.message;
        // Equal sizes show that the result holds no NUL byte before its end.
        EXPECT_EQ(o.xml.size(), std::strlen(o.xml.c_str()));  // one text, nothing after it
        EXPECT_EQ(between(o.xml, "MimeType=\"application/octet-stream\">", "</ds:Object>"),
                  veldoran::base64FromBytes(bytes));
        EXPECT_EQ(between(o.xml, "<ds:DigestValue>", "</ds:DigestValue>"), sha256Base64(bytes));
        EXPECT_EQ(o.xml.find("enclosed-"), std::string::npos);
        std::string out;
        EXPECT_TRUE(xmlsecAccepts(dir, o.xml, out)) << out;
    }
}

// Several objects, in order, each with its own file; an extra reference of
// the caller's into the document digests the objects as they are written.
TEST(EnclosedFiles, SeveralObjectsAndReferencesIntoTheDocumentVerify) {
    testsupport::TempDir dir;
    // The first file is three whole 57-byte lines plus one byte; the second spans many lines and
    // is written as image/png.
    const std::string first = patterned(3 * 57 + 1, 1), second = patterned(70000, 2);
    testsupport::writeFile(dir.file("a.bin"), first);
    testsupport::writeFile(dir.file("b.png"), second);
    struct Case {
        const char* label;
        std::string references, sigId;
        int32_t options;
    } cases[] = {
        {"two objects", "", "", 0},
        {"no prefix, signature Id", "", "S1", OT_NO_DS_PREFIX},
        {"reference to an object", "#one", "", 0},
        {"reference to an object, no prefix", "#two", "", OT_NO_DS_PREFIX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::SignCall call;
        call.files = dir.file("a.bin") + ";" + dir.file("b.png");
        // Ids are given to the objects in the order of `files`, so "one" is a.bin and "two" is
        // b.png.
        call.uriIds = "one;two;";
        call.references = c.references;
        call.sigId = c.sigId;
        call.outputType = OT_ENVELOPING | c.options;
        call.password = kPassword;
        testsupport::SignCall::Outcome o = call.run();
        ASSERT_EQ(o.error, 1) << o.message;
        const std::string objectEnd = c.options & OT_NO_DS_PREFIX ? "</Object>" : "</ds:Object>";
        // Searching from the second object's Id keeps between from matching text in the first
        // object.
        size_t second_at = o.xml.find("Id=\"two\"");
        EXPECT_EQ(between(o.xml, "MimeType=\"application/octet-stream\">", objectEnd), veldoran::base64FromBytes(first));
        EXPECT_EQ(between(o.xml, "MimeType=\"image/png\">", objectEnd, second_at), veldoran::base64FromBytes(second));
        std::string out;
        EXPECT_TRUE(xmlsecAccepts(dir, o.xml, out)) << out;
        // verifyDocument reads the signed.xml that xmlsecAccepts wrote just above, so this call
        // must come after it.
        testsupport::VerifyCall::Outcome v = testsupport::verifyDocument(dir.file("signed.xml"), 0, kPassword);
        EXPECT_EQ(v.error, 1) << v.message;
        // The third character of the first status must be "1".
        EXPECT_EQ(v.status(0).substr(2, 1), "1") << v.status(0);
    }
}

// Signs one enclosed file, lets `change` alter it after its digest was
// taken, then writes the result; returns the result's text or "refused".
std::string signThenWrite(const std::string& path, const std::function<void()>& change) {
    using namespace xercesc;
    DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(u"Core");
    // The document is released through a custom deleter, since DOM nodes are freed with release,
    // not delete.
    std::unique_ptr<DOMDocument, void (*)(DOMDocument*)> document(impl->createDocument(nullptr, u"ROOT", nullptr),
                                                                   [](DOMDocument* d) { d->release(); });
    XSECProvider provider;
    DSIGSignature* signature = provider.newSignature();
    // The deleter captures `provider` by reference; declared after it, `owned` is destroyed first,
    // while the provider still exists.
    std::unique_ptr<DSIGSignature, std::function<void(DSIGSignature*)>> owned(
        signature, [&](DSIGSignature* s) { provider.releaseSignature(s); });
    signature->setIdByAttributeName(true);
    signature->registerIdAttributeName(u"Id");
    DOMElement* element = signature->createBlankSignature(document.get(), DSIGConstants::s_unicodeStrURIC14N_NOC,
                                                          DSIGConstants::s_unicodeStrURIHMAC_SHA1);
    veldoran::EnclosedFiles files;
    DOMElement* object = document->createElementNS(DSIGConstants::s_unicodeStrURIDSIG, u"ds:Object");
    object->setAttributeNS(nullptr, u"Id", u"data1");
    // The object's text node is built from what files.add returns for the path.
    object->appendChild(document->createTextNode(files.add(path).c_str()));
    element->appendChild(object);
    DSIGReference* reference = signature->createReference(u"#data1", DSIGConstants::s_unicodeStrURISHA1, nullptr);
    // The base64 transform makes the reference digest the decoded object text, that is, the file's
    // bytes.
    reference->appendBase64Transform();
    // The digest is handed over before sign(), which needs it to build SignedInfo.
    files.digestLastFrom(*reference);
    // Makes the signature element the document's root and releases the old ROOT element.
    document->replaceChild(element, document->getDocumentElement())->release();
    std::unique_ptr<XSECCryptoKeyHMAC> key(XSECPlatformUtils::g_cryptoProvider->keyHMAC());
    std::string secret = kPassword;
    key->setKey(reinterpret_cast<unsigned char*>(&secret[0]), static_cast<unsigned int>(secret.size()));
    // The signature takes ownership of the key, so the unique_ptr gives it up here.
    signature->setSigningKey(key.release());
    signature->sign();
    // Runs after sign(), so the digest already covers the original bytes; only the writing below
    // still reads the file.
    change();
    ResultRecord result{};
    try {
        // Each serialized chunk goes to writeResult, which builds `result`; a FileException while
        // writing is reported as "refused".
        veldoran::serializeDocument(document.get(), nullptr,
                                    [&](const char* bytes, size_t n) { files.writeResult(bytes, n, result); });
    } catch (const veldoran::FileException&) {
        return "refused";
    }
    std::string text(result.xml, static_cast<size_t>(result.xmlLen));
    // The result's text is freed with delete[] once it has been copied.
    delete[] result.xml;
    return text;
}

TEST(EnclosedFiles, AFileChangedAfterItsDigestIsNeverWrittenAsSigned) {
    testsupport::TempDir dir;
    const std::string bytes = patterned(3000, 5), path = dir.file("in.bin");
    struct Case {
        const char* label;
        std::string changedTo;  // empty: left as it is
    } cases[] = {
        {"unchanged", ""},
        {"one byte other, same length", bytes.substr(0, 1500) + "#" + bytes.substr(1501)},
        {"shorter", bytes.substr(0, 2000)},
        {"longer", bytes + "tail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Restores the original bytes, since the previous case may have changed the file.
        testsupport::writeFile(path, bytes);
        std::string xml = signThenWrite(path, [&] {
            if (!c.changedTo.empty()) testsupport::writeFile(path, c.changedTo);
        });
        if (c.changedTo.empty()) {
            // An unchanged file appears as its base64 directly before the closing Object tag.
            EXPECT_NE(xml.find(">" + veldoran::base64FromBytes(bytes) + "</ds:Object>"), std::string::npos) << xml;
            testsupport::writeFile(dir.file("signed.xml"), xml);
            std::string out;
            EXPECT_TRUE(xmlsecAccepts(dir, xml, out)) << out;
        } else {
            // Any change, whether of the same length, shorter or longer, must stop the result from
            // being written.
            EXPECT_EQ(xml, "refused");
        }
    }
}

// Many files in one signature: each is opened while it is read, not all at once.
TEST(EnclosedFiles, MoreFilesThanTheProcessMayHoldOpenSign) {
    testsupport::TempDir dir;
    std::string files;
    // 200 files, twice the open-file limit set in the child below.
    for (int i = 0; i < 200; ++i) {
        testsupport::writeFile(dir.file("f" + std::to_string(i) + ".bin"), "file " + std::to_string(i));
        files += dir.file("f" + std::to_string(i) + ".bin") + ";";
    }
    // Forking keeps the lowered limit out of the test process.
    pid_t child = fork();
    if (child == 0) {
        struct rlimit few {};
        getrlimit(RLIMIT_NOFILE, &few);
        // With a soft limit of 100, signing fails if the 200 files are all held open at once.
        few.rlim_cur = 100;
        setrlimit(RLIMIT_NOFILE, &few);
        testsupport::SignCall call;
        call.files = files;
        call.outputType = OT_ENVELOPING;
        call.password = kPassword;
        testsupport::SignCall::Outcome o = call.run();
        // The last file's text must be present, so every file was read.
        const bool all = o.error == 1 && o.xml.find(veldoran::base64FromBytes("file 199")) != std::string::npos;
        // _exit leaves the child without running the parent's test teardown.
        _exit(all ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(VELDORAN_SLOW_BUILD)
// Peak resident memory of signing a file in a child process, beyond what
// the child started with.
long signingPeakGrowthKb(const std::string& file) {
    // A fresh child measures the peak memory of this one signing only.
    pid_t child = fork();
    if (child == 0) {
        struct rusage before {};
        getrusage(RUSAGE_SELF, &before);
        std::string files = file, password = kPassword, empty;
        PropRecord p;
        std::memset(&p, 0, sizeof p);
        p.cFileNames = &files[0];
        p.hmacPassword = &password[0];
        p.xmlNodePaths = p.references = p.cURIId = p.cSigId = &empty[0];
        p.outputType = OT_ENVELOPING;
        ResultRecord r = sign(p);  // the text is not copied: it would count too
        struct rusage after {};
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is the peak resident size in kilobytes on Linux; the difference is what
        // signing added.
        const long grown = after.ru_maxrss - before.ru_maxrss;
        // The exit status carries the growth in whole MB, capped at 250; 255 means the signing
        // failed or produced too short a text. 48,000,000 bytes give 64,000,000 base64 characters,
        // hence the length test.
        _exit(r.error == 1 && r.xmlLen > 64 * 1000 * 1000 ? static_cast<int>(std::min(grown / 1024, 250L)) : 255);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Turns the MB count back into KB; -1 means the child failed or did not exit normally.
    return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) * 1024L : -1;
}

TEST(EnclosedFiles, SigningALargeFileTakesLittleMoreThanItsTextInMemory) {
    testsupport::TempDir dir;
    // 48 MB of input gives 64 MB of base64 text.
    const size_t length = 48 * 1000 * 1000;
    testsupport::writeFile(dir.file("large.bin"), patterned(length, 7));
    const long grownKb = signingPeakGrowthKb(dir.file("large.bin"));
    // A negative value means the child reported failure, so there is nothing to compare.
    ASSERT_GE(grownKb, 0);
    // The result's text is 64 MB. A text held in the DOM (two bytes a
    // character) and copied while written takes over 250 MB.
    EXPECT_LT(grownKb, 100 * 1024) << grownKb << " KB";
}
#endif

}  // namespace
