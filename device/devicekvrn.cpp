// The library's entry points and the device's registration with the host.
#include "device/devicekvrn_device.h"
#include "device/devicekvrn_layout.h"

using namespace HostSDK;

// Exposes the C functions through which the host loads the library, and registers the device with
// it. A load operation reaches EntryPointdeviceinput, which registers the device class and its
// layout; the host can then call the registered create function to make a device. The type id is
// set earlier, by a static object built as the library loads.
#define KVRN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class KVRNLibrary : public FBLibrary {
  public:
    bool LibInit() override { return true; }
    bool LibOpen() override { return true; }
    bool LibReady() override { return true; }
    bool LibClose() override { return true; }
    bool LibRelease() override { return true; }
};

// Constructed when the library is loaded, which registers it with the host.
KVRNLibrary g_library;

// The class-wide type id, taken from the host's counter when the library loads.
struct TypeIdAtLoad {
    // TypeInfo starts as a constant zero, which is in place before any constructor runs, so this
    // value is not overwritten later.
    TypeIdAtLoad() { KVRNDevice::TypeInfo = FBPlug::mGlobalTypeInfo++; }
} g_type_id_at_load;

}  // namespace

KVRN_EXPORT HIObject RegisterDeviceDEVICEINPUT__CLASSCreate(HIObject, const char* name, void*) {
    KVRNDevice* device = new KVRNDevice(name);
    device->mAllocated = true;
    device->SetClassName("KVRNDevice");
    // A device that fails to set itself up is deleted here, and the caller gets a null handle.
    if (!device->FBCreate()) {
        device->FBDelete();
        return nullptr;
    }
    return device->GetHIObject();
}

void FBModuleKVRNDevice() {
    // The flags make repeated load operations harmless: each registration is made once per
    // process.
    static bool boxes_registered = false;
    static bool storable_registered = false;
    if (!boxes_registered) {
        FBObject_Register("Boxes/Devices", "Brelt Device", "Brelt Streaming Data Device",
                          RegisterDeviceDEVICEINPUT__CLASSCreate, true, "device_noicon.png");
        boxes_registered = true;
    }
    if (!storable_registered) {
        FBObject_Register("FbxStorable/Device", "KVRNDevice", "Brelt Streaming Data Device",
                          RegisterDeviceDEVICEINPUT__CLASSCreate, true, "device_noicon.png");
        storable_registered = true;
    }
}

KVRN_EXPORT void EntryPointdeviceinput(kFBDllOperation op) {
    // Every operation other than 0 is ignored.
    if (static_cast<int>(op) == 0) {
        FBModuleKVRNDevice();
        FBModuleKVRNDeviceLayout();
    }
}

KVRN_EXPORT bool LIBRARY_INIT() {
    return g_library.LibInit();
}

KVRN_EXPORT void KdsoInitdeviceinput() {
    EntryPointdeviceinput(kFBDllLoad);
}

KVRN_EXPORT void KdsoDonedeviceinput() {
    EntryPointdeviceinput(kFBDllUnLoad);
}
