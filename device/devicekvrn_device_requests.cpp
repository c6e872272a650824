// KVRNDevice: server requests, joint properties, attached objects, spectator
// mode.
#include <iostream>
#include <string>

#include "device/devicekvrn_device.h"
#include "device/devicekvrn_host.h"

using namespace HostSDK;

// Carries joint property values, attachment requests and the spectator flag between the device's
// own state and the host's properties. A joint property lives twice, in the joint's map and as a
// text property on the device, and a short-lived handler changes both. An attachment request is
// resolved to a character number and a model, which go to _bindCharToModel. The attached object
// lists are filled from the models in _joint_infos, so the table leads and the lists follow. The
// spectator flag runs both ways, and _ui_active keeps the device's own write from being read back
// as a user's edit.
FBModel* FindModel(const BtStr& name, FBModel* start);

namespace {

// Changes the device's text property "<joint> <name>" together with the joint's
// property map. Made on the stack for one joint.
template <class Policy>
class BasicJointPropertyHandler {
  public:
    // Keeps the raw map pointer, so the handler must not outlive a resize of the table that holds
    // the map.
    BasicJointPropertyHandler(FBComponent* component, const BtStr& joint,
                              std::map<BtStr, BtStr>* properties)
        : _component(component), _joint(joint), _properties(properties) {}

    // An empty value deletes and any other value stores. For joint "Hips" and name "color" the
    // device property is "Hips color". The map is changed even when a user property or a non-text
    // property already has that name; that property itself is left untouched.
    void set(const BtStr& name, const BtStr& value) {
        BtStr p = _joint + " " + name;
        FBProperty* existing = Policy::find(_component, p);
        FBProperty* writable = nullptr;
        if (existing != nullptr) {
            if (Policy::isUser(existing)) {
                std::cerr << "Property " << p << " was a user property.\n";
            } else if (!Policy::isText(existing)) {
                std::cerr << "Property " << p << " wasn't a string\n";
            } else {
                writable = existing;
            }
        }
        if (value.length() == 0) {
            _properties->erase(name);
            if (writable != nullptr) {
                Policy::remove(_component, writable);
            }
            return;
        }
        (*_properties)[name] = value;
        // Only a missing property is created. One of the wrong kind leaves writable null, so the
        // write below is skipped. The map already holds the value if creation fails.
        if (existing == nullptr) {
            writable = Policy::create(_component, p);
            if (writable == nullptr) {
                std::cerr << "Couldn't create property " << p << "\n";
                return;
            }
        }
        if (writable != nullptr) {
            Policy::setText(writable, value);
        }
    }

  private:
    FBComponent* _component;
    BtStr _joint;
    std::map<BtStr, BtStr>* _properties;
};

struct JointPropertyHandlerPolicy {
    static FBProperty* find(FBComponent* c, const BtStr& name) { return HostFindProperty(c, name); }
    static bool isUser(FBProperty* p) { return HostIsUserProperty(p); }
    static bool isText(FBProperty* p) { return HostIsTextProperty(p); }
    static void remove(FBComponent* c, FBProperty* p) { HostRemoveProperty(c, p); }
    static FBProperty* create(FBComponent* c, const BtStr& name) {
        return HostCreateTextProperty(c, name, false, false);
    }
    static void setText(FBProperty* p, const BtStr& value) { HostSetText(p, value); }
};

typedef BasicJointPropertyHandler<JointPropertyHandlerPolicy> JointPropertyHandler;

}  // namespace

// ---- joint properties ----

void KVRNDevice::_handleJointPropertyRequest(const KVRNClass::JointPropertyValue& request) {
    setJointPropertyValue(BtStr(request.joint_name.c_str()), BtStr(request.property_name.c_str()),
                          BtStr(request.value.c_str()));
}

void KVRNDevice::setJointPropertyValue(const BtStr& joint, const BtStr& name, const BtStr& value) {
    int i = _findJointWithName(joint);
    // The lookup searches the description, while the index is used on _joint_infos, so it is
    // checked against that table's size as well.
    if (i < 0 || i >= static_cast<int>(_joint_infos.size())) {
        std::cerr << "Invalid joint name for set property request: " << joint << "\n";
        return;
    }
    JointPropertyHandler handler(this, joint, &_joint_infos[i].properties);
    handler.set(name, value);
}

// Deletes by setting each value to empty, so map entries and device properties go together. The
// description must still hold the joint names, since the property names are built from them.
void KVRNDevice::_destroyJointProperties() {
    for (size_t i = 0; i < _joint_infos.size() && i < _animation_data.joints.size(); ++i) {
        // The names are copied first because set() erases from the map, which would invalidate the
        // iterator of a loop running over it.
        std::vector<BtStr> names;
        for (const auto& entry : _joint_infos[i].properties) {
            names.push_back(entry.first);
        }
        JointPropertyHandler handler(this, BtStr(_animation_data.joints[i].name.c_str()),
                                     &_joint_infos[i].properties);
        for (const BtStr& name : names) {
            handler.set(name, BtStr(""));
        }
    }
}

// ---- attached objects ----

void KVRNDevice::_createAttachedObjectProperties() {
    BtDArray<CharInfo> infos;
    getCharInfos(&infos);
    // Names count from 1 and characters from 0, so character 0 belongs to "Attached Object 1".
    for (int k = 1; k <= infos.count(); ++k) {
        BtStr name;
        name.setF("Attached Object %d", k);
        FBProperty* p = HostCreateObjectListProperty(this, name, true);
        if (p != nullptr) {
            _attached_object_properties.push_back(p);
        }
    }
}

void KVRNDevice::_destroyAttachedObjectProperties() {
    for (FBProperty* p : _attached_object_properties) {
        HostRemoveProperty(this, p);
    }
    _attached_object_properties.clear();
}

void KVRNDevice::_removeExtraAttachedObjectProperties() {
    // Collected first and removed afterwards, because removal would change the list that the index
    // loop is counting through. Properties are found by name, so those that
    // _attached_object_properties does not hold go too.
    std::vector<FBProperty*> extra;
    int n = HostPropertyCount(this);
    for (int i = 0; i < n; ++i) {
        FBProperty* p = HostPropertyAt(this, i);
        // The 16 characters include the trailing space, so "Attached Object 2" matches and
        // "Attached Objects" does not.
        if (HostPropertyName(p).nCmp("Attached Object ", 16) == 0) {
            extra.push_back(p);
        }
    }
    for (FBProperty* p : extra) {
        std::cerr << "Removing " << HostPropertyName(p) << "\n";
        HostRemoveProperty(this, p);
    }
}

void KVRNDevice::_updateAttachedObjectsProperty() {
    if (_attached_objects_property == nullptr) {
        return;
    }
    HostObjectListClear(_attached_objects_property);
    for (int k = 0; k < _charCount(); ++k) {
        FBModel* m = _joint_infos[_char_roots[k]].model;
        if (m != nullptr) {
            HostObjectListAdd(_attached_objects_property, m);
        }
        // Continues rather than stops, since the combined list still needs the models of the later
        // characters.
        if (k >= static_cast<int>(_attached_object_properties.size())) {
            continue;
        }
        FBProperty* p = _attached_object_properties[k];
        // An empty list gives null, so an unbound character whose list is empty compares equal
        // below and nothing is edited.
        FBComponent* current = HostObjectListCount(p) == 1 ? HostObjectListAt(p, 0) : nullptr;
        if (current != m) {
            if (current != nullptr) {
                HostObjectListRemove(p, current);
            }
            if (m != nullptr) {
                HostObjectListAdd(p, m);
            }
        }
    }
}

// ---- attachment requests ----

void KVRNDevice::_handleAttachmentRequest(const AttachmentRequest& request) {
    // Only a character's root joint is accepted; the name of any other joint gives -1.
    int k = _rootJointCharNum(request.joint_name);
    if (k < 0) {
        std::cerr << "Invalid joint name for attach request.\n";
        return;
    }
    FBModel* m = FindModel(request.model_name, nullptr);
    if (m == nullptr) {
        std::cerr << "Invalid model name for attach request: " << request.model_name << "\n";
        return;
    }
    _bindCharToModel(k, m);
    std::cerr << "Bound char " << k << " to model.\n";
}

// ---- spectator mode ----

void KVRNDevice::_updateSpectatorModeProperty() {
    std::cerr << "Setting spectator mode property to " << (_spectator_mode_enabled ? 1 : 0) << "\n";
    if (_spectator_mode_property != nullptr) {
        // The old value is put back rather than false, so a caller that had already set the flag
        // keeps it set.
        bool was_active = _ui_active.exchange(true);
        HostSetBool(_spectator_mode_property, _spectator_mode_enabled);
        _ui_active = was_active;
    }
}

bool KVRNDevice::PlugDataNotify(FBConnectionAction action, FBPlug* plug, void* data, void* old_data,
                                int data_size) {
    if (!_ui_active && action == kFBDataChanged && plug != nullptr &&
        _spectator_mode_property != nullptr && HostSamePlug(plug, _spectator_mode_property)) {
        _spectator_mode_enabled = HostGetBool(_spectator_mode_property);
    }
    return FBDevice::PlugDataNotify(action, plug, data, old_data, data_size);
}
