// KVRNDevice: joint properties carried onto the bound scene models when a take
// is keyed.
#include "device/devicekvrn_device.h"
#include "device/devicekvrn_host.h"

using namespace HostSDK;

// Empty values are skipped, so they neither create a property nor blank an existing one. _keyTake
// calls this after _removeAllKeys, which removes user properties of the same names; one that
// remains is reused and its text overwritten.
void KVRNDevice::_addPropertiesToAttachedModels() {
    for (JointInfo& entry : _joint_infos) {
        if (entry.model == nullptr) {
            continue;
        }
        for (const auto& property : entry.properties) {
            if (property.second.length() == 0) {
                continue;
            }
            FBProperty* p = HostFindProperty(entry.model, property.first);
            if (p == nullptr) {
                p = HostCreateTextProperty(entry.model, property.first, true, true);
            }
            if (p != nullptr) {
                HostSetText(p, property.second);
            }
        }
    }
}
