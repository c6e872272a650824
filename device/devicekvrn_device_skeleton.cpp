// KVRNDevice: the joint table, characters, output nodes and created skeletons.
#include <iostream>
#include <map>
#include <utility>

#include "device/devicekvrn_device.h"
#include "device/devicekvrn_host.h"
#include "math/btangles.h"

using namespace HostSDK;

namespace {

// Turns the skeleton description into the joint table and builds on it the character numbers,
// output nodes, created models and connections. _createJointInfos cleans the description, walks it
// from the roots and fills _joint_infos and _char_roots, so it has to run before the methods that
// index them. A joint has the same index in _joint_infos and in the description. Created skeletons
// follow the table's parent indices and are handed to _bindCharToModel. The connect methods tie a
// joint's output nodes to whatever model its entry holds at that moment.
float DegreesToRadians(float degrees) {
    // For 90 degrees the quotient is 0.5 and the result about 1.5708.
    return static_cast<float>(static_cast<double>(degrees / 180.0f) * 3.1415926536);
}

bool ValidAxis(int a) {
    return a >= 1 && a <= 3;
}

// Whether any descendant of model has a full name that begins with prefix and
// is longer than it. The model itself is not examined.
bool PrefixUsed(FBModel* model, const BtStr& prefix) {
    int n = HostChildCount(model);
    for (int i = 0; i < n; ++i) {
        FBModel* child = HostChild(model, i);
        BtStr name = HostFullName(child);
        if (name.length() > prefix.length() && name.nCmp(prefix, prefix.length()) == 0) {
            return true;
        }
        if (PrefixUsed(child, prefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- the joint table ----

// Validates the description once, where the table is built, so that nothing
// later reads outside a frame or hands an axis code outside 1..3 to the math:
// a channel whose index is not inside the frame's values, or whose axis is not
// X, Y or Z, counts as absent; a rotation order that is not three axis codes
// becomes X, Y, Z.
static void SanitizeDescription(KVRNClass::AnimationData* data) {
    int dropped = 0;
    std::string first_joint;
    int first_index = 0;
    int bad_orders = 0;
    for (KVRNClass::JointData& joint : data->joints) {
        std::vector<KVRNClass::Transform> kept;
        kept.reserve(joint.transforms.size());
        for (const KVRNClass::Transform& t : joint.transforms) {
            // With a channel_count of 60 the accepted indices are 0 to 59.
            if (t.channel < 0 || t.channel >= data->channel_count || !ValidAxis(t.axis)) {
                // Only the first dropped channel is remembered, so a bad description gives one
                // summary line instead of one per channel.
                if (dropped == 0) {
                    first_joint = joint.name;
                    first_index = t.channel;
                }
                ++dropped;
                continue;
            }
            kept.push_back(t);
        }
        joint.transforms.swap(kept);
        bool order_ok = joint.rotation_order.size() == 3;
        // order_ok is tested before the element is read, so a list of another length is not
        // indexed. Repeated axes such as 1, 1, 2 pass this check.
        for (size_t k = 0; order_ok && k < 3; ++k) {
            order_ok = ValidAxis(joint.rotation_order[k]);
        }
        if (!order_ok) {
            joint.rotation_order = {KVRNClass::XAxis, KVRNClass::YAxis, KVRNClass::ZAxis};
            ++bad_orders;
        }
    }
    if (dropped > 0) {
        std::cerr << "Skeleton description: ignoring " << dropped
                  << " channel(s) that are not inside the frame's " << data->channel_count
                  << " values or have no axis (first: joint " << first_joint << ", index "
                  << first_index << ")\n";
    }
    if (bad_orders > 0) {
        std::cerr << "Skeleton description: " << bad_orders
                  << " joint(s) without a valid rotation order use X, Y, Z\n";
    }
}

void KVRNDevice::_createJointInfos() {
    SanitizeDescription(&_animation_data);
    JointInfo fresh;
    fresh.rest = BtCoordSystem();
    size_t n = _animation_data.joints.size();
    // Only added entries get the fresh value. Entries that were already there keep their nodes and
    // property map, while _fillJointInfo resets model, rest and parent.
    _joint_infos.resize(n, fresh);
    std::vector<char> filled(n, 0);
    JointChildren children;
    for (size_t i = 0; i < n; ++i) {
        children.emplace(_animation_data.joints[i].parent_name, static_cast<int>(i));
    }
    // Roots are the joints with an empty parent name; they get parent index -1.
    _createChildJointInfos("", -1, children, &filled);
    // Joints the walk from the roots cannot reach (a parent name that names no
    // joint, a joint that is its own parent, a loop of parents) start characters
    // of their own, so that both character numberings count them alike.
    for (size_t i = 0; i < n; ++i) {
        if (filled[i]) {
            continue;
        }
        const KVRNClass::JointData& joint = _animation_data.joints[i];
        std::cerr << "Skeleton description: joint " << joint.name << " is not below a root (parent "
                  << joint.parent_name << "); it is taken as a character root\n";
        // Marked before its children are walked, so a loop ends here. If A and B name each other
        // as parent and A comes first, A becomes a root, B its child, and A is skipped when it
        // turns up again below B.
        filled[i] = 1;
        _fillJointInfo(static_cast<int>(i), -1);
        _createChildJointInfos(joint.name, static_cast<int>(i), children, &filled);
    }
    // Characters are numbered in description order, not in the order of the walk: roots at joints
    // 0 and 20 are characters 0 and 1, even if joint 0 was only reached by the second pass.
    _char_roots.clear();
    for (size_t i = 0; i < n; ++i) {
        if (_joint_infos[i].parent == -1) {
            _char_roots.push_back(static_cast<int>(i));
        }
    }
}

void KVRNDevice::_fillJointInfo(int i, int parent_index) {
    const KVRNClass::JointData& joint = _animation_data.joints[i];
    BtCoordSystem rest;
    rest = BtCoordSystem();
    rest.setTranslationVector(
        BtPoint(joint.rest_offset[0], joint.rest_offset[1], joint.rest_offset[2]));
    float angles[3] = {DegreesToRadians(joint.rest_rotation[0]),
                       DegreesToRadians(joint.rest_rotation[1]),
                       DegreesToRadians(joint.rest_rotation[2])};
    // The rest rotation is composed with this fixed axis sequence, whatever the joint's own
    // rotation_order is.
    static const int kSequence[3] = {3, 2, 1};
    rest.setRotationMatrix(BtComposeRotationMatrix(angles, kSequence));
    JointInfo& entry = _joint_infos[i];
    // A rebuilt joint starts unbound, even where its entry survived the resize.
    entry.model = nullptr;
    entry.rest = rest;
    entry.parent = parent_index;
}

// Depth first, children in description order. Each entry is filled at most
// once, so duplicate names and joints that are their own parents cannot make the
// walk endless; with duplicate names the first visit wins. The walk keeps its
// own stack, since a description may hold a very deep chain.
void KVRNDevice::_createChildJointInfos(const std::string& parent_name, int parent_index,
                                        const JointChildren& children, std::vector<char>* filled) {
    const std::vector<KVRNClass::JointData>& joints = _animation_data.joints;
    // One level holds the children of one joint still to be visited, together with that joint's
    // index, which becomes their parent.
    struct Level {
        JointChildren::const_iterator next, end;
        int parent;
    };
    std::vector<Level> stack;
    auto range = children.equal_range(parent_name);
    stack.push_back(Level{range.first, range.second, parent_index});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.end) {
            stack.pop_back();
            continue;
        }
        int i = level.next->second;
        // Advanced before the push below, which may move the stack's storage and leave the level
        // reference dangling.
        ++level.next;
        if ((*filled)[i]) {
            continue;
        }
        (*filled)[i] = 1;
        _fillJointInfo(i, level.parent);
        auto sub = children.equal_range(joints[i].name);
        stack.push_back(Level{sub.first, sub.second, i});
    }
}

// ---- characters ----

void KVRNDevice::_getCharRootJointNums(BtDArray<int>* roots) {
    // Appends without clearing, so the caller passes an empty list to get only the roots.
    for (int r : _char_roots) {
        roots->append(r);
    }
}

// Gives -1 for a number out of range, including a negative one, so callers can pass on a failed
// lookup and test only the result.
int KVRNDevice::_charRootJoint(int k) const {
    if (k < 0 || k >= static_cast<int>(_char_roots.size())) {
        return -1;
    }
    return _char_roots[k];
}

int KVRNDevice::_rootJointCharNum(const BtStr& name) {
    for (size_t k = 0; k < _char_roots.size(); ++k) {
        if (name == _animation_data.joints[_char_roots[k]].name.c_str()) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

// The prefix is taken from the character's root and includes the underscore: "MT1_Hips" gives
// "MT1_", while "Hips" gives an empty prefix.
BtStr KVRNDevice::_charJointPrefix(int k) const {
    int root = _charRootJoint(k);
    if (root < 0) {
        return BtStr("");
    }
    const std::string& name = _animation_data.joints[root].name;
    if (name.size() > 3 && name.compare(0, 2, "MT") == 0) {
        size_t underscore = name.find('_');
        if (underscore != std::string::npos) {
            return BtStr(name.c_str(), static_cast<int>(underscore + 1));
        }
    }
    return BtStr("");
}

// With duplicate names the lowest index wins.
int KVRNDevice::_findJointWithName(const BtStr& name) {
    for (size_t i = 0; i < _animation_data.joints.size(); ++i) {
        if (name == _animation_data.joints[i].name.c_str()) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A model bound to several joints gives the lowest index. Null matches the first unbound joint, so
// a caller looking for a real model must not pass it.
int KVRNDevice::_findJoint(FBModel* model) {
    for (size_t i = 0; i < _joint_infos.size(); ++i) {
        if (_joint_infos[i].model == model) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// ---- output nodes ----

void KVRNDevice::_createAnimationNodes() {
    const std::vector<KVRNClass::JointData>& joints = _animation_data.joints;
    for (size_t i = 0; i < joints.size(); ++i) {
        // Nodes are made only for the kinds of channel the joint has. The others stay null, which
        // _connectJoint takes as nothing to connect.
        bool has_translation = false, has_rotation = false;
        for (const KVRNClass::Transform& t : joints[i].transforms) {
            has_translation |= t.type == 1;
            has_rotation |= t.type == 2;
        }
        // Joint ids start at 1 because the frame and timecode nodes use 0. A joint's two nodes
        // share its id, and the dummy takes the next free one: with 20 joints, 21.
        int id = static_cast<int>(i) + 1;
        if (has_translation) {
            std::string name = joints[i].name + " Trans";
            _joint_infos[i].trans_node = AnimationNodeOutCreate(id, name.c_str(), "Lcl Translation",
                                                                true, nullptr, nullptr, false);
        }
        if (has_rotation) {
            std::string name = joints[i].name + " Rot";
            _joint_infos[i].rot_node = AnimationNodeOutCreate(id, name.c_str(), "Lcl Rotation",
                                                              true, nullptr, nullptr, false);
        }
    }
    _dummy_node = AnimationNodeOutCreate(static_cast<int>(joints.size()) + 1, "dummy", "Integer",
                                         true, nullptr, nullptr, false);
}

void KVRNDevice::_destroyAnimationNodes() {
    for (size_t i = 0; i < _joint_infos.size(); ++i) {
        JointInfo& entry = _joint_infos[i];
        // The description may be shorter than the table by now, so the name is read only inside
        // its range; the nodes are destroyed either way.
        std::cerr << "Destroying animation node for joint "
                  << (i < _animation_data.joints.size() ? _animation_data.joints[i].name : "")
                  << "\n";
        if (entry.trans_node != nullptr) {
            AnimationNodeDestroy(entry.trans_node);
            // Set to null so that a second call does not destroy the node again.
            entry.trans_node = nullptr;
        }
        if (entry.rot_node != nullptr) {
            AnimationNodeDestroy(entry.rot_node);
            entry.rot_node = nullptr;
        }
    }
    if (_dummy_node != nullptr) {
        std::cerr << "Destroying dummy animation node.\n";
        AnimationNodeDestroy(_dummy_node);
        _dummy_node = nullptr;
    }
}

// ---- created skeletons ----

void KVRNDevice::createCharModel(int k) {
    // _createSkeleton uses the root index unchecked, so a bad character number has to stop here.
    if (_charRootJoint(k) < 0) {
        return;
    }
    FBModel* root = _createSkeleton(k);
    _bindCharToModel(k, root);
}

FBModel* KVRNDevice::_createSkeleton(int k) {
    int root = _charRootJoint(k);
    FBModel* scene_root = HostSceneRoot();
    BtStr prefix;
    // Takes the lowest free number: with "MT1:Hips" and "MT3:Hips" in the scene the prefix is
    // "MT2:". The colon keeps "MT10:Hips" from counting as a use of "MT1:".
    for (int n = 1;; ++n) {
        prefix.setF("MT%d:", n);
        if (!PrefixUsed(scene_root, prefix)) {
            break;
        }
    }
    BtStr char_prefix = _charJointPrefix(k);
    return _createModel(scene_root, root, prefix, char_prefix);
}

FBModel* KVRNDevice::_createModel(FBModel* parent, int i, const BtStr& model_prefix,
                                  const BtStr& char_prefix) {
    const KVRNClass::JointData& joint = _animation_data.joints[i];
    BtStr base(joint.name.c_str());
    // The character's prefix gives way to the model prefix, so "MT1_Hips" becomes "MT2:Hips". The
    // cut goes by length alone, so the joints of a character are expected to share their root's
    // prefix.
    BtStr name = model_prefix + base.notLeft(char_prefix.length());
    FBModel* model = HostCreateModel(name, _joint_infos[i].parent == -1);
    double offset[3];
    for (int c = 0; c < 3; ++c) {
        // The scale is applied only to the model; the rest offset in the joint table stays in the
        // description's units.
        offset[c] = static_cast<double>(joint.rest_offset[c] * _world_scale);
    }
    HostSetLocalTranslation(model, offset);
    // PreRotation and RotationOrder take effect on the model only while RotationActive is on.
    HostSetBoolProperty(model, "RotationActive", true);
    // Passed on in degrees, unlike the radians that _fillJointInfo needs for its matrix.
    double pre[3] = {joint.rest_rotation[0], joint.rest_rotation[1], joint.rest_rotation[2]};
    HostSetVectorProperty(model, "PreRotation", pre);
    // One past the last row, 5; it stays when no row equals the joint's order.
    int order = 6;
    for (int row = 0; row < 6; ++row) {
        const int* axes = RotationOrders::orders()[row];
        if (axes[0] == joint.rotation_order[0] && axes[1] == joint.rotation_order[1] &&
            axes[2] == joint.rotation_order[2]) {
            order = row;
            break;
        }
    }
    HostSetIntProperty(model, "RotationOrder", order);
    // The children are made first, so the parent receives a finished branch.
    _createChildModels(model, i, model_prefix, char_prefix);
    HostAddChild(parent, model);
    HostSetShow(model, true);
    return model;
}

void KVRNDevice::_createChildModels(FBModel* parent, int joint, const BtStr& model_prefix,
                                    const BtStr& char_prefix) {
    for (size_t c = 0; c < _joint_infos.size(); ++c) {
        if (_joint_infos[c].parent == joint) {
            _createModel(parent, static_cast<int>(c), model_prefix, char_prefix);
        }
    }
}

// ---- connections ----

void KVRNDevice::_connectJoint(int i) {
    JointInfo& entry = _joint_infos[i];
    FBModel* m = entry.model;
    if (entry.trans_node != nullptr) {
        // Disconnected even when there is no model, so an unbound joint stops driving its old one
        // and a rebound joint does not drive two.
        entry.trans_node->DisconnectAllDst();
        if (m != nullptr) {
            FBAnimationNode* dst = HostModelNode(m, "Lcl Translation", true);
            // A model without this node is passed over silently; only a refused connection is
            // reported.
            if (dst != nullptr && !FBConnect(entry.trans_node, dst)) {
                std::cerr << "Translation connection unsuccessful\n";
            }
        }
    }
    if (entry.rot_node == nullptr) {
        return;
    }
    entry.rot_node->DisconnectAllDst();
    if (m == nullptr) {
        return;
    }
    FBAnimationNode* dst = HostModelNode(m, "Lcl Rotation", true);
    if (dst != nullptr && !FBConnect(entry.rot_node, dst)) {
        std::cerr << "Rotation connection unsuccessful\n";
    }
}

// Connects a joint and everything below it, found by scanning the table for its index as parent.
// An index of -1 is ignored, so that it does not match the roots, whose parent is -1.
void KVRNDevice::_connectBranch(int joint) {
    if (joint < 0 || joint >= static_cast<int>(_joint_infos.size())) {
        return;
    }
    _connectJoint(joint);
    for (size_t c = 0; c < _joint_infos.size(); ++c) {
        if (_joint_infos[c].parent == joint && static_cast<int>(c) != joint) {
            _connectBranch(static_cast<int>(c));
        }
    }
}
