/*
 * Adds four commands to the bench CLI: two generate inputs and two sign them with HMAC through the
 * C export sign. runManyParts is tried before the CLI's own commands, with the caller's blank
 * PropRecord. It returns -1 when argv[1] is not one of its commands, so the caller can go on.
 */
#include "bench/many_parts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "bench/inputs.h"

namespace bench {

const char kManyPartsUsage[] =
    "       veldoran-bench-cli gen-refs N OUT\n"
    "       veldoran-bench-cli sign-refs IN OUT PASSWORD_FILE N\n"
    "       veldoran-bench-cli gen-files N DIR LIST_OUT\n"
    "       veldoran-bench-cli sign-files LIST OUT PASSWORD_FILE\n";

namespace {

// Accepts only a whole positive base-10 count: "0", "-3" and "12x" all throw.
long countArgument(const char* text) {
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (end == text || *end || n <= 0) throw std::runtime_error(std::string("not a count: ") + text);
    return n;
}

// A failed sign prints the code and message and returns 1; otherwise exactly xmlLen bytes go
// through writeFile, which throws if writing fails.
int signTo(PropRecord& p, const std::string& out) {
    ResultRecord r = sign(p);
    if (r.error != 1 || !r.xml) {
        std::fprintf(stderr, "sign failed: error %d %s\n", r.error, r.errorMessage);
        FreeString(r.xml);
        return 1;
    }
    writeFile(out, std::string(r.xml, static_cast<size_t>(r.xmlLen)));
    FreeString(r.xml);
    return 0;
}

}  // namespace

int runManyParts(int argc, char** argv, PropRecord& p) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "gen-refs" && argc == 4) {
        const long n = countArgument(argv[2]);
        std::string xml = "<doc>\n";
        for (long i = 1; i <= n; ++i) xml += "<item>line " + std::to_string(i) + " of the document</item>\n";
        writeFile(argv[3], xml + "</doc>\n");
        return 0;
    }
    if (cmd == "sign-refs" && argc == 6) {
        // Each path counts from the root's first child: "0;X;1;X;...".
        const long n = countArgument(argv[5]);
        std::string in = argv[2], password = readFile(argv[4]), paths;
        // For n = 3 the list is "0;X;1;X;2;X;".
        for (long i = 0; i < n; ++i) paths += std::to_string(i) + ";X;";
        p.cFileNames = in.data();
        p.xmlNodePaths = paths.data();
        p.hmacPassword = password.data();
        p.outputType = OT_DETACHED;
        return signTo(p, argv[3]);
    }
    if (cmd == "gen-files" && argc == 5) {
        const long n = countArgument(argv[2]);
        std::string list;
        for (long i = 1; i <= n; ++i) {
            const std::string name = std::string(argv[3]) + "/f" + std::to_string(i) + ".txt";
            writeFile(name, "file " + std::to_string(i) + ": a few words of text, one short line of it\n");
            // Each name is followed by ';', the last one included: n = 2 gives
            // "DIR/f1.txt;DIR/f2.txt;".
            list += name + ";";
        }
        writeFile(argv[4], list);
        return 0;
    }
    if (cmd == "sign-files" && argc == 5) {
        std::string list = readFile(argv[2]), password = readFile(argv[4]);
        p.cFileNames = list.data();
        p.hmacPassword = password.data();
        p.outputType = OT_ENVELOPING;
        return signTo(p, argv[3]);
    }
    return -1;
}

}  // namespace bench
