// KVRNDevice: keeping the bindings consistent with the user's scene edits.
//
// Both notifications ignore what the device itself does to the scene: every
// operation of the device that edits the scene runs with _ui_active set
// (UI idle, the layout's handlers, the plug handling below).
#include <algorithm>
#include <iostream>
#include <string>

#include "device/devicekvrn_device.h"
#include "device/devicekvrn_host.h"

using namespace HostSDK;

void KVRNDevice::EventSceneChange(HISender, HKEvent event) {
    if (_ui_active || event == nullptr) {
        return;
    }
    int type = 0;
    FBModel* model = HostSceneChangeModel(event, &type);
    if ((type != 1 && type != 5) || model == nullptr) {
        return;
    }
    lock("KVRNDevice::EventSceneChange", false);
    // Several characters may be bound to one hierarchy, so a model can drive
    // more than one joint; each of them lets go of it, or a destroyed model
    // would stay behind in the others.
    size_t n = std::min(_joint_infos.size(), _animation_data.joints.size());
    for (size_t j = 0; j < n; ++j) {
        if (_joint_infos[j].model != model) {
            continue;
        }
        const std::string& parent = _animation_data.joints[j].parent_name;
        if (type == 1) {
            std::cerr << "DestroyEvent\n";
        } else {
            std::cerr << "RemoveChildEvent:"
                      << " parent = " << parent << "\n";
            if (parent.empty()) {
                continue;  // a character root keeps its model wherever it goes
            }
        }
        std::cerr << "Joint " << _animation_data.joints[j].name << " removed.\n";
        _chars_changed = true;
        _joint_infos[j].model = nullptr;
    }
    unlock(false);
}

bool KVRNDevice::PlugNotify(FBConnectionAction action, FBPlug* plug, int, FBPlug*, FBConnectionType,
                            FBPlug*) {
    if ((action == kFBConnectedSrc || action == kFBDisconnectedSrc) && !_ui_active &&
        plug != nullptr) {
        _ui_active = true;
        lock("KVRNDevice::PlugNotify", false);
        _handlePlugChange(*plug, action);
        unlock(false);
        _ui_active = false;
    }
    return true;
}

void KVRNDevice::_handlePlugChange(FBPlug& plug, FBConnectionAction action) {
    int k = -1;
    for (size_t i = 0; i < _attached_object_properties.size() && k < 0; ++i) {
        if (HostSamePlug(_attached_object_properties[i], &plug)) {
            k = static_cast<int>(i);
        }
    }
    int root = _charRootJoint(k);
    if (k < 0 || root < 0 || root >= static_cast<int>(_joint_infos.size())) {
        return;
    }
    FBModel* m = nullptr;
    if (static_cast<int>(action) == 4) {
        FBProperty* p = _attached_object_properties[k];
        m = HostAsModel(HostObjectListCount(p) > 0 ? HostObjectListAt(p, 0) : nullptr);
        if (_joint_infos[root].model == m) {
            std::cerr << "Already bound\n";
            return;
        }
    } else if (_joint_infos[root].model == nullptr) {
        std::cerr << "Already unbound\n";
        return;
    }
    _bindCharToModel(k, m);
}
