// In-process figures of the C exports: enveloping with HMAC and enveloped
// RSA-SHA256 signing of generated inputs, and their verification. Inputs and
// the signer live in a fresh directory that is also $MORVIK_HOME.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "Veldoran11.h"
#include "bench/inputs.h"

namespace {

const char kPassword[] = "bench secret";
std::string gDir;

// Builds a path inside the temporary directory that main creates and stores in gDir before any
// benchmark runs.
std::string dirFile(const std::string& name) { return gDir + "/" + name; }

// The empty array is a function-local static, so the pointers stay valid in the record that is
// returned.
PropRecord blankRecord() {
    PropRecord p;
    std::memset(&p, 0, sizeof p);
    static char empty[] = "";
    p.cFileNames = p.xmlNodePaths = p.references = p.cURIId = p.cSigId = empty;
    return p;
}

// The input of `kind` and `megabytes`, made once.
const std::string& input(const std::string& kind, long megabytes) {
    // Keeps each path so an input is generated once per process. Megabytes are decimal: kind
    // "binary" with 4 gives "binary-4mb" of 4,000,000 bytes; any kind other than "binary" writes
    // an invoice.
    static std::map<std::string, std::string> made;
    const std::string name = kind + "-" + std::to_string(megabytes) + "mb";
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    const std::string path = dirFile(name);
    const size_t bytes = static_cast<size_t>(megabytes) * 1000 * 1000;
    if (kind == "binary") bench::writeBinary(path, bytes);
    else bench::writeInvoice(path, bytes, false);
    return made[name] = path;
}

ResultRecord signEnveloping(const std::string& path) {
    PropRecord p = blankRecord();
    p.cFileNames = const_cast<char*>(path.c_str());
    p.hmacPassword = const_cast<char*>(kPassword);
    p.outputType = OT_ENVELOPING;
    return sign(p);
}

ResultRecord signEnveloped(const std::string& path) {
    PropRecord p = blankRecord();
    static char paths[] = "X;";
    p.cFileNames = const_cast<char*>(path.c_str());
    p.xmlNodePaths = paths;
    p.outputType = OT_ENVELOPED | OT_SHA256 | OT_KEYINFO_CERTIFICATE | OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;
    // The thumbprint that setUpSigner wrote is read on the first call only; its first 40 digits
    // become the 20 certHash bytes, and std::stoul throws on a pair it cannot read.
    static const std::string thumbprint = bench::readFile(dirFile("thumbprint.hex"));
    for (size_t i = 0; i < 20; ++i)
        p.certInfo[0].certHash[i] = static_cast<unsigned char>(std::stoul(thumbprint.substr(2 * i, 2), nullptr, 16));
    p.infoCount = 1;
    return sign(p);
}

// Writes the signed form of `path` once and returns its name.
const std::string& signedInput(const std::string& path, bool enveloping) {
    // Signing happens outside the timed loop; a failure throws rather than skipping, and the
    // signed form sits next to its input as "<path>.signed.xml".
    static std::map<std::string, std::string> made;
    auto it = made.find(path);
    if (it != made.end()) return it->second;
    ResultRecord r = enveloping ? signEnveloping(path) : signEnveloped(path);
    if (r.error != 1) throw std::runtime_error(std::string("sign failed: ") + r.errorMessage);
    bench::writeFile(path + ".signed.xml", std::string(r.xml, static_cast<size_t>(r.xmlLen)));
    FreeString(r.xml);
    return made[path] = path + ".signed.xml";
}

// A failed call marks the benchmark as skipped with the export's message; xml is freed either way.
void expectOne(benchmark::State& state, const ResultRecord& r) {
    if (r.error != 1) state.SkipWithError(r.errorMessage);
    FreeString(r.xml);
}

void SignEnvelopingHmac(benchmark::State& state) {
    const std::string& path = input("binary", state.range(0));
    for (auto _ : state) expectOne(state, signEnveloping(path));
    // Counts the input size in decimal bytes per iteration: 10 iterations at 4 MB report
    // 40,000,000 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 1000 * 1000);
}

void VerifyEnvelopingHmac(benchmark::State& state) {
    const std::string& path = signedInput(input("binary", state.range(0)), true);
    for (auto _ : state) {
        PropRecord p = blankRecord();
        p.cFileNames = const_cast<char*>(path.c_str());
        p.hmacPassword = const_cast<char*>(kPassword);
        expectOne(state, verify(p));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 1000 * 1000);
}

void SignEnvelopedRsa(benchmark::State& state) {
    const std::string& path = input("invoice", state.range(0));
    for (auto _ : state) expectOne(state, signEnveloped(path));
    state.SetBytesProcessed(state.iterations() * state.range(0) * 1000 * 1000);
}

void VerifyEnvelopedRsa(benchmark::State& state) {
    const std::string& path = signedInput(input("invoice", state.range(0)), false);
    for (auto _ : state) {
        PropRecord p = blankRecord();
        p.cFileNames = const_cast<char*>(path.c_str());
        // Skips the same two checks that signEnveloped skips when it signs.
        p.outputType = OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;
        expectOne(state, verify(p));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 1000 * 1000);
}

// Sizes in megabytes; larger ones by --benchmark_filter and a longer run.
BENCHMARK(SignEnvelopingHmac)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(VerifyEnvelopingHmac)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(SignEnvelopedRsa)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(VerifyEnvelopedRsa)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The directory goes under $TMPDIR when it is set and non-empty, otherwise under /tmp; mkdtemp
    // replaces the X's in place.
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/veldoran-bench-XXXXXX";
    if (!mkdtemp(templ.data())) return 1;
    gDir = templ;
    // MORVIK_HOME must be set before setUpSigner and the first export call, so the stores they
    // open are the fresh directory's.
    setenv("MORVIK_HOME", gDir.c_str(), 1);
    setenv("MORVIK_UI", "scripted", 1);
    bench::setUpSigner(gDir);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The exit status reports whether removing the directory succeeded.
    std::string remove = "rm -rf '" + gDir + "'";
    return std::system(remove.c_str()) == 0 ? 0 : 1;
}
