/*
 * Tests the COM object support through one class, Foo, which exposes IFoo and IBar through an
 * interface table. Foo is registered with the module that testModule builds for CLSID_Foo. The
 * tests check that each live object and each factory held from outside keeps a module lock. They
 * also check that QueryInterface gives one identity, that AddRef and Release hold up under
 * threads, and that an aggregated Foo hands its reference counting to its outer object. The static
 * Foo::alive counter and the one static module are shared by every test, so each test must release
 * all it creates before the next begins.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/com/object.h"

namespace {

// IID_IFoo and IID_IBar differ only in their last byte, so the interface lookup has to compare
// every byte to tell them apart.
constexpr IID IID_IFoo = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID IID_IBar = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr CLSID CLSID_Foo = {0x11111111, 0x2222, 0x3333, {9, 9, 9, 9, 9, 9, 9, 9}};

struct IFoo : IUnknown {
    virtual int STDMETHODCALLTYPE foo() = 0;
};
struct IBar : IUnknown {
    virtual int STDMETHODCALLTYPE bar() = 0;
};

// Declared ahead of Foo because the two refer to each other: Foo's constructor needs the module,
// and the module's class table needs Foo::create.
morvik::com::Module& testModule();

class Foo : public morvik::com::ObjectRoot, public IFoo, public IBar {
public:
    // alive counts constructed Foo objects that are not yet destroyed; the tests read it to prove
    // that a final Release or a refused creation really deletes the object.
    Foo() : ObjectRoot(testModule()) { ++alive; }
    ~Foo() override { --alive; }
    int STDMETHODCALLTYPE foo() override { return 1; }
    int STDMETHODCALLTYPE bar() override { return 2; }
    static int alive;
    // The aggregation tests show what createObject does: it refuses an outer object unless
    // IID_IUnknown is asked for, and it destroys the object it built whenever it returns a
    // failure.
    static HRESULT create(IUnknown* outer, REFIID riid, void** object) {
        return morvik::com::createObject<Foo>(outer, riid, object);
    }
    MORVIK_COM_INTERFACES(Foo, MORVIK_COM_ENTRY(Foo, IFoo), MORVIK_COM_ENTRY(Foo, IBar))
};
int Foo::alive = 0;

morvik::com::Module& testModule() {
    // A function-local static, built on the first call and shared by all tests, so lock counts and
    // the cached factory carry over from one test to the next.
    static morvik::com::Module module({{&CLSID_Foo, &Foo::create}});
    return module;
}

// An outer object that aggregates a Foo and exposes its IBar as its own.
struct Outer : IUnknown {
    // Starts at 1 for the outer's own stack-held reference; Release only counts down, because the
    // object lives on the stack.
    ULONG refs = 1;
    // Receives the inner Foo's own IUnknown when it is created with IID_IUnknown; releasing this
    // pointer is what destroys the Foo.
    IUnknown* inner = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        // The IBar handed out here belongs to the inner Foo, but its AddRef goes to this outer
        // object, which is why refs rises from 1 to 2 in the test.
        if (riid == IID_IBar) return inner->QueryInterface(riid, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

}  // namespace

// Asserts zero locks first, so it relies on no earlier test leaving an object or factory alive.
TEST(Objects, InterfaceTableIdentityAndModuleLock) {
    ASSERT_EQ(testModule().lockCount(), 0);
    IFoo* foo = nullptr;
    ASSERT_EQ(Foo::create(nullptr, IID_IFoo, reinterpret_cast<void**>(&foo)), S_OK);
    EXPECT_EQ(testModule().lockCount(), 1);  // one lock per live object
    EXPECT_EQ(testModule().canUnloadNow(), S_FALSE);
    IBar* bar = nullptr;
    ASSERT_EQ(foo->QueryInterface(IID_IBar, reinterpret_cast<void**>(&bar)), S_OK);
    EXPECT_EQ(bar->bar(), 2);
    IUnknown* u1 = nullptr;
    IUnknown* u2 = nullptr;
    // Each successful QueryInterface adds one reference, so foo, bar, u1 and u2 make four; after
    // three Releases, foo's Release returns 0.
    foo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1));
    bar->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2));
    EXPECT_EQ(u1, u2);  // one identity whatever interface is asked
    // Starts non-null so the test can show that a failed QueryInterface clears the out pointer.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(foo->QueryInterface(IID_IDispatch, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(foo->QueryInterface(IID_IFoo, nullptr), E_POINTER);
    u1->Release();
    u2->Release();
    bar->Release();
    EXPECT_EQ(foo->Release(), 0u);
    EXPECT_EQ(Foo::alive, 0);
    EXPECT_EQ(testModule().canUnloadNow(), S_OK);
}

// Four threads each run 20000 AddRef/Release pairs; every pair leaves the count where it was, so
// the last Release reaches 0 only if no update was lost.
TEST(Objects, CountsAreInterlocked) {
    IFoo* foo = nullptr;
    ASSERT_EQ(Foo::create(nullptr, IID_IFoo, reinterpret_cast<void**>(&foo)), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([foo] {
            for (int i = 0; i < 20000; ++i) {
                foo->AddRef();
                foo->Release();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(foo->Release(), 0u);
    EXPECT_EQ(Foo::alive, 0);
}

TEST(Objects, AggregatedObjectDelegatesToItsOuter) {
    Outer outer;
    // Asking for IFoo with an outer is refused, and alive stays 0, so the object built for the
    // request was destroyed.
    EXPECT_EQ(Foo::create(&outer, IID_IFoo, reinterpret_cast<void**>(&outer.inner)), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(Foo::alive, 0);
    ASSERT_EQ(Foo::create(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    IBar* bar = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IBar, reinterpret_cast<void**>(&bar)), S_OK);
    EXPECT_EQ(outer.refs, 2u);  // the reference went to the outer object
    IUnknown* identity = nullptr;
    bar->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    bar->Release();
    EXPECT_EQ(outer.refs, 1u);
    EXPECT_EQ(Foo::alive, 1);
    // The outer's IBar references were counted on the outer, so the inner Foo still has just its
    // own reference, and this Release drops it to 0.
    EXPECT_EQ(outer.inner->Release(), 0u);  // the inner unknown owns the object
    EXPECT_EQ(Foo::alive, 0);
}

TEST(Objects, CachedClassFactoryAndServerLocks) {
    void* none = reinterpret_cast<void*>(1);
    // IID_IFoo is passed as a class id here; it is not in the module's table, and the out pointer
    // is still cleared.
    EXPECT_EQ(testModule().getClassObject(IID_IFoo, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);
    IClassFactory* f1 = nullptr;
    IClassFactory* f2 = nullptr;
    ASSERT_EQ(testModule().getClassObject(CLSID_Foo, IID_IClassFactory, reinterpret_cast<void**>(&f1)), S_OK);
    // The factory is made on the first request and adds one lock while it is held from outside;
    // the second request returns the same factory without adding another lock.
    EXPECT_EQ(testModule().lockCount(), 1);  // held from outside
    ASSERT_EQ(testModule().getClassObject(CLSID_Foo, IID_IClassFactory, reinterpret_cast<void**>(&f2)), S_OK);
    EXPECT_EQ(f1, f2);  // made once
    EXPECT_EQ(testModule().lockCount(), 1);
    f2->Release();
    EXPECT_EQ(testModule().lockCount(), 1);
    f1->Release();
    EXPECT_EQ(testModule().lockCount(), 0);  // only the module's own reference left

    ASSERT_EQ(testModule().getClassObject(CLSID_Foo, IID_IClassFactory, reinterpret_cast<void**>(&f1)), S_OK);
    // LockServer(TRUE) keeps the module from unloading even after the last factory reference is
    // released.
    f1->LockServer(TRUE);
    f1->Release();
    EXPECT_EQ(testModule().canUnloadNow(), S_FALSE);
    IFoo* foo = nullptr;
    // The result goes unchecked; this fetches the factory that is already cached.
    testModule().getClassObject(CLSID_Foo, IID_IClassFactory, reinterpret_cast<void**>(&f1));
    EXPECT_EQ(f1->CreateInstance(nullptr, IID_IFoo, reinterpret_cast<void**>(&foo)), S_OK);
    EXPECT_EQ(f1->CreateInstance(nullptr, IID_IFoo, nullptr), E_POINTER);
    Outer outer;
    EXPECT_EQ(f1->CreateInstance(&outer, IID_IFoo, &none), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(f1->CreateInstance(nullptr, IID_IDispatch, &none), E_NOINTERFACE);
    // Only the object from the first CreateInstance is still alive; those from the refused
    // aggregation and the unknown interface were built and then destroyed.
    EXPECT_EQ(Foo::alive, 1);  // the refused object was destroyed
    f1->LockServer(FALSE);
    f1->Release();
    // With the server lock and the factory reference both gone, the one lock left belongs to foo.
    EXPECT_EQ(testModule().lockCount(), 1);
    foo->Release();
    EXPECT_EQ(testModule().canUnloadNow(), S_OK);
    // term is called last, once nothing is alive and the module reports that it can unload.
    testModule().term();
}
