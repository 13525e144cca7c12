// morvik-reg: the user's registry from the command line.
//   morvik-reg list KEY              values and subkeys of KEY (e.g. HKCR\CLSID)
//   morvik-reg register LIBRARY      runs the library's DllRegisterServer
//   morvik-reg unregister LIBRARY    runs the library's DllUnregisterServer
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/registry.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: morvik-reg list KEY\n"
                 "       morvik-reg register LIBRARY\n"
                 "       morvik-reg unregister LIBRARY\n");
    return 2;
}

// Opens the registry, or says why it cannot be used.
bool openRegistry(std::unique_ptr<morvik::com::Registry>& r) {
    using namespace morvik::com;
    LONG rc = Registry::open(r);
    if (rc == ERROR_SUCCESS) return true;
    std::fprintf(stderr, "morvik-reg: cannot use %s: %s%s\n", Registry::databasePath().c_str(), registryErrorText(rc),
                 rc == ERROR_BADDB ? " It fails its integrity check; nothing was read or changed." : "");
    return false;
}

int list(const std::string& key) {
    using namespace morvik::com;
    std::unique_ptr<Registry> r;
    if (!openRegistry(r)) return 1;
    std::vector<std::pair<std::string, RegValue>> values;
    std::vector<std::string> keys;
    if (r->enumValues(key, values) != ERROR_SUCCESS || r->enumKeys(key, keys) != ERROR_SUCCESS) {
        std::fprintf(stderr, "morvik-reg: no such key: %s\n", key.c_str());
        return 1;
    }
    for (const auto& [name, v] : values) {
        std::string shown = name.empty() ? "@" : "\"" + name + "\"";
        if (v.type == REG_DWORD) std::printf("%s = dword:%u\n", shown.c_str(), v.number);
        else std::printf("%s = \"%s\"\n", shown.c_str(), v.text.c_str());
    }
    for (const std::string& k : keys) std::printf("%s\\\n", k.c_str());
    return 0;
}

int registration(const std::string& library, bool doRegister) {
    // A library may report success whatever its registration met (an
    // unregistration always does): a registry that cannot be used is
    // refused here, before the library is called.
    {
        std::unique_ptr<morvik::com::Registry> r;
        if (!openRegistry(r)) return 1;
    }
    std::string why;
    HRESULT hr = morvik::com::callRegistrationEntry(library, doRegister, &why);
    if (FAILED(hr)) {
        std::fprintf(stderr, "morvik-reg: %s %s failed: 0x%08X (%s)\n", doRegister ? "register" : "unregister",
                     library.c_str(), static_cast<unsigned>(hr), why.c_str());
        return 1;
    }
    std::printf("%s %s: done\n", doRegister ? "register" : "unregister", library.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    std::string command = argv[1];
    if (command == "list") return list(argv[2]);
    if (command == "register") return registration(argv[2], true);
    if (command == "unregister") return registration(argv[2], false);
    return usage();
}
