// ruvel14-schemas: puts the invoice component's schemas where it reads them.
//   ruvel14-schemas paths
//   ruvel14-schemas install [--invoice PATH] [--signature PATH] [--xades PATH]
// Paths given are stored as the component's settings first; the others keep
// their setting or default.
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    ruvel14::SchemaPaths paths = ruvel14::schemaPaths();
    if (command == "paths" && argc == 2) {
        show(paths);
        return 0;
    }
    if (command != "install") return usage();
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
    std::string error;
    if (changed && !ruvel14::saveSchemaPaths(paths, &error)) {
        std::fprintf(stderr, "ruvel14-schemas: %s\n", error.c_str());
        return 1;
    }
    if (!ruvel14::installSchemas(paths, &error)) {
        std::fprintf(stderr, "ruvel14-schemas: %s\n", error.c_str());
        return 1;
    }
    show(paths);
    return 0;
}
