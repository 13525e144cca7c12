// morvik-store: lists the user's certificate stores and imports PKCS #12
// files, certificates and revocation lists into them.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include "platform/base/file_status.h"
#include "platform/base/secure.h"
#include "platform/crypt/names.h"
#include "platform/crypt/store.h"
#include "platform/base/paths.h"

using morvik::crypt::AddDisposition;
using morvik::crypt::AddResult;
using morvik::crypt::Certificate;
using morvik::crypt::Crl;
using morvik::crypt::Store;

namespace {

const char kUsage[] =
    "usage: morvik-store list [STORE]\n"
    "       morvik-store import-pkcs12 FILE [--store STORE] [--create]\n"
    "                    [--password-file F | --password-env VAR | --password-stdin]\n"
    "       morvik-store import-cert [--create] STORE FILE\n"
    "       morvik-store import-crl [--create] STORE FILE\n"
    "STORE is one of the stores the library reads: MY (your certificates with their keys,\n"
    "the default of import-pkcs12), CA (authorities and revocation lists), ROOT (trusted\n"
    "roots), AddressBook (other people's certificates); letter case does not matter.\n"
    "Any other name is refused unless --create is given: the library never reads it.\n"
    "Stores live in $MORVIK_HOME/stores/<STORE>/ (default ~/.local/share/morvik).\n";

// Exit status 2 marks a usage error, apart from the 1 that fail() returns for failures at run
// time; callers return this value directly.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// The stores the library reads; a name outside them is most likely a typo.
bool isLibraryStore(const std::string& name) {
    // The comparison ignores case, so "my" or "Root" are accepted as library stores.
    for (const char* known : {"MY", "CA", "ROOT", "AddressBook"})
        if (strcasecmp(name.c_str(), known) == 0) return true;
    return false;
}

int unknownStore(const std::string& name, const char* remedy) {
    // Prints the name and remedy, then the usage text, and returns 2 so that callers can return it
    // as the exit status.
    std::fprintf(stderr, "morvik-store: \"%s\" is not one of the stores MY, CA, ROOT, AddressBook; %s\n",
                 name.c_str(), remedy);
    return usage();
}

// Takes "--create" out of args; true when it was there.
bool takeCreate(std::vector<std::string>& args) {
    // Only the first "--create" is taken out; a second one stays in args and then reaches the
    // usage error of the command that sees it.
    auto it = std::find(args.begin(), args.end(), "--create");
    if (it == args.end()) return false;
    args.erase(it);
    return true;
}

int fail(const std::string& message) {
    // Returns 1 so that callers can write "return fail(...)"; some callers ignore the value and
    // use the call only for the message.
    std::fprintf(stderr, "morvik-store: %s\n", message.c_str());
    return 1;
}

// Why the last write of `file` failed: what is there instead of a regular
// file, or the system's words.
std::string reason(const std::string& file) {
    // errno is saved before anything else runs, since the call below may change it; the system
    // message is used only when nothing but a regular file is in the way.
    const int why = errno;
    std::string inTheWay = morvik::base::notRegularFile(file);
    return inTheWay.empty() ? std::strerror(why) : inTheWay;
}

std::string certificateFile(const Store& store, const Certificate& c) {
    // Used only to name the file in error messages after adding a certificate fails.
    return store.directory() + "/" + c.thumbprintHex() + ".crt";
}

// A file the library would skip: it reads a store file of at most
// kMaxReadFileBytes, so a larger one is refused here instead of stored.
std::string tooLargeToStore(const std::string& stored) {
    // A size equal to the limit is still accepted.
    if (stored.size() <= morvik::base::kMaxReadFileBytes) return {};
    return "would be stored as " + std::to_string(stored.size()) + " bytes, more than the " +
           std::to_string(morvik::base::kMaxReadFileBytes) + " bytes (64 MiB) the library reads from a store file";
}

// Reads an input file; false with the reason printed.
bool readInput(const std::string& file, std::string& bytes) {
    std::string why;
    // readFile fills `why` when it fails, and that text goes into the message.
    if (morvik::base::readFile(file, bytes, &why)) return true;
    fail("cannot read " + file + ": " + why);
    return false;
}

std::string dateText(bool ok, const std::tm& t) {
    // "-" stands for a date that could not be read. tm_year counts from 1900 and tm_mon from 0,
    // hence the additions.
    if (!ok) return "-";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d UTC", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min);
    return buf;
}

Store openStore(const std::string& name) {
    // On failure the store's error is printed, but the closed Store is still returned; callers
    // test isOpen() and exit with 1.
    Store s = Store::open(name);
    if (!s.isOpen()) std::fprintf(stderr, "morvik-store: %s\n", s.error().c_str());
    return s;
}

bool endsWithIgnoringCase(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    // The size test runs first, so a name shorter than the suffix never leads to a pointer before
    // the start of the string.
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

struct SkippedFile {
    // `name` is relative to the store directory; `why` is the text printed beside it.
    std::string name, why;
};

// The certificate and revocation list files of a store that the library
// passes over, and why: it skips them without a word.
std::vector<SkippedFile> skippedFiles(const Store& s) {
    // Names are gathered first and sorted, so output does not depend on readdir order; dot files
    // are ignored, and an unopenable directory gives an empty list.
    std::vector<std::string> names;
    if (DIR* d = opendir(s.directory().c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (!n.empty() && n[0] != '.' && (endsWithIgnoringCase(n, ".crt") || endsWithIgnoringCase(n, ".crl")))
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<SkippedFile> skipped;
    for (const std::string& n : names) {
        std::string bytes, why;
        const std::string path = s.directory() + "/" + n;
        morvik::base::FileStatus st;
        if (morvik::base::fileStatus(path, st) && S_ISDIR(st.mode)) continue;  // the library looks at files only
        // The extension picks the parser. A file that cannot be read, or whose content does not
        // parse as its extension says, is listed with the reason.
        if (!morvik::base::readFile(path, bytes, &why)) skipped.push_back({n, why});
        else if (endsWithIgnoringCase(n, ".crt") && !Certificate::fromBytes(bytes))
            skipped.push_back({n, "not a certificate"});
        else if (endsWithIgnoringCase(n, ".crl") && !Crl::fromBytes(bytes))
            skipped.push_back({n, "not a revocation list"});
    }
    return skipped;
}

int listStores() {
    // Exit status is always 0; a store that fails to open gets its own line and the listing goes
    // on.
    for (const std::string& name : Store::list()) {
        Store s = Store::open(name);
        if (!s.isOpen()) {
            std::printf("%-12s (cannot be opened: %s)\n", name.c_str(), s.error().c_str());
            continue;
        }
        std::printf("%-12s %zu certificate(s), %zu revocation list(s)", name.c_str(), s.certificates().size(),
                    s.crls().size());
        // skippedFiles reads and parses every certificate and revocation list file again for this
        // count.
        size_t skipped = skippedFiles(s).size();
        if (skipped) std::printf(", %zu file(s) the library cannot read", skipped);
        std::printf("\n");
    }
    return 0;
}

int listStore(const std::string& name) {
    // Listing never creates a store: another name must exist already.
    morvik::base::FileStatus st;
    // Any other name needs an existing directory. For example, "list Foo" with no such directory
    // prints the remedy and exits with 2 before openStore is reached.
    if (!isLibraryStore(name) && !morvik::base::fileStatus(Store::directoryOf(name), st))
        return unknownStore(name, "\"morvik-store list\" shows the stores there are");
    Store s = openStore(name);
    if (!s.isOpen()) return 1;
    std::printf("store %s (%s)\n", s.name().c_str(), s.directory().c_str());
    for (const Certificate& c : s.certificates()) {
        std::tm t;
        bool ok = c.notAfter(t);
        morvik::crypt::PrivateKey key = c.privateKey();
        // Three cases: a usable key, no key (nothing shown), or any other status, shown with the
        // library's error text.
        std::string keyText = key.status == morvik::crypt::KeyStatus::Ok      ? ", private key"
                              : key.status == morvik::crypt::KeyStatus::NoKey ? ""
                                                                             : ", private key refused: " + key.error;
        std::printf("%s  %s\n    issued by %s, valid until %s%s\n", c.thumbprintHex().c_str(),
                    c.simpleDisplayName().c_str(), c.simpleDisplayName(true).c_str(), dateText(ok, t).c_str(),
                    keyText.c_str());
    }
    for (const Crl& crl : s.crls()) {
        std::tm t;
        bool ok = crl.nextUpdate(t);
        // A revocation list is named by the lowercase hex of its SHA-1, the same form importCrl
        // uses for its file name.
        std::printf("CRL %s  of %s, next update %s\n", morvik::crypt::lowerHex(crl.sha1()).c_str(),
                    morvik::crypt::x500NameString(crl.issuerName()).c_str(), dateText(ok, t).c_str());
    }
    for (const SkippedFile& f : skippedFiles(s))
        std::printf("cannot be read by the library: %s (%s)\n", f.name.c_str(), f.why.c_str());
    return 0;
}

// Reads one line without echoing it when standard input is a terminal.
bool readPasswordLine(std::string& password) {
    // The prompt goes to stderr so that stdout carries only results. Echo is turned off only on a
    // terminal; piped input is read as it comes.
    bool tty = isatty(STDIN_FILENO);
    termios old{};
    if (tty) {
        std::fputs("PKCS #12 password: ", stderr);
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    // getline drops the '\n' but not a '\r', which callers remove with stripLineEnd.
    bool ok = static_cast<bool>(std::getline(std::cin, password));
    if (tty) {
        // The old settings come back whether or not a line was read. The newline stands in for the
        // Enter key that was not echoed.
        tcsetattr(STDIN_FILENO, TCSANOW, &old);
        std::fputs("\n", stderr);
    }
    return ok;
}

void stripLineEnd(std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// Writes the key before the certificate, so that the store never holds the
// certificate without the key it came with; a certificate that cannot be
// written takes a key that was not there before away again.
int writeWithKey(Store& store, const Certificate& leaf, EVP_PKEY* key) {
    const std::string keyFile = store.directory() + "/" + leaf.thumbprintHex() + ".key";
    morvik::base::FileStatus st;
    // Checked before writing, so the rollback below deletes only a key file that this call created
    // and never one that was already there.
    const bool keyWasThere = morvik::base::fileStatus(keyFile, st, false);
    // With no key, only the certificate is added.
    if (key && !store.addPrivateKey(leaf, key))
        return fail("cannot write the private key into " + store.directory() + ": " + reason(keyFile) +
                    "; nothing was imported");
    if (store.addCertificate(leaf) != AddResult::Added) {
        // The reason is taken before unlink runs, so errno still belongs to the failed add.
        std::string why = reason(certificateFile(store, leaf));
        if (key && !keyWasThere) unlink(keyFile.c_str());
        return fail("cannot write the certificate into " + store.directory() + ": " + why + "; nothing was imported");
    }
    std::printf("%s: %s%s\n", store.name().c_str(), leaf.thumbprintHex().c_str(), key ? " with private key" : "");
    return 0;
}

int importPkcs12(std::vector<std::string> args) {
    // args is taken by value because takeCreate removes "--create" from it.
    std::string file, storeName = "MY", password;
    bool havePassword = false;
    bool create = takeCreate(args);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option needing a value matches only when one follows; "--store" as the last argument
        // starts with "--" and ends in the usage error below.
        if (a == "--store" && i + 1 < args.size()) {
            storeName = args[++i];
        } else if (a == "--password-file" && i + 1 < args.size()) {
            // Only the first line of the password file counts, and a later password option
            // replaces an earlier one. Content is wiped once the line is copied.
            std::string content;
            if (!morvik::base::readFile(args[++i], content)) return fail("cannot read the password file " + args[i]);
            password = content.substr(0, content.find('\n'));
            morvik::base::secureClear(content);
            stripLineEnd(password);
            havePassword = true;
        } else if (a == "--password-env" && i + 1 < args.size()) {
            const char* v = std::getenv(args[++i].c_str());
            if (!v) return fail("the environment variable " + args[i] + " is not set");
            password = v;
            havePassword = true;
        } else if (a == "--password-stdin") {
            if (!readPasswordLine(password)) return fail("no password on standard input");
            stripLineEnd(password);
            havePassword = true;
        } else if (file.empty() && a.rfind("--", 0) != 0) {
            file = a;
        } else {
            return usage();
        }
    }
    if (file.empty()) return usage();
    // The store name is checked before the input is read, so a mistyped store costs no file
    // access.
    if (!create && !isLibraryStore(storeName)) return unknownStore(storeName, "give --create to use it all the same");
    std::string bytes;
    if (!readInput(file, bytes)) return 1;
    // Older files are encrypted with RC2 or 3DES, which only the legacy provider has.
    struct Providers {
        // With OpenSSL 3, loading any provider by hand stops the default one from loading by
        // itself, so both are loaded. The destructor unloads them in reverse order on every return
        // below.
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
        ~Providers() {
            if (standard) OSSL_PROVIDER_unload(standard);
            if (legacy) OSSL_PROVIDER_unload(legacy);
        }
    } providers;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // d2i_PKCS12 moves p forward; bytes keeps owning the memory.
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
    if (!p12) return fail(file + " is not a PKCS #12 file");
    // The MAC is checked first, so a wrong password is told apart from a malformed file. With no
    // password option, the empty string is tried, and its failure asks for a password.
    if (!PKCS12_verify_mac(p12, password.c_str(), static_cast<int>(password.size()))) {
        PKCS12_free(p12);
        morvik::base::secureClear(password);
        return fail(havePassword ? "wrong password for " + file
                                 : file + " needs a password: give --password-file, --password-env or --password-stdin");
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* extra = nullptr;
    // key, cert and extra belong to this function from here on; each is freed on every path below.
    int parsed = PKCS12_parse(p12, password.c_str(), &key, &cert, &extra);
    PKCS12_free(p12);
    morvik::base::secureClear(password);
    // A file that holds a key but no certificate is refused, and the key is freed.
    if (!parsed || !cert) {
        EVP_PKEY_free(key);
        return fail("cannot read the certificate and key of " + file);
    }
    Certificate leaf(cert);
    X509_free(cert);
    int rc = 0;
    // The size is checked before the store is opened, so an oversized certificate opens and writes
    // nothing.
    std::string tooLarge = tooLargeToStore(leaf.pem());
    Store store;
    if (!tooLarge.empty()) {
        rc = fail("the certificate of " + file + " " + tooLarge + "; nothing was imported");
    } else if (!(store = openStore(storeName)).isOpen()) {
        rc = 1;
    } else {
        rc = writeWithKey(store, leaf, key);
    }
    // Freed on all three branches above, whether or not writeWithKey ran.
    EVP_PKEY_free(key);
    // The chain's authorities go to "CA"; a self-signed one is trusted only
    // when the user puts it into "ROOT" himself.
    if (rc == 0) {
        // The chain is stored only when the certificate itself was imported. A failing authority
        // sets rc to 1 but does not stop the loop, so later ones are still tried.
        Store ca = Store::open("CA");
        for (int i = 0; ca.isOpen() && i < sk_X509_num(extra); ++i) {
            Certificate c(sk_X509_value(extra, i));
            // X509_check_issued of a certificate against itself returns X509_V_OK when it names
            // itself as issuer, which is the test for self-signed here.
            if (X509_check_issued(c.x509(), c.x509()) == X509_V_OK) {
                std::printf("skipped self-signed %s (%s): import it into ROOT to trust it\n", c.thumbprintHex().c_str(),
                            c.simpleDisplayName().c_str());
            } else if (!(tooLarge = tooLargeToStore(c.pem())).empty()) {
                rc = fail("the authority " + c.thumbprintHex() + " " + tooLarge + "; it was not imported");
            } else if (ca.addCertificate(c) == AddResult::Added) {
                std::printf("CA: %s\n", c.thumbprintHex().c_str());
            } else {
                rc = fail("cannot write the authority " + c.thumbprintHex() + " into " + ca.directory() + ": " +
                          reason(certificateFile(ca, c)));
            }
        }
        // extra may be null; sk_X509_num then returns -1, so the loop above does not run and this
        // check does not fire, and sk_X509_pop_free accepts null.
        if (!ca.isOpen() && sk_X509_num(extra) > 0) rc = fail("the chain's authorities were not imported: " + ca.error());
    }
    sk_X509_pop_free(extra, X509_free);
    return rc;
}

// One "-----BEGIN X-----" ... "-----END X-----" block of a PEM file.
struct PemBlock {
    size_t line = 0;  // of its BEGIN line, from 1
    std::string label;
    std::string text;  // BEGIN line to END line
    // Set only when an END line with the same label ends the block.
    bool closed = false;
};

// The label of a PEM boundary line ("-----BEGIN X-----"), or false.
bool boundaryLabel(const std::string& line, const char* kind, std::string& label) {
    // For "BEGIN" the head is "-----BEGIN " (11 characters). Trailing CR, spaces and tabs are cut
    // first, so CRLF files match, but leading blanks are not cut. For example, "-----BEGIN
    // CERTIFICATE-----" gives the label "CERTIFICATE".
    const std::string head = std::string("-----") + kind + " ";
    std::string l = line;
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
    if (l.compare(0, head.size(), head) != 0 || l.size() < head.size() + 5 ||
        l.compare(l.size() - 5, 5, "-----") != 0)
        return false;
    label = l.substr(head.size(), l.size() - head.size() - 5);
    return true;
}

// The blocks of a PEM file in order, each with its lines, as a reader
// finds them line by line; one left open runs up to the next BEGIN line or
// the end.
std::vector<PemBlock> pemBlocks(const std::string& text) {
    std::vector<PemBlock> blocks;
    bool open = false;
    size_t lineNumber = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        std::string label;
        // A BEGIN inside an open block starts a new block, leaving the earlier one with closed
        // still false.
        if (boundaryLabel(line, "BEGIN", label)) {
            blocks.push_back({lineNumber, label, {}, false});
            open = true;
        }
        // Lines outside any block are dropped; every kept line gets a '\n', including a last line
        // that had none.
        if (!open) continue;
        blocks.back().text += line + "\n";
        if (boundaryLabel(line, "END", label)) {
            // A mismatched END still ends the block but marks it not closed; for example, BEGIN
            // CERTIFICATE ... END X509 CRL is reported as having no matching END line.
            blocks.back().closed = label == blocks.back().label;
            open = false;
        }
    }
    return blocks;
}

std::string openSslReason() {
    // Only the oldest queued error is used; the rest are cleared so they do not show up in a later
    // reason.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    return r ? r : "its content does not decode";
}

// The certificates of a PEM file; a block that is not closed or does not
// decode is reported in `damaged`, and the blocks after it are still read.
std::vector<Certificate> pemCertificates(const std::string& bytes, std::vector<std::string>& damaged) {
    std::vector<Certificate> certs;
    size_t number = 0;
    for (const PemBlock& b : pemBlocks(bytes)) {
        // Skipped blocks are counted too, so "block 3" is the third block in the file.
        ++number;
        const std::string where = "block " + std::to_string(number) + " (" + b.label + ", line " +
                                  std::to_string(b.line) + ")";
        if (b.label != "CERTIFICATE" && b.label != "X509 CERTIFICATE") {
            std::printf("skipped %s: not a certificate\n", where.c_str());
            continue;
        }
        if (!b.closed) {
            damaged.push_back(where + " has no matching END line");
            continue;
        }
        // The BIO covers this block's text alone, so one damaged block cannot swallow the next;
        // unique_ptr frees it on every path of the iteration.
        std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(b.text.data(), static_cast<int>(b.text.size())),
                                                BIO_free);
        X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
        if (!x) {
            damaged.push_back(where + " is damaged: " + openSslReason());
            continue;
        }
        certs.emplace_back(x);
        X509_free(x);
    }
    // Clears errors left by blocks that were skipped or failed to decode.
    ERR_clear_error();
    return certs;
}

int importCertificates(const std::string& storeName, const std::string& file) {
    std::string bytes;
    if (!readInput(file, bytes)) return 1;
    std::vector<Certificate> certs;
    std::vector<std::string> damaged;
    // Any "-----BEGIN " in the file selects the PEM path; otherwise the whole file is tried as one
    // certificate. A PEM file without certificate blocks yields none.
    if (bytes.find("-----BEGIN ") != std::string::npos) {
        certs = pemCertificates(bytes, damaged);
    } else if (Certificate c = Certificate::fromBytes(bytes)) {
        certs.push_back(c);
    }
    // Damaged blocks are reported, but the readable ones are still imported; the exit status is
    // then 1.
    for (const std::string& d : damaged) fail(file + ": " + d);
    if (certs.empty()) return fail(file + " holds no certificate" + (damaged.empty() ? "" : " that could be read"));
    Store store = openStore(storeName);
    if (!store.isOpen()) return 1;
    size_t imported = 0;
    bool failed = !damaged.empty();
    for (const Certificate& c : certs) {
        std::string tooLarge = tooLargeToStore(c.pem());
        if (!tooLarge.empty()) {
            fail("the certificate " + c.thumbprintHex() + " " + tooLarge + "; it was not imported");
            failed = true;
            continue;
        }
        // A write failure stops the loop and later certificates are not tried, whereas an
        // oversized certificate skips only itself.
        if (store.addCertificate(c) != AddResult::Added) {
            fail("cannot write into " + store.directory() + ": " + reason(certificateFile(store, c)));
            failed = true;
            break;
        }
        ++imported;
        std::printf("%s: %s  %s\n", store.name().c_str(), c.thumbprintHex().c_str(), c.simpleDisplayName().c_str());
    }
    if (!failed) return 0;
    // For example, with three certificates where the second is too large, two are written and the
    // tool exits with 1 and "imported 2 certificate(s)".
    return fail("imported " + std::to_string(imported) + " certificate(s) of " + file + ", listed above");
}

int importCrl(const std::string& storeName, const std::string& file) {
    std::string bytes;
    if (!readInput(file, bytes)) return 1;
    Crl crl = Crl::fromBytes(bytes);
    if (!crl) return fail(file + " holds no revocation list");
    std::string tooLarge = tooLargeToStore(crl.pem());
    if (!tooLarge.empty()) return fail("the revocation list of " + file + " " + tooLarge + "; it was not imported");
    Store store = openStore(storeName);
    if (!store.isOpen()) return 1;
    // The path in the message uses the lowercase hex SHA-1 with ".crl" in the store directory.
    if (store.addCrl(crl, AddDisposition::Always) != AddResult::Added)
        return fail("cannot write into " + store.directory() + ": " +
                    reason(store.directory() + "/" + morvik::crypt::lowerHex(crl.sha1()) + ".crl"));
    std::printf("%s: CRL %s\n", store.name().c_str(), morvik::crypt::lowerHex(crl.sha1()).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit makes a write fail (and its temporary file go)
    // instead of killing the tool half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    // argv[0] is dropped; args[0] is the command.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string command = args[0];
    args.erase(args.begin());
    // "list" takes no argument or one; more falls through to the usage at the end.
    if (command == "list" && args.empty()) return listStores();
    if (command == "list" && args.size() == 1) return listStore(args[0]);
    if (command == "import-pkcs12") return importPkcs12(args);
    if (command == "import-cert" || command == "import-crl") {
        // "--create" may stand anywhere; "import-cert --create Foo x.pem" leaves "Foo" and
        // "x.pem".
        bool create = takeCreate(args);
        if (args.size() != 2) return usage();
        if (!create && !isLibraryStore(args[0])) return unknownStore(args[0], "give --create to use it all the same");
        return command == "import-cert" ? importCertificates(args[0], args[1]) : importCrl(args[0], args[1]);
    }
    // Help goes to stdout with exit status 0, unlike the usage error on stderr.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return usage();
}
