// The version record each library file carries, read as a loader reads it:
// through the file's own DllGetResource, nothing of the library linked.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "platform/com/typelib.h"

namespace {

struct Library {
    const char* path;
    const char* record;
};
const Library kLibraries[] = {
    {VELDORAN_LIBRARY_PATH,
     "FileVersion=1.1.0.0\nProductVersion=1.1.0.0\nProductName=Veldoran 1.1.0\nFileDescription=Veldoran 1.1.0\n"
     "Language=0409\nCodePage=1252\nOLESelfRegister=\n"},
    {RUVEL14_LIBRARY_PATH, "FileVersion=1.0.0.2\nProductVersion=1.0.0.2\nOLESelfRegister=\n"},
};

}  // namespace

TEST(VersionRecord, EachLibraryFileCarriesItsVersionAndSelfRegistration) {
    for (const Library& each : kLibraries) {
        const char* library = each.path;
        SCOPED_TRACE(library);
        void* h = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        auto get = reinterpret_cast<DllGetResourceFunction>(dlsym(h, kDllGetResourceEntry));
        ASSERT_NE(get, nullptr);
        const void* data = nullptr;
        size_t size = 0;
        ASSERT_EQ(get("VERSION", 1, &data, &size), S_OK);
        EXPECT_EQ(std::string(static_cast<const char*>(data), size), each.record);
        // The type library beside it, and a record the file does not have.
        EXPECT_EQ(get("TYPELIB", 1, &data, &size), S_OK);
        EXPECT_GT(size, 0u);
        EXPECT_EQ(get("VERSION", 2, &data, &size), E_INVALIDARG);
        EXPECT_EQ(get(nullptr, 1, &data, &size), E_POINTER);
        dlclose(h);
    }
}
