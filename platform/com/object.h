// Building blocks for COM objects: the module (its lock count and its cached
// class factories), the object root (interlocked count, interface table,
// aggregation, module lock, critical section) and the class factory.
#pragma once
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com/interfaces.h"

namespace morvik::com {

// Makes a new object of one class: plain, or aggregated into `outer`.
typedef HRESULT (*CreatorFunction)(IUnknown* outer, REFIID riid, void** object);

// One entry of a module's object map: a creatable class.
struct ObjectMapEntry {
    const CLSID* clsid;
    CreatorFunction create;
};

class ClassFactory;

// One per library that serves COM objects. Every live object and every
// server lock counts; the library may be unloaded when the count is 0.
class Module {
public:
    explicit Module(std::vector<ObjectMapEntry> objectMap = {});
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    LONG lock() { return ++locks_; }
    LONG unlock() { return --locks_; }
    LONG lockCount() const { return locks_.load(); }

    // The class object for clsid, made once and kept until term();
    // CLASS_E_CLASSNOTAVAILABLE for a class not in the map.
    HRESULT getClassObject(REFCLSID clsid, REFIID riid, void** object);
    // S_OK when nothing holds the module, else S_FALSE.
    HRESULT canUnloadNow() const { return lockCount() == 0 ? S_OK : S_FALSE; }
    // Releases the cached class factories.
    void term();

private:
    std::atomic<LONG> locks_{0};
    std::vector<ObjectMapEntry> map_;
    std::vector<ClassFactory*> factories_;
    std::mutex classObjectLock_;
};

// A recursive lock that lives and dies with its object.
class CriticalSection {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
private:
    std::recursive_mutex mutex_;
};

// The object's own interfaces: for each, its identifier and how to reach it
// from the object. IUnknown is answered by the root itself.
template <class T>
struct InterfaceEntry {
    const IID* iid;
    IUnknown* (*get)(T* self);
};
template <class T, class I>
IUnknown* interfaceOf(T* self) {
    return static_cast<I*>(self);
}
// An interface reached through one of the object's interfaces (IDispatch
// through a dual interface).
template <class T, class I, class Via>
IUnknown* interfaceVia(T* self) {
    return static_cast<I*>(static_cast<Via*>(self));
}

// The root of every object: reference count, module lock, aggregation.
// A class derives from it and from its interfaces, names its interfaces with
// MORVIK_COM_INTERFACES and gets its IUnknown members from MORVIK_COM_UNKNOWN.
class ObjectRoot {
public:
    explicit ObjectRoot(Module& module) : module_(module) {
        inner_.self = this;
        module_.lock();
    }
    virtual ~ObjectRoot() { module_.unlock(); }
    ObjectRoot(const ObjectRoot&) = delete;
    ObjectRoot& operator=(const ObjectRoot&) = delete;

    // The non-delegating members: the object's own identity.
    HRESULT innerQueryInterface(REFIID riid, void** object);
    ULONG innerAddRef() { return ++refs_; }
    ULONG innerRelease() {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    // The inner unknown handed to an aggregating outer object.
    IUnknown* innerUnknown() { return &inner_; }
    // Aggregated objects send their IUnknown calls to the outer object.
    void setOuter(IUnknown* outer) { outer_ = outer; }
    ULONG refCount() const { return refs_.load(); }

    // What MORVIK_COM_UNKNOWN forwards to.
    HRESULT outerQueryInterface(REFIID riid, void** object) {
        return outer_ ? outer_->QueryInterface(riid, object) : innerQueryInterface(riid, object);
    }
    ULONG outerAddRef() { return outer_ ? outer_->AddRef() : innerAddRef(); }
    ULONG outerRelease() { return outer_ ? outer_->Release() : innerRelease(); }

    CriticalSection& criticalSection() { return cs_; }

protected:
    // One of the object's interfaces (not IUnknown); null when it has none.
    virtual IUnknown* findInterface(REFIID riid) = 0;
    // The object's IUnknown identity when it is not aggregated.
    virtual IUnknown* identity() = 0;

private:
    struct Inner : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
        ULONG STDMETHODCALLTYPE AddRef() override;
        ULONG STDMETHODCALLTYPE Release() override;
        ObjectRoot* self = nullptr;
    };
    Inner inner_;
    Module& module_;
    std::atomic<ULONG> refs_{0};
    IUnknown* outer_ = nullptr;
    CriticalSection cs_;
};

// Creates a T(args...), plain or aggregated, and queries it for riid. An
// aggregated object may only be asked for IUnknown (its inner unknown).
template <class T, class... A>
HRESULT createObject(IUnknown* outer, REFIID riid, void** object, A&&... args) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    T* p = new (std::nothrow) T(std::forward<A>(args)...);
    if (!p) return E_OUTOFMEMORY;
    p->innerAddRef();
    HRESULT hr;
    if (outer) {
        p->setOuter(outer);
        *object = p->innerUnknown();
        p->innerAddRef();
        hr = S_OK;
    } else {
        hr = p->innerQueryInterface(riid, object);
    }
    p->innerRelease();
    return hr;
}

// Creates a T and hands out interface I with one reference.
template <class T, class I, class... A>
HRESULT createObjectAs(I** object, A&&... args) {
    if (!object) return E_POINTER;
    *object = nullptr;
    T* p = new (std::nothrow) T(std::forward<A>(args)...);
    if (!p) return E_OUTOFMEMORY;
    p->innerAddRef();
    *object = static_cast<I*>(p);
    return S_OK;
}

// The cached class factory of one class. Its count going from 1 to 2 (the
// module's own reference plus one outside) locks the module; back to 1 unlocks it.
class ClassFactory final : public IClassFactory {
public:
    ClassFactory(Module& module, CreatorFunction create) : module_(module), create_(create) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;
private:
    Module& module_;
    CreatorFunction create_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace morvik::com

// Inside a class deriving from ObjectRoot and its interfaces: the table of
// its interfaces (the first is also its IUnknown identity).
#define MORVIK_COM_INTERFACES(Self, ...)                                                       \
protected:                                                                                     \
    IUnknown* findInterface(REFIID riid) override {                                            \
        const ::morvik::com::InterfaceEntry<Self> table[] = {__VA_ARGS__};                     \
        for (const auto& e : table)                                                            \
            if (*e.iid == riid) return e.get(this);                                            \
        return nullptr;                                                                        \
    }                                                                                          \
    IUnknown* identity() override {                                                            \
        const ::morvik::com::InterfaceEntry<Self> table[] = {__VA_ARGS__};                     \
        return table[0].get(this);                                                             \
    }                                                                                          \
public:                                                                                        \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {           \
        return outerQueryInterface(riid, object);                                              \
    }                                                                                          \
    ULONG STDMETHODCALLTYPE AddRef() override { return outerAddRef(); }                        \
    ULONG STDMETHODCALLTYPE Release() override { return outerRelease(); }

#define MORVIK_COM_ENTRY(Self, I) {&IID_##I, &::morvik::com::interfaceOf<Self, I>}
#define MORVIK_COM_ENTRY_VIA(Self, I, Via) {&IID_##I, &::morvik::com::interfaceVia<Self, I, Via>}
