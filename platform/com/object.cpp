/*
 * Implements the module's lazily made class factories, the object root's non-delegating IUnknown
 * and the class factory's members. Live object roots, factories referenced from outside and
 * LockServer all add to the one module count that canUnloadNow reads.
 */
#include "platform/com/object.h"

namespace morvik::com {

Module::Module(std::vector<ObjectMapEntry> objectMap) : map_(std::move(objectMap)), factories_(map_.size(), nullptr) {}

Module::~Module() { term(); }

// Finds the map entry by linear search. Its factory is made once under the mutex, so concurrent
// first requests share one, and QueryInterface adds the caller's reference.
HRESULT Module::getClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    for (size_t i = 0; i < map_.size(); ++i) {
        if (*map_[i].clsid != clsid) continue;
        ClassFactory* factory;
        {
            std::lock_guard<std::mutex> guard(classObjectLock_);
            if (!factories_[i]) {
                factories_[i] = new (std::nothrow) ClassFactory(*this, map_[i].create);
                if (!factories_[i]) return E_OUTOFMEMORY;
            }
            factory = factories_[i];
        }
        return factory->QueryInterface(riid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Drops the module's own reference to each factory; a factory still held outside lives until its
// last Release.
void Module::term() {
    std::lock_guard<std::mutex> guard(classObjectLock_);
    for (ClassFactory*& f : factories_) {
        if (f) f->Release();
        f = nullptr;
    }
}

HRESULT ObjectRoot::innerQueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // When aggregated, IUnknown yields the inner unknown so the outer object controls this
    // object's lifetime. Otherwise the identity, the first table entry, is returned.
    IUnknown* found = riid == IID_IUnknown ? (outer_ ? &inner_ : identity()) : findInterface(riid);
    if (!found) return E_NOINTERFACE;
    found->AddRef();
    *object = found;
    return S_OK;
}

HRESULT ObjectRoot::Inner::QueryInterface(REFIID riid, void** object) { return self->innerQueryInterface(riid, object); }
ULONG ObjectRoot::Inner::AddRef() { return self->innerAddRef(); }
ULONG ObjectRoot::Inner::Release() { return self->innerRelease(); }

HRESULT ClassFactory::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        AddRef();
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG ClassFactory::AddRef() {
    ULONG n = ++refs_;
    if (n == 2) module_.lock();
    return n;
}

// Example: getClassObject takes the count from 1 to 2 and locks; the caller's Release brings it to
// 1 and unlocks; term's Release brings it to 0 and deletes the factory.
ULONG ClassFactory::Release() {
    ULONG n = --refs_;
    if (n == 1) module_.unlock();
    if (n == 0) delete this;
    return n;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    return create_(outer, riid, object);
}

HRESULT ClassFactory::LockServer(BOOL lock) {
    if (lock) module_.lock();
    else module_.unlock();
    return S_OK;
}

}  // namespace morvik::com
