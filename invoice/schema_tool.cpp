// ruvel14-schemas: puts the invoice component's schemas where it reads them.
//   ruvel14-schemas paths
//   ruvel14-schemas install [--invoice PATH] [--signature PATH] [--xades PATH]
// The files are written first; the paths given are stored as the
// component's settings only when all three are, and the others keep their
// setting or default.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "invoice/schemas.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: ruvel14-schemas paths\n"
                 "       ruvel14-schemas install [--invoice PATH] [--signature PATH] [--xades PATH]\n");
    return 2;
}

void show(const ruvel14::SchemaPaths& p) {
    std::printf("invoice   %s\nsignature %s\nxades     %s\n", p.invoice.c_str(), p.signature.c_str(), p.xades.c_str());
}

int fail(const std::string& message) {
    std::fprintf(stderr, "ruvel14-schemas: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit makes a write fail (and its temporary file go)
    // instead of killing the tool half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) return usage();
    std::string command = argv[1];
    if ((command != "paths" || argc != 2) && command != "install") return usage();
    ruvel14::SchemaPaths paths;
    std::string error;
    if (!ruvel14::schemaPaths(paths, &error)) return fail(error);
    if (command == "paths") {
        show(paths);
        return 0;
    }
    bool changed = false;
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        std::string* target = nullptr;
        if (std::strcmp(argv[i], "--invoice") == 0) target = &paths.invoice;
        else if (std::strcmp(argv[i], "--signature") == 0) target = &paths.signature;
        else if (std::strcmp(argv[i], "--xades") == 0) target = &paths.xades;
        else return usage();
        *target = argv[i + 1];
        changed = true;
    }
    if (!ruvel14::installSchemas(paths, &error)) return fail(error + "; the settings were not changed");
    if (changed && !ruvel14::saveSchemaPaths(paths, &error)) return fail(error);
    show(paths);
    return 0;
}
