/*
 * Turns a line-based text description of a type library into a LibraryDesc, then serves it as
 * ITypeLib and ITypeInfo objects whose Invoke converts VARIANT arguments to machine words and
 * calls the member's vtable slot on the caller's object. LoadRegTypeLib finds a library's file
 * under HKCR\TypeLib in the registry, LoadTypeLib reads the text from a .tlb file or from a
 * TYPELIB resource of a shared object, and loadTypeLibFromText parses it into a TypeLib. Each
 * TypeInfo points into its TypeLib's description and shares its reference count, so any held
 * TypeInfo keeps the whole library alive. RegisterTypeLib and UnRegisterTypeLib write and remove
 * the library's version key and its interfaces' keys, each inside one registry transaction.
 * TypeInfoHolder loads one interface's TypeInfo on first use and keeps it until release.
 */
#include "platform/com/typelib.h"

#include "platform/com/library_file.h"

#include <dlfcn.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>

#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/com/registry.h"

namespace morvik::com {

namespace {

// --- The description text ---------------------------------------------------

bool splitLine(const std::string& line, std::vector<std::string>& tokens, std::vector<bool>& quoted) {
    // Both vectors are reused across lines by the caller, so they start empty each time; tokens[k]
    // and quoted[k] always describe the same token.
    tokens.clear();
    quoted.clear();
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // Spaces, tabs, commas and a trailing CR from CRLF text all separate tokens, so `method 1,
        // Foo "Does it" in BSTR name` yields method, 1, Foo, Does it, in, BSTR, name.
        if (c == ' ' || c == '\t' || c == '\r' || c == ',') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            // Quoted text has no escapes and cannot hold a '"'; an empty pair gives an empty token
            // still marked quoted, which help text relies on.
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos) return false;
            tokens.push_back(line.substr(i + 1, end - i - 1));
            quoted.push_back(true);
            i = end + 1;
        } else {
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != ',') ++i;
            tokens.push_back(line.substr(start, i - start));
            quoted.push_back(false);
        }
    }
    return true;
}

bool parseNumber(const std::string& s, long long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // Base 0 accepts a 0x prefix for hex and a leading 0 for octal: "0x10" gives 16, "010" gives
    // 8, and "08" or "12a" fail because end stops short of the terminator.
    out = std::strtoll(s.c_str(), &end, 0);
    return *end == 0;
}

// Names match exactly and with case; any other name is taken to be an interface of the same
// library and resolved after the whole text is read.
bool baseType(const std::string& name, VARTYPE& vt) {
    static const struct {
        const char* name;
        VARTYPE vt;
    } kTypes[] = {{"I2", VT_I2}, {"I4", VT_I4}, {"INT", VT_INT}, {"BOOL", VT_BOOL},
                  {"BSTR", VT_BSTR}, {"DISPATCH", VT_DISPATCH}, {"UNKNOWN", VT_UNKNOWN}};
    for (const auto& t : kTypes)
        if (name == t.name) {
            vt = t.vt;
            return true;
        }
    return false;
}

bool fail(std::string* error, int line, const std::string& what) {
    if (error) *error = "line " + std::to_string(line) + ": " + what;
    return false;
}

}  // namespace

bool parseTypeLibrary(const std::string& text, LibraryDesc& out, std::string* error) {
    // The output is reset first; on failure it keeps whatever was read before the bad line.
    out = LibraryDesc();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool haveLibrary = false;
    // Points into out.interfaces; it stays valid because interface and coclass lines are refused
    // while it is set, so the vector never grows under it.
    InterfaceDesc* current = nullptr;
    std::vector<std::string> t;
    std::vector<bool> q;
    while (std::getline(in, line)) {
        // Every line counts, blank and comment lines too, so messages name the line as it appears
        // in the text.
        ++number;
        if (!splitLine(line, t, q)) return fail(error, number, "unterminated text");
        if (t.empty()) continue;
        const std::string& word = t[0];
        if (word == "library") {
            long long lcid;
            // Expects exactly `library <libid> <major>.<minor> <lcid> <name> "<help>"`, with the
            // help text quoted; a second library line is refused.
            if (haveLibrary || t.size() != 6 || !guidFromString(t[1], &out.libid) || !parseNumber(t[3], lcid) || !q[5])
                return fail(error, number, "bad library line");
            unsigned major, minor;
            // The version is read in decimal here but written in hex in registry keys, so 10.0
            // becomes "a.0"; each part must fit a WORD.
            if (std::sscanf(t[2].c_str(), "%u.%u", &major, &minor) != 2 || major > 0xFFFF || minor > 0xFFFF)
                return fail(error, number, "bad version");
            out.major = static_cast<WORD>(major);
            out.minor = static_cast<WORD>(minor);
            out.lcid = static_cast<LCID>(lcid);
            out.name = t[4];
            out.help = t[5];
            haveLibrary = true;
        } else if (!haveLibrary) {
            return fail(error, number, "the library line comes first");
        } else if (word == "interface") {
            // Form is `interface <iid> <name> dual|custom "<help>"`; the dual flag decides whether
            // parameters naming this interface travel as VT_DISPATCH or VT_UNKNOWN.
            if (current || t.size() != 5 || !q[4]) return fail(error, number, "bad interface line");
            InterfaceDesc d;
            if (!guidFromString(t[1], &d.iid)) return fail(error, number, "bad interface identifier");
            d.name = t[2];
            d.dual = t[3] == "dual";
            if (!d.dual && t[3] != "custom") return fail(error, number, "interface kind is dual or custom");
            d.help = t[4];
            out.interfaces.push_back(std::move(d));
            current = &out.interfaces.back();
        } else if (word == "end") {
            if (!current) return fail(error, number, "end without interface");
            current = nullptr;
        } else if (word == "coclass") {
            // Form is `coclass <clsid> <name> "<help>" <default interface>`; the default interface
            // name is kept as text and never checked here.
            if (current || t.size() != 5 || !q[3]) return fail(error, number, "bad coclass line");
            CoclassDesc c;
            if (!guidFromString(t[1], &c.clsid)) return fail(error, number, "bad class identifier");
            c.name = t[2];
            c.help = t[3];
            c.defaultInterface = t[4];
            out.coclasses.push_back(std::move(c));
        } else if (current) {
            MemberDesc m;
            if (word == "method") m.kind = MemberKind::Method;
            else if (word == "propget") m.kind = MemberKind::PropertyGet;
            else if (word == "propput") m.kind = MemberKind::PropertyPut;
            else if (word == "propputref") m.kind = MemberKind::PropertyPutRef;
            else return fail(error, number, "unknown member kind " + word);
            long long id;
            // Form is `<kind> <dispid> <name> "<help>"` followed by triples of direction, type and
            // name, so a member with two parameters has 10 tokens; ids may be negative or hex.
            if (t.size() < 4 || !parseNumber(t[1], id) || !q[3] || (t.size() - 4) % 3 != 0)
                return fail(error, number, "bad member line");
            m.id = static_cast<DISPID>(id);
            m.name = t[2];
            m.help = t[3];
            for (size_t i = 4; i < t.size(); i += 3) {
                ParamDesc p;
                const std::string& dir = t[i];
                // "none" is read as an input parameter, the same as "in".
                if (dir == "in" || dir == "none") p.direction = kIn;
                else if (dir == "out") p.direction = kOut;
                else if (dir == "retval") p.direction = kOut | kRetval;
                else return fail(error, number, "bad parameter direction " + dir);
                std::string type = t[i + 1];
                if (!type.empty() && type.back() == '*') {
                    p.byRef = true;
                    type.pop_back();
                }
                // Out and retval parameters always travel as pointers to the caller's storage,
                // with or without a trailing '*'.
                if (p.direction != kIn) p.byRef = true;
                if (!baseType(type, p.vt)) p.typeName = type;  // resolved below
                p.name = t[i + 2];
                m.params.push_back(std::move(p));
            }
            size_t retvals = 0;
            // A retval must be the last parameter, since Invoke places the result pointer after
            // all inputs; a second retval is therefore never last and is refused here.
            for (size_t i = 0; i < m.params.size(); ++i)
                if (m.params[i].direction & kRetval) {
                    ++retvals;
                    if (i + 1 != m.params.size()) return fail(error, number, "retval is the last parameter");
                }
            if (retvals > 1) return fail(error, number, "more than one retval");
            // callSlot passes at most eight words, and a retval counts among them.
            if (m.params.size() > 8) return fail(error, number, "too many parameters");
            // Members take consecutive slots from 7, the first entry after IUnknown's three and
            // IDispatch's four, in the order written; a propget and propput of one property each
            // take their own slot.
            m.slot = static_cast<unsigned>(7 + current->members.size());
            current->members.push_back(std::move(m));
        } else {
            return fail(error, number, "unknown entry " + word);
        }
    }
    if (!haveLibrary) return fail(error, number, "no library line");
    if (current) return fail(error, number, "interface without end");
    // Resolution runs after every interface is read, so a parameter may name an interface defined
    // later in the text; if two interfaces share a name, the last one wins.
    for (InterfaceDesc& d : out.interfaces)
        for (MemberDesc& m : d.members)
            for (ParamDesc& p : m.params) {
                if (p.typeName.empty()) continue;
                const InterfaceDesc* target = nullptr;
                for (const InterfaceDesc& other : out.interfaces)
                    if (other.name == p.typeName) target = &other;
                if (!target) return fail(error, 0, "unknown type " + p.typeName + " in " + d.name + "." + m.name);
                p.vt = target->dual ? VT_DISPATCH : VT_UNKNOWN;
                p.iid = target->iid;
            }
    return true;
}

namespace {

// Converts from UTF-8 so non-ASCII names and help text keep their characters; the caller owns the
// returned string.
BSTR utf8Bstr(const std::string& s) {
    std::u16string w = base::utf8ToUtf16(s);
    return SysAllocStringLen(w.data(), static_cast<uint32_t>(w.size()));
}

// Only ASCII letters fold case, and the match must cover both strings whole: "getname" matches
// "GetName" but "Get" does not.
bool sameName(const OLECHAR* name, const std::string& ascii) {
    size_t i = 0;
    for (; name[i]; ++i) {
        if (i >= ascii.size()) return false;
        char16_t a = name[i];
        char16_t b = static_cast<unsigned char>(ascii[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<char16_t>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char16_t>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return i == ascii.size();
}

// Calls vtable slot `slot` of `object` with integer-sized arguments. Every
// parameter type we describe (16- and 32-bit integers, bools, BSTRs and
// pointers) travels as one integer register or stack word on both targets.
HRESULT callSlot(void* object, unsigned slot, const intptr_t* a, size_t n) {
    // Reads the object's vtable pointer, then the function in that slot; the object pointer is
    // passed first as the implicit this.
    void* fn = (*static_cast<void***>(object))[slot];
    typedef intptr_t W;
    switch (n) {
    case 0: return reinterpret_cast<HRESULT (*)(void*)>(fn)(object);
    case 1: return reinterpret_cast<HRESULT (*)(void*, W)>(fn)(object, a[0]);
    case 2: return reinterpret_cast<HRESULT (*)(void*, W, W)>(fn)(object, a[0], a[1]);
    case 3: return reinterpret_cast<HRESULT (*)(void*, W, W, W)>(fn)(object, a[0], a[1], a[2]);
    case 4: return reinterpret_cast<HRESULT (*)(void*, W, W, W, W)>(fn)(object, a[0], a[1], a[2], a[3]);
    case 5: return reinterpret_cast<HRESULT (*)(void*, W, W, W, W, W)>(fn)(object, a[0], a[1], a[2], a[3], a[4]);
    case 6:
        return reinterpret_cast<HRESULT (*)(void*, W, W, W, W, W, W)>(fn)(object, a[0], a[1], a[2], a[3], a[4], a[5]);
    case 7:
        return reinterpret_cast<HRESULT (*)(void*, W, W, W, W, W, W, W)>(fn)(object, a[0], a[1], a[2], a[3], a[4],
                                                                              a[5], a[6]);
    case 8:
        return reinterpret_cast<HRESULT (*)(void*, W, W, W, W, W, W, W, W)>(fn)(object, a[0], a[1], a[2], a[3],
                                                                                 a[4], a[5], a[6], a[7]);
    // More than eight words is refused; the parser never builds such a member.
    default: return E_INVALIDARG;
    }
}

class TypeLib;

class TypeInfo final : public ITypeInfo {
public:
    // desc points into the owning TypeLib's description, which outlives this object because both
    // share one reference count.
    TypeInfo(TypeLib* lib, UINT index, const InterfaceDesc* desc) : lib_(lib), index_(index), desc_(desc) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetGuid(GUID* guid) override {
        if (!guid) return E_POINTER;
        *guid = desc_->iid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext,
                                               BSTR* helpFile) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* excepInfo, UINT* argError) override;
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** lib, UINT* index) override;
    // Lets Invoke's callers and registration code reach the parsed description without parsing
    // again.
    const InterfaceDesc* STDMETHODCALLTYPE GetDescription() override { return desc_; }
private:
    TypeLib* lib_;
    UINT index_;
    const InterfaceDesc* desc_;
};

// Owns the description; its type informations share its reference count.
class TypeLib final : public ITypeLib {
public:
    // infos_ holds pointers into desc_.interfaces; they stay valid because the vector is never
    // resized after construction.
    explicit TypeLib(LibraryDesc d) : desc_(std::move(d)) {
        for (size_t i = 0; i < desc_.interfaces.size(); ++i)
            infos_.emplace_back(new TypeInfo(this, static_cast<UINT>(i), &desc_.interfaces[i]));
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ITypeLib) {
            *object = static_cast<ITypeLib*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The last Release, whether made through the library or any of its type informations,
        // deletes the library and with it every TypeInfo.
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return static_cast<UINT>(infos_.size()); }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
        *info = infos_[index].get();
        // A TypeInfo has no count of its own, so handing one out adds a reference to the library.
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        for (size_t i = 0; i < desc_.interfaces.size(); ++i)
            if (desc_.interfaces[i].iid == guid) return GetTypeInfo(static_cast<UINT>(i), info);
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* helpContext,
                                               BSTR* helpFile) override {
        const std::string* n;
        const std::string* h;
        size_t interfaces = desc_.interfaces.size();
        // Index -1 is the library itself; interfaces come next and coclasses after them, so with
        // two interfaces index 2 is the first coclass.
        if (index == -1) {
            n = &desc_.name;
            h = &desc_.help;
        } else if (index >= 0 && static_cast<size_t>(index) < interfaces) {
            n = &desc_.interfaces[index].name;
            h = &desc_.interfaces[index].help;
        } else if (index >= 0 && static_cast<size_t>(index) < interfaces + desc_.coclasses.size()) {
            n = &desc_.coclasses[index - interfaces].name;
            h = &desc_.coclasses[index - interfaces].help;
        } else {
            return TYPE_E_ELEMENTNOTFOUND;
        }
        if (name) *name = utf8Bstr(*n);
        if (doc) *doc = utf8Bstr(*h);
        if (helpContext) *helpContext = 0;
        if (helpFile) *helpFile = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attr) override {
        if (!attr) return E_POINTER;
        // The attribute block is allocated per call and must be given back through
        // ReleaseTLibAttr, which deletes it.
        TLIBATTR* a = new (std::nothrow) TLIBATTR{desc_.libid, desc_.lcid, SYS_THIS, desc_.major, desc_.minor, 0};
        *attr = a;
        return a ? S_OK : E_OUTOFMEMORY;
    }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }
    const LibraryDesc* STDMETHODCALLTYPE GetDescription() override { return &desc_; }

private:
    std::atomic<ULONG> refs_{1};
    LibraryDesc desc_;
    std::vector<std::unique_ptr<TypeInfo>> infos_;
};

HRESULT TypeInfo::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
        *object = static_cast<ITypeInfo*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}
// Counting on the library keeps the description this object points into alive.
ULONG TypeInfo::AddRef() { return lib_->AddRef(); }
ULONG TypeInfo::Release() { return lib_->Release(); }

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
    if (!lib) return E_POINTER;
    // The returned library carries its own reference, which the caller releases.
    lib_->AddRef();
    *lib = lib_;
    if (index) *index = index_;
    return S_OK;
}

HRESULT TypeInfo::GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) {
    const std::string* n = nullptr;
    const std::string* h = nullptr;
    // Id -1 is the interface itself; otherwise the first member with the id gives the text, so a
    // propget and propput sharing an id report the one written first.
    if (id == -1) {
        n = &desc_->name;
        h = &desc_->help;
    } else {
        for (const MemberDesc& m : desc_->members)
            if (m.id == id) {
                n = &m.name;
                h = &m.help;
                break;
            }
    }
    if (!n) return TYPE_E_ELEMENTNOTFOUND;
    if (name) *name = utf8Bstr(*n);
    if (doc) *doc = utf8Bstr(*h);
    if (helpContext) *helpContext = 0;
    if (helpFile) *helpFile = nullptr;
    return S_OK;
}

HRESULT TypeInfo::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    // Every slot starts as unknown, so names that are not found keep DISPID_UNKNOWN.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    const MemberDesc* found = nullptr;
    // Only the first name picks a member; the first member with that name in case-insensitive
    // order of writing is used.
    for (const MemberDesc& m : desc_->members)
        if (names[0] && sameName(names[0], m.name)) {
            found = &m;
            break;
        }
    if (!found) return DISP_E_UNKNOWNNAME;
    ids[0] = found->id;
    HRESULT hr = S_OK;
    // Further names are the member's parameter names, numbered by position.
    for (UINT i = 1; i < count; ++i) {
        // All members with the found id are searched, so parameters of a propget and a propput of
        // the same property can both be named; a later match overwrites an earlier one.
        for (const MemberDesc& m : desc_->members) {
            if (m.id != found->id) continue;
            for (size_t p = 0; p < m.params.size(); ++p)
                if (names[i] && sameName(names[i], m.params[p].name)) ids[i] = static_cast<MEMBERID>(p);
        }
        // An unknown parameter name makes the whole call fail while the names that were found keep
        // their positions.
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

// Collects the method, get, put and putref sharing the id, then picks by flags: a put prefers the
// put member and falls back to putref, while a call flagged both method and get with no method
// member gets the property get.
const MemberDesc* chooseMember(const InterfaceDesc& d, MEMBERID id, WORD flags, bool* known) {
    const MemberDesc* method = nullptr;
    const MemberDesc* get = nullptr;
    const MemberDesc* put = nullptr;
    const MemberDesc* putRef = nullptr;
    for (const MemberDesc& m : d.members) {
        if (m.id != id) continue;
        *known = true;
        switch (m.kind) {
        case MemberKind::Method: method = &m; break;
        case MemberKind::PropertyGet: get = &m; break;
        case MemberKind::PropertyPut: put = &m; break;
        case MemberKind::PropertyPutRef: putRef = &m; break;
        }
    }
    if (flags & DISPATCH_PROPERTYPUTREF) return putRef ? putRef : nullptr;
    if (flags & DISPATCH_PROPERTYPUT) return put ? put : putRef;
    if ((flags & DISPATCH_METHOD) && method) return method;
    if (flags & DISPATCH_PROPERTYGET) return get;
    // A script calls a property get as a method, too.
    if (flags & DISPATCH_METHOD) return get;
    return nullptr;
}

// One converted argument, released after the call.
struct Argument {
    // Holds converted BSTRs and interface references until after the call, since the words passed
    // on point into them.
    VARIANT value;
    Argument() { VariantInit(&value); }
    ~Argument() { VariantClear(&value); }
};

void fillException(EXCEPINFO* e, HRESULT hr) {
    IErrorInfo* info = nullptr;
    BSTR source = nullptr, description = nullptr, helpFile = nullptr;
    DWORD helpContext = 0;
    // The member may have set error information during the call; its strings move into the
    // EXCEPINFO.
    if (GetErrorInfo(0, &info) == S_OK && info) {
        info->GetSource(&source);
        info->GetDescription(&description);
        info->GetHelpFile(&helpFile);
        info->GetHelpContext(&helpContext);
        info->Release();
    }
    // With no EXCEPINFO to take them, the strings read above are freed here.
    if (!e) {
        SysFreeString(source);
        SysFreeString(description);
        SysFreeString(helpFile);
        return;
    }
    std::memset(e, 0, sizeof *e);
    e->bstrSource = source;
    e->bstrDescription = description;
    e->bstrHelpFile = helpFile;
    e->dwHelpContext = helpContext;
    e->scode = hr;
}

HRESULT TypeInfo::Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excepInfo, UINT* argError) {
    if (!instance) return E_INVALIDARG;
    // A missing DISPPARAMS is treated as a call with no arguments.
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    if (!params) params = &none;
    if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
    // Named arguments are a subset of all arguments and need their id array.
    if (params->cNamedArgs > params->cArgs || (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_INVALIDARG;
    bool known = false;
    const MemberDesc* m = chooseMember(*desc_, id, flags, &known);
    if (!m) return DISP_E_MEMBERNOTFOUND;
    bool isPut = m->kind == MemberKind::PropertyPut || m->kind == MemberKind::PropertyPutRef;
    if (isPut) {
        // A property put must name exactly one argument, DISPID_PROPERTYPUT, which holds the value
        // being set.
        if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
            return DISP_E_PARAMNOTFOUND;
    } else if (params->cNamedArgs) {
        return DISP_E_NONAMEDARGS;
    }
    // The retval, if any, is not supplied by the caller, so a member with two inputs and a retval
    // needs cArgs of 2.
    size_t inputs = m->params.size();
    bool hasRetval = inputs && (m->params.back().direction & kRetval);
    if (hasRetval) --inputs;
    if (params->cArgs != inputs) return DISP_E_BADPARAMCOUNT;

    // Sized once and never resized, so each Argument stays where it was built until the call
    // returns.
    std::vector<Argument> converted(inputs);
    intptr_t words[8] = {};
    for (size_t i = 0; i < inputs; ++i) {
        const ParamDesc& p = m->params[i];
        // Arguments arrive in reverse order, so parameter i is rgvarg[cArgs-1-i]; for a put the
        // value, which is the last parameter, is the named argument at index 0. With three
        // arguments, parameter 0 is at index 2.
        UINT at = isPut && i + 1 == inputs ? 0 : static_cast<UINT>(params->cArgs - 1 - i);
        VARIANT* arg = &params->rgvarg[at];
        // One level of VARIANT reference is followed, so a script variable passed by reference is
        // read as its value.
        if (arg->vt == (VT_BYREF | VT_VARIANT) && arg->pvarVal) arg = arg->pvarVal;
        if (arg->vt == (VT_BYREF | VT_VARIANT) && arg->pvarVal && arg->pvarVal->vt == (VT_BYREF | VT_VARIANT)) {
            // A chain of references (or one referring to itself) is no value.
            if (argError) *argError = at;
            return DISP_E_BADVARTYPE;
        }
        // Each branch leaves hr failed or fills words[i].
        HRESULT hr = S_OK;
        if (p.byRef) {
            // The caller's own storage, of exactly the type.
            if (arg->vt != (VT_BYREF | p.vt) || !arg->byref) hr = DISP_E_TYPEMISMATCH;
            else words[i] = reinterpret_cast<intptr_t>(arg->byref);
        } else if (p.vt == VT_BOOL && arg->vt == VT_BOOL) {
            // Passed as the caller wrote it, as a same-type argument is:
            // the member decides what a value other than -1 or 0 means.
            words[i] = arg->boolVal;
        } else if (p.vt == VT_DISPATCH || p.vt == VT_UNKNOWN) {
            // Any object is first brought to IUnknown, then asked for the declared interface; the
            // converted variant keeps the reference until after the call.
            VARIANT& v = converted[i].value;
            hr = VariantChangeType(&v, arg, 0, VT_UNKNOWN);
            if (SUCCEEDED(hr) && v.punkVal) {
                // A parameter naming an interface of this library asks for that interface's iid; a
                // plain DISPATCH or UNKNOWN asks for IDispatch or IUnknown.
                IID want = p.iid != GUID_NULL ? p.iid : (p.vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown);
                void* itf = nullptr;
                if (FAILED(v.punkVal->QueryInterface(want, &itf))) {
                    hr = DISP_E_TYPEMISMATCH;
                } else {
                    // The reference from QueryInterface replaces the IUnknown one, so the Argument
                    // still releases exactly one reference.
                    v.punkVal->Release();
                    v.punkVal = static_cast<IUnknown*>(itf);
                }
            }
            // A null object passes a null pointer word.
            if (SUCCEEDED(hr)) words[i] = reinterpret_cast<intptr_t>(v.punkVal);
        } else {
            VARIANT& v = converted[i].value;
            hr = VariantChangeType(&v, arg, 0, p.vt);
            if (SUCCEEDED(hr)) {
                // I2 widens with its sign; I4 and INT travel as lVal.
                switch (p.vt) {
                case VT_I2: words[i] = v.iVal; break;
                case VT_BOOL: words[i] = v.boolVal; break;
                case VT_BSTR: words[i] = reinterpret_cast<intptr_t>(v.bstrVal); break;
                default: words[i] = v.lVal; break;
                }
            }
        }
        if (FAILED(hr)) {
            // argError names the rgvarg index, as the caller numbered the arguments, not the
            // parameter position.
            if (argError) *argError = at;
            // Every failure other than overflow is reported as a type mismatch.
            return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
        }
    }
    VARIANT out;
    // Zeroed first, so a member that writes only part of the union, such as a 2-byte VT_I2, leaves
    // the rest zero.
    std::memset(&out, 0, sizeof out);
    VariantInit(&out);
    // The retval word points at the variant's value union, so the member writes its result
    // straight into out.
    if (hasRetval) words[inputs] = reinterpret_cast<intptr_t>(&out.lVal);
    // Clears any earlier error information, so fillException reports only what this call set.
    SetErrorInfo(0, nullptr);
    HRESULT hr = callSlot(instance, m->slot, words, inputs + (hasRetval ? 1 : 0));
    if (FAILED(hr)) {
        // A member may hand out an object before it fails (a result the
        // caller holds however the call ends); a script never sees it, so
        // it is released here rather than leaked.
        if (hasRetval) {
            // Setting the type makes VariantClear free a BSTR or release an object the member may
            // already have written.
            out.vt = m->params.back().vt;
            VariantClear(&out);
        }
        fillException(excepInfo, hr);
        // The member's own failure code is kept in the EXCEPINFO's scode.
        return DISP_E_EXCEPTION;
    }
    // Only now does out own its value; with no retval it stays VT_EMPTY.
    if (hasRetval) out.vt = m->params.back().vt;
    if (result) {
        VariantInit(result);
        *result = out;
    } else {
        VariantClear(&out);
    }
    return S_OK;
}

std::string narrow(LPCOLESTR text) { return text ? base::utf16ToUtf8(text) : std::string(); }

std::string sysKindName(SYSKIND k) { return k == SYS_WIN64 ? "win64" : k == SYS_WIN32 ? "win32" : "win16"; }

// Major and minor are written in hex, as registry version keys are: 1.10 gives "1.a".
std::string versionKey(REFGUID libid, WORD major, WORD minor) {
    char v[16];
    std::snprintf(v, sizeof v, "%x.%x", major, minor);
    return "HKCR\\TypeLib\\" + guidToString(libid) + "\\" + v;
}

// The locale is written in hex without padding, so 0x409 gives "409" and 0 gives "0".
std::string hexLcid(LCID lcid) {
    char v[16];
    std::snprintf(v, sizeof v, "%x", lcid);
    return v;
}

}  // namespace

HRESULT loadTypeLibFromText(const std::string& text, ITypeLib** lib) {
    if (!lib) return E_POINTER;
    *lib = nullptr;
    LibraryDesc d;
    // Any parse error gives one code; the message text is not kept.
    if (!parseTypeLibrary(text, d)) return TYPE_E_INVALIDSTATE;
    // The new library starts with one reference, which passes to the caller.
    TypeLib* t = new (std::nothrow) TypeLib(std::move(d));
    if (!t) return E_OUTOFMEMORY;
    *lib = t;
    return S_OK;
}

HRESULT TypeInfoHolder::get(ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    // The lock keeps two first calls from loading the library twice.
    std::lock_guard<std::mutex> guard(lock_);
    // A failed load is not cached, so the next call tries again.
    if (!info_) {
        ITypeLib* lib = nullptr;
        HRESULT hr = LoadRegTypeLib(libid_, major_, minor_, 0, &lib);
        if (FAILED(hr)) return hr;
        hr = lib->GetTypeInfoOfGuid(iid_, &info_);
        lib->Release();
        if (FAILED(hr)) return hr;
    }
    // The held reference stays with the holder; the caller gets its own.
    info_->AddRef();
    *info = info_;
    return S_OK;
}

void TypeInfoHolder::release() {
    std::lock_guard<std::mutex> guard(lock_);
    // After this, the next get loads the library again.
    if (info_) info_->Release();
    info_ = nullptr;
}

}  // namespace morvik::com

using namespace morvik::com;

extern "C" {

HRESULT LoadTypeLib(LPCOLESTR path, ITypeLib** lib) {
    if (!lib) return E_POINTER;
    *lib = nullptr;
    std::string file = narrow(path);
    // Only absolute paths are accepted, so the file found never depends on the working directory.
    if (file.empty() || file[0] != '/') return TYPE_E_CANTLOADLIBRARY;
    std::string text;
    size_t dot = file.rfind('.');
    // A .tlb file holds the description text itself; any other file is treated as a shared object
    // carrying it as a resource.
    if (dot != std::string::npos && file.substr(dot) == ".tlb") {
        if (!morvik::base::readFile(file, text)) return TYPE_E_CANTLOADLIBRARY;
    } else {
        // A library that this process has loaded already is used as it is.
        void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        // A file not yet loaded is opened only when isWholeSharedObject accepts it, which keeps
        // other files out of dlopen.
        if (!h && isWholeSharedObject(file, nullptr)) h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) return TYPE_E_CANTLOADLIBRARY;
        auto get = reinterpret_cast<DllGetResourceFunction>(dlsym(h, kDllGetResourceEntry));
        const void* data = nullptr;
        size_t size = 0;
        // The description is resource TYPELIB number 1 of the shared object.
        HRESULT hr = get ? get("TYPELIB", 1, &data, &size) : TYPE_E_CANTLOADLIBRARY;
        // The text is copied before dlclose, since data points into the library's memory.
        if (SUCCEEDED(hr)) text.assign(static_cast<const char*>(data), size);
        // dlclose drops only this function's reference; a library the process already had stays
        // loaded.
        dlclose(h);
        if (FAILED(hr)) return TYPE_E_CANTLOADLIBRARY;
    }
    return loadTypeLibFromText(text, lib);
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib) {
    if (!lib) return E_POINTER;
    *lib = nullptr;
    std::unique_ptr<Registry> r;
    if (Registry::open(r) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
    std::string verKey = versionKey(libid, major, minor);
    // The locale asked for, else the neutral one, else whichever is registered.
    std::vector<std::string> locales{hexLcid(lcid), "0"};
    std::vector<std::string> present;
    // On failure nothing is added and only the first two locales are tried.
    r->enumKeys(verKey, present);
    locales.insert(locales.end(), present.begin(), present.end());
    std::string path;
    bool found = false;
    for (const std::string& l : locales)
        if (r->getString(verKey + "\\" + l + "\\" + sysKindName(SYS_THIS), "", path) == ERROR_SUCCESS) {
            found = true;
            break;
        }
    if (!found) return TYPE_E_LIBNOTREGISTERED;
    std::u16string wide = morvik::base::utf8ToUtf16(path);
    // The registered path goes through LoadTypeLib, so it must be absolute.
    return LoadTypeLib(wide.c_str(), lib);
}

HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR path, LPCOLESTR helpDir) {
    if (!lib || !path) return E_INVALIDARG;
    // The library must be one built here, since registration reads the parsed description
    // directly.
    const LibraryDesc* d = lib->GetDescription();
    std::unique_ptr<Registry> r;
    // Every write below happens in one transaction, so a failure part way leaves the registry as
    // it was.
    if (Registry::open(r) != ERROR_SUCCESS || r->begin() != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
    std::string verKey = versionKey(d->libid, d->major, d->minor);
    std::string where = verKey + "\\" + hexLcid(d->lcid) + "\\" + sysKindName(SYS_THIS);
    std::string lib_id = guidToString(d->libid);
    char version[16];
    std::snprintf(version, sizeof version, "%x.%x", d->major, d->minor);
    // Chained with &&, so the first failed step stops further writes; a null helpDir is stored as
    // an empty string.
    bool ok = r->createKey(where) == ERROR_SUCCESS && r->setValue(verKey, "", RegValue::string(d->help)) == ERROR_SUCCESS &&
              r->setValue(where, "", RegValue::string(narrow(path))) == ERROR_SUCCESS &&
              r->createKey(verKey + "\\FLAGS") == ERROR_SUCCESS &&
              r->setValue(verKey + "\\FLAGS", "", RegValue::string("0")) == ERROR_SUCCESS &&
              r->createKey(verKey + "\\HELPDIR") == ERROR_SUCCESS &&
              r->setValue(verKey + "\\HELPDIR", "", RegValue::string(narrow(helpDir))) == ERROR_SUCCESS;
    // Each interface key records the library's id and version, which UnRegisterTypeLib checks
    // before deleting it.
    for (const InterfaceDesc& i : d->interfaces) {
        std::string key = "HKCR\\Interface\\" + guidToString(i.iid);
        ok = ok && r->createKey(key + "\\TypeLib") == ERROR_SUCCESS &&
             r->setValue(key, "", RegValue::string(i.name)) == ERROR_SUCCESS &&
             r->setValue(key + "\\TypeLib", "", RegValue::string(lib_id)) == ERROR_SUCCESS &&
             r->setValue(key + "\\TypeLib", "Version", RegValue::string(version)) == ERROR_SUCCESS;
    }
    if (!ok) {
        r->rollback();
        return TYPE_E_REGISTRYACCESS;
    }
    return r->commit() == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND) {
    // The interfaces to remove are those the registered library describes.
    ITypeLib* lib = nullptr;
    // Loaded before this transaction begins, on its own registry connection, to learn which
    // interfaces the registered library describes.
    HRESULT loaded = LoadRegTypeLib(libid, major, minor, lcid, &lib);
    std::unique_ptr<Registry> r;
    if (Registry::open(r) != ERROR_SUCCESS || r->begin() != ERROR_SUCCESS) {
        if (lib) lib->Release();
        return TYPE_E_REGISTRYACCESS;
    }
    std::string verKey = versionKey(libid, major, minor);
    // With no version key there is nothing to remove, and the transaction is ended without writes.
    if (!r->keyExists(verKey)) {
        r->rollback();
        if (lib) lib->Release();
        return TYPE_E_LIBNOTREGISTERED;
    }
    if (SUCCEEDED(loaded)) {
        std::string id = guidToString(libid);
        for (const InterfaceDesc& i : lib->GetDescription()->interfaces) {
            std::string key = "HKCR\\Interface\\" + guidToString(i.iid);
            std::string owner;
            // An interface key is removed only when it still names this library; the
            // case-insensitive compare allows the id to be stored in either letter case.
            if (r->getString(key + "\\TypeLib", "", owner) == ERROR_SUCCESS && strcasecmp(owner.c_str(), id.c_str()) == 0)
                r->deleteTree(key);
        }
        lib->Release();
    }
    // When the library could not be loaded, its interface keys stay and only the version key is
    // removed.
    r->deleteTree(verKey);
    std::vector<std::string> left;
    std::string libKey = "HKCR\\TypeLib\\" + guidToString(libid);
    // The library's key goes only when no version remains under it.
    if (r->enumKeys(libKey, left) == ERROR_SUCCESS && left.empty()) r->deleteTree(libKey);
    // Failures of the deletes are not checked; the commit alone decides the result.
    return r->commit() == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

}  // extern "C"
