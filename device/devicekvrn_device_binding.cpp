// KVRNDevice: binding streamed characters to scene models, and the character list.
#include <iostream>

#include "device/devicekvrn_device.h"
#include "device/devicekvrn_host.h"
#include "math/btangles.h"

using namespace HostSDK;

namespace {

// Written in the reversed form that JointInfo::rotation_order holds; an unbound joint gets the
// same three values.
const int kDefaultOrder[3] = {3, 2, 1};

// A model's "PreRotation" or "PostRotation" as a matrix, composed X first.
Bt3X3FloatMat ModelRotation(FBModel* model, const char* property) {
    double degrees[3] = {0, 0, 0};
    HostGetVectorProperty(model, property, degrees);
    float radians[3];
    for (int k = 0; k < 3; ++k) {
        radians[k] = static_cast<float>(
            static_cast<double>(static_cast<float>(degrees[k]) / 180.0f) * 3.1415926536);
    }
    return BtComposeRotationMatrix(radians, kDefaultOrder);
}

// Searches depth first and tests a model before its children, so a selected parent wins over a
// selected child. Returns null when nothing under model is selected.
FBModel* FirstSelected(FBModel* model) {
    if (HostSelected(model)) {
        return model;
    }
    int n = HostChildCount(model);
    for (int i = 0; i < n; ++i) {
        if (FBModel* found = FirstSelected(HostChild(model, i))) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace

// The first model, depth first from start (the scene root when null), whose full
// name is name.
FBModel* FindModel(const BtStr& name, FBModel* start) {
    if (start == nullptr) {
        start = HostSceneRoot();
    }
    if (HostFullName(start) == name) {
        return start;
    }
    int n = HostChildCount(start);
    for (int i = 0; i < n; ++i) {
        if (FBModel* found = FindModel(name, HostChild(start, i))) {
            return found;
        }
    }
    return nullptr;
}

// Binds character k, from its root joint down, to model and the models below it; a null model
// unbinds the character. A k without a root joint changes nothing. The root's timecode is
// disconnected before the bindings change and connected again after them, so keep the joint
// updates between those two calls.
void KVRNDevice::_bindCharToModel(int k, FBModel* model) {
    int root = _charRootJoint(k);
    if (root < 0) {
        return;
    }
    _disconnectRootTimecode(root);
    BtStr char_prefix = _charJointPrefix(k);
    _bindJointToModel(root, model, char_prefix);
    _bindChildJointsToModel(root, model, char_prefix);
    _connectRootTimecode(root);
    if (model != nullptr) {
        std::cerr << "Bound char " << k << " to model " << HostFullName(model) << "\n";
    } else {
        std::cerr << "Unbound char " << k << "\n";
    }
    _updateConstraints(root);
    _updateAttachedObjectsProperty();
    // Stays set until uiGetCharInfos has handed out the new list.
    _chars_changed = true;
    // Not while an attempt is under way: there is no server to tell yet, and
    // a send into a half-open socket would end the attempt.
    if (!_spectator_mode_enabled && _client != nullptr && _client->_active &&
        !_client->isConnecting()) {
        // An empty model name tells the server that the character was unbound.
        _client->jointAttached(_animation_data.joints[root].name,
                               model != nullptr ? HostFullName(model).toStdString() : "");
    }
}

// Fills the part of a joint's entry that _setTransform uses to turn streamed rotations into the
// model's own. A null model puts the entry back to its defaults, so nothing of an earlier binding
// lingers.
void KVRNDevice::_bindJointToModel(int i, FBModel* model, const BtStr&) {
    JointInfo& entry = _joint_infos[i];
    if (model == nullptr) {
        entry.inv_pre_rotation = 1.0f;
        entry.post_rotation = 1.0f;
        entry.rotation_order[0] = 3;
        entry.rotation_order[1] = 2;
        entry.rotation_order[2] = 1;
        entry.model = nullptr;
        return;
    }
    std::cerr << "Binding joint " << _animation_data.joints[i].name << " to model "
              << HostFullName(model) << "\n";
    Bt3X3FloatMat pre = ModelRotation(model, "PreRotation");
    // For a rotation the transpose is the inverse. It is stored ready-made because _setTransform
    // multiplies by it for every frame it applies.
    Bt3X3FloatMat::_transposeMatrix(&entry.inv_pre_rotation, pre);
    // The host knows more rotation orders than the six rows; any other value
    // binds with the default order.
    int n = HostGetIntProperty(model, "RotationOrder");
    const int* row = (n >= 0 && n < 6) ? RotationOrders::orders()[n] : nullptr;
    if (row != nullptr) {
        // The row is stored back to front, so a row of 1, 2, 3 becomes 3, 2, 1, the same form as
        // kDefaultOrder.
        entry.rotation_order[0] = row[2];
        entry.rotation_order[1] = row[1];
        entry.rotation_order[2] = row[0];
    } else {
        entry.rotation_order[0] = kDefaultOrder[0];
        entry.rotation_order[1] = kDefaultOrder[1];
        entry.rotation_order[2] = kDefaultOrder[2];
    }
    // This one serves the joint's children: _setTransform applies the parent's post-rotation to
    // each child's rotation and position.
    entry.post_rotation = ModelRotation(model, "PostRotation");
    entry.model = model;
}

// Walks the joint table and the model tree together, one level per call. Joints are matched by
// name among the direct children of model; with a null model the whole subtree of joint j is
// unbound.
void KVRNDevice::_bindChildJointsToModel(int j, FBModel* model, const BtStr& char_prefix) {
    for (size_t c = 0; c < _joint_infos.size(); ++c) {
        // A joint listed as its own parent is passed over, since following it would recurse
        // without end.
        if (_joint_infos[c].parent != j || static_cast<int>(c) == j) {
            continue;
        }
        int ci = static_cast<int>(c);
        // Drops the character's prefix, so that with a prefix of "A:" the joint "A:Hips" is looked
        // up as "Hips".
        BtStr base = BtStr(_animation_data.joints[c].name.c_str()).notLeft(char_prefix.length());
        if (model == nullptr) {
            _bindJointToModel(ci, nullptr, char_prefix);
            _bindChildJointsToModel(ci, nullptr, char_prefix);
            continue;
        }
        FBModel* found = nullptr;
        int n = HostChildCount(model);
        for (int i = 0; i < n && found == nullptr; ++i) {
            FBModel* child = HostChild(model, i);
            // A partial match is enough, and the first child that matches is taken, so the order
            // of the children decides between several candidates.
            if (HostFullName(child).contains(base)) {
                found = child;
            }
        }
        if (found != nullptr) {
            _bindJointToModel(ci, found, char_prefix);
            _bindChildJointsToModel(ci, found, char_prefix);
        } else {
            std::cerr << "No model found for " << base << " at " << HostFullName(model) << "\n";
            _bindJointToModel(ci, nullptr, char_prefix);
            // The search for the next joints stays at the same model. A joint that the scene lacks
            // is thus left unbound while the joints below it can still find their models.
            _bindChildJointsToModel(ci, model, char_prefix);
        }
    }
}

// Uses the first selected model in the scene; with no selection the character keeps its present
// binding.
void KVRNDevice::attachCharModel(int k) {
    FBModel* selected = FirstSelected(HostSceneRoot());
    if (selected == nullptr) {
        return;
    }
    _bindCharToModel(k, selected);
}

void KVRNDevice::detachCharModel(int k) {
    _bindCharToModel(k, nullptr);
}

// _applyAnimationData runs this before it clears the joint table, because unbinding still needs
// the old joints and roots.
void KVRNDevice::_detachAll() {
    int n = _charCount();
    for (int k = 0; k < n; ++k) {
        _bindCharToModel(k, nullptr);
    }
}

// Appends to infos without emptying it first. An unbound character is listed with an empty
// model_name.
void KVRNDevice::getCharInfos(BtDArray<CharInfo>* infos) {
    for (int k = 0; k < _charCount(); ++k) {
        int r = _char_roots[k];
        CharInfo info;
        BtStr prefix = _charJointPrefix(k);
        info.name = BtStr(_animation_data.joints[r].name.c_str()).notLeft(prefix.length());
        FBModel* model = _joint_infos[r].model;
        info.model_name = model != nullptr ? HostFullName(model) : BtStr("");
        info.prefix = prefix;
        infos->append(info);
    }
}

// Besides filling the list, this acknowledges the change flag that _bindCharToModel and
// _applyAnimationData set. Callers that must leave the flag alone use getCharInfos.
void KVRNDevice::uiGetCharInfos(BtDArray<CharInfo>* infos) {
    getCharInfos(infos);
    _chars_changed = false;
    std::cerr << "Cleared chars changed\n";
}
