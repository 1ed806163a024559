// The module's entry points for creating the control: the class factory, DllGetClassObject,
// DllCanUnloadNow, and the event loop for hosts that wait.

#include <tessaline/events.hpp>

#include <chrono>

#include "automation/src/boundary.hpp"
#include "automation/src/module.hpp"
#include "automation/src/object.hpp"

namespace tessaline::automation {

ModuleCounts& Counts() {
    // Built at the first call, so code that runs during static initialization already finds the
    // counts.
    static ModuleCounts counts;
    return counts;
}

namespace {

// One factory for the module's life; its references keep the module loaded.
HRESULT FactoryQueryInterface(IClassFactory* self, const IID* riid, void** ppv);
std::uint32_t FactoryAddRef(IClassFactory*) {
    // fetch_add returns the count before the addition, so 1 is added to report the count after it.
    return static_cast<std::uint32_t>(Counts().factoryReferences.fetch_add(1) + 1);
}
std::uint32_t FactoryRelease(IClassFactory*) {
    return static_cast<std::uint32_t>(Counts().factoryReferences.fetch_sub(1) - 1);
}

HRESULT CreateInstance(IClassFactory*, IUnknown* outer, const IID* riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Aggregation would need every face to forward its IUnknown calls to outer, which the control
    // does not do.
    if (outer) return CLASS_E_NOAGGREGATION;
    return CreateControl(riid, ppv);
}

HRESULT LockServer(IClassFactory*, BOOL lock) {
    if (lock) {
        Counts().locks.fetch_add(1);
        return S_OK;
    }
    // An unlock without a lock changes nothing.
    std::int64_t held = Counts().locks.load();
    // A failed exchange reloads held, so the test for a positive count is made anew. With one lock
    // and two unlocks at once, one takes 1 to 0 and the other reloads 0 and stops.
    while (held > 0 && !Counts().locks.compare_exchange_weak(held, held - 1)) {
    }
    return S_OK;
}

const IClassFactoryVtbl kFactoryTable = {FactoryQueryInterface, FactoryAddRef, FactoryRelease, CreateInstance,
                                          LockServer};
// Static storage: a reference count of 0 lets the module go but destroys nothing, so the factory
// can be handed out again.
IClassFactory factory{&kFactoryTable};

HRESULT FactoryQueryInterface(IClassFactory* self, const IID* riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!riid) return E_POINTER;
    if (!SameGuid(riid, TessalineIidIUnknown()) && !SameGuid(riid, TessalineIidIClassFactory())) return E_NOINTERFACE;
    // The count rises only once the interface is known to be supported, so a refused query leaves
    // nothing to release.
    FactoryAddRef(self);
    *ppv = self;
    return S_OK;
}

}  // namespace
}  // namespace tessaline::automation

using namespace tessaline::automation;

TESSALINE_AUTOMATION_EXPORT HRESULT DllGetClassObject(const CLSID* rclsid, const IID* riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!rclsid || !riid) return E_POINTER;
    if (!SameGuid(rclsid, tessaline::identity::kClassId)) return CLASS_E_CLASSNOTAVAILABLE;
    return FactoryQueryInterface(&factory, riid, ppv);
}

TESSALINE_AUTOMATION_EXPORT HRESULT DllCanUnloadNow(void) {
    const ModuleCounts& c = Counts();
    // S_FALSE is a success code meaning no, so callers must compare with S_OK.
    return c.objects.load() == 0 && c.factoryReferences.load() == 0 && c.locks.load() == 0 ? S_OK : S_FALSE;
}

TESSALINE_AUTOMATION_EXPORT HRESULT TessalineProcessPendingEvents(uint32_t milliseconds) {
    // Handlers run by the loop may throw, and Guard turns that into an HRESULT for the C caller.
    return Guard([&] {
        tessaline::ProcessPendingEvents(std::chrono::milliseconds(milliseconds));
        return S_OK;
    });
}
