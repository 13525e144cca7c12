// A client of the signing library's COM face that links the platform
// library alone, as the invoice library does.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <sstream>

#include "VeldoranCOM.h"
#include "platform/com/typelib.h"
#include "tests/support/test_home.h"

TEST(ComClient, TheLibraryExportsOnlyItsEntryPoints) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand("nm -D --defined-only '" VELDORAN_LIBRARY_PATH "'", &out), 0) << out;
    const std::set<std::string> allowed = {
        "sign", "verify", "encrypt", "decrypt", "timestamp", "verifyTimestamp", "selectDefaultCert", "FreeString",
        "getVersion", "DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer",
        "DllStartup", "DllGetResource"};
    std::istringstream lines(out);
    std::string line;
    std::set<std::string> exported;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty()) continue;
        exported.insert(name);
        EXPECT_TRUE(allowed.count(name)) << "exported: " << name;
    }
    for (const char* needed : {"sign", "verify", "FreeString", "getVersion", "selectDefaultCert", "DllGetResource"})
        EXPECT_TRUE(exported.count(needed)) << needed;
}

TEST(ComClient, TypeDescriptionsComeFromTheLibraryFile) {
    ASSERT_EQ(dlopen(VELDORAN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);  // not linked
    std::string path = VELDORAN_LIBRARY_PATH;
    std::u16string wide(path.begin(), path.end());
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(wide.c_str(), &lib), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == LIBID_VELDORANCOMLib);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->lcid, 0x409u);
    lib->ReleaseTLibAttr(attr);
    // The identifiers of the header are those of the description.
    for (const IID* iid : {&IID_IVeldoran, &IID_IProp, &IID_ICertInfo, &IID_IResult, &IID_ITSInfo, &IID_ITSProp}) {
        ITypeInfo* info = nullptr;
        EXPECT_EQ(lib->GetTypeInfoOfGuid(*iid, &info), S_OK) << morvik::com::guidToString(*iid);
        if (info) info->Release();
    }
    ASSERT_EQ(RegisterTypeLib(lib, wide.c_str(), u"/"), S_OK);
    lib->Release();
    ITypeLib* again = nullptr;
    ASSERT_EQ(LoadRegTypeLib(LIBID_VELDORANCOMLib, 1, 0, 0, &again), S_OK);
    again->Release();
    EXPECT_EQ(UnRegisterTypeLib(LIBID_VELDORANCOMLib, 1, 0, 0, SYS_THIS), S_OK);
    EXPECT_EQ(LoadRegTypeLib(LIBID_VELDORANCOMLib, 1, 0, 0, &again), TYPE_E_LIBNOTREGISTERED);
}
