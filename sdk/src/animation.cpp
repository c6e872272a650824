// Function curves, animation nodes and boxes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "internal.h"

namespace HostSDK {

// Holds keyframe curves, the animation nodes that carry them and the boxes that own nodes. A curve
// keeps mKeys sorted by time, and its insertions, replacements and lookups depend on that order. A
// node of one dimension owns a curve, while a larger one splits into one-dimensional children;
// KeyAdd spreads a value over those curves and ReadData evaluates them again. A box sizes new
// nodes with NodeDimension and links them under its input or output root. Methods that hold
// SdkLock call others that take it again, so the lock must allow re-entry by the same thread.
int NodeDimension(const char* dataType) {
    std::string t = dataType ? dataType : "";
    if (t == "Lcl Translation" || t == "Lcl Rotation" || t == "Lcl Scaling" || t == "Vector" ||
        t == "TimeCode" || t == "Color" || t == "Vector3D") {
        return 3;
    }
    if (t == "Vector4D" || t == "ColorRGBA") {
        return 4;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// FBFCurve

FBFCurve::FBFCurve() : Keys(this) {}
FBFCurve::~FBFCurve() = default;

int FBFCurve::KeyAdd(const FBTime& time, double value, FBInterpolation interpolation,
                     FBTangentMode tangentMode) {
    SdkGuard g(SdkLock());
    return AddKeyLocked(time, value, interpolation, tangentMode);
}

// Adds a key or overwrites the one at the same time, and returns its index. The caller must hold
// SdkLock, which lets a node key several curves under one lock.
int FBFCurve::AddKeyLocked(const FBTime& time, double value, FBInterpolation interpolation,
                           FBTangentMode tangentMode) {
    Edited();
    KeyData k;
    k.time = time;
    k.value = value;
    k.interpolation = interpolation;
    k.tangentMode = tangentMode;
    // Keys usually come in time order: appending touches only the last key, where a
    // search would walk the whole curve's memory.
    if (mKeys.empty() || mKeys.back().time < time) {
        mKeys.push_back(k);
        return static_cast<int>(mKeys.size()) - 1;
    }
    auto it = std::lower_bound(mKeys.begin(), mKeys.end(), time,
                               [](const KeyData& k, const FBTime& t) { return k.time < t; });
    // An equal time updates the existing key in place, so a time is not held twice. Fields not
    // passed in, such as the derivatives and constantMode, keep their old values. With keys at 0,
    // 1 and 2 seconds, adding at 1 returns index 1 and the count stays 3.
    if (it != mKeys.end() && it->time == time) {
        it->value = value;
        it->interpolation = interpolation;
        it->tangentMode = tangentMode;
        return static_cast<int>(it - mKeys.begin());
    }
    // Here it points at the first later key, so inserting before it keeps the order: 1.5 s among
    // 0, 1 and 2 lands at index 2. The returned iterator replaces the old one, which is invalid
    // once the vector reallocates.
    it = mKeys.insert(it, k);
    return static_cast<int>(it - mKeys.begin());
}

bool FBFCurve::KeyRemove(int index) {
    SdkGuard g(SdkLock());
    Edited();
    if (index < 0 || index >= static_cast<int>(mKeys.size())) {
        return false;
    }
    mKeys.erase(mKeys.begin() + index);
    return true;
}

int FBFCurve::KeyGetCount() const {
    SdkGuard g(SdkLock());
    return static_cast<int>(mKeys.size());
}

// Reserves room for keyCount more keys without changing any key; zero and negative counts do
// nothing.
void FBFCurve::EditBegin(int keyCount) {
    if (keyCount <= 0) {
        return;
    }
    SdkGuard g(SdkLock());
    const std::size_t needed = mKeys.size() + static_cast<std::size_t>(keyCount);
    // With 100 keys filling a capacity of 100, announcing 1 more reserves 200 instead of 101, so
    // the next 99 single-key announcements move no memory.
    if (needed > mKeys.capacity()) {
        // Never less than doubling: edits announced a few keys at a time stay linear.
        mKeys.reserve(std::max(needed, 2 * mKeys.capacity()));
    }
}

void FBFCurve::KeyReplaceBy(const FBFCurve& source) {
    SdkGuard g(SdkLock());
    // Replacing a curve by itself would change nothing, so it returns before Edited is called.
    if (&source == this) {
        return;
    }
    Edited();
    mKeys = source.mKeys;
}

void FBFCurve::EditClear() {
    SdkGuard g(SdkLock());
    Edited();
    mKeys.clear();
}

// Returns a copy, so the caller can walk the keys without holding the lock.
std::vector<FBFCurve::KeyData> FBFCurve::GetKeys() const {
    SdkGuard g(SdkLock());
    return mKeys;
}

// Copies the key out under the lock. On a bad index it returns false and leaves *key untouched.
bool FBFCurve::GetKey(int index, KeyData* key) const {
    SdkGuard g(SdkLock());
    if (index < 0 || index >= static_cast<int>(mKeys.size())) {
        return false;
    }
    *key = mKeys[index];
    return true;
}

// Replaces the key at index by taking it out and putting it back where its time belongs, so it can
// end at another index. With keys at 0, 1 and 2 seconds, giving index 0 the time 1.5 puts it at
// index 1.
bool FBFCurve::SetKey(int index, const KeyData& key) {
    SdkGuard g(SdkLock());
    Edited();
    if (index < 0 || index >= static_cast<int>(mKeys.size())) {
        return false;
    }
    // Copied before the erase, which would shift the elements under a reference into mKeys.
    KeyData k = key;
    mKeys.erase(mKeys.begin() + index);
    // A changed time keeps the list ordered; a key at an existing time replaces it.
    auto it = std::lower_bound(mKeys.begin(), mKeys.end(), k.time,
                               [](const KeyData& a, const FBTime& t) { return a.time < t; });
    // Moving a key onto the time of another leaves one key fewer, since the erased one is not
    // inserted again.
    if (it != mKeys.end() && it->time == k.time) {
        *it = k;
    } else {
        mKeys.insert(it, k);
    }
    return true;
}

namespace {

// Slope at key i for automatic tangents: through the neighbours, one-sided at the ends.
double AutoSlope(const std::vector<FBFCurve::KeyData>& k, std::size_t i) {
    std::size_t n = k.size();
    // A single key has no neighbour to draw a slope through, so its tangent is flat.
    if (n < 2) {
        return 0;
    }
    // The neighbours are clamped to the ends. Values 0, 2 and 8 at 0, 1 and 2 seconds give (8 - 0)
    // / 2 = 4 at the middle key and (2 - 0) / 1 = 2 at the first.
    std::size_t a = i == 0 ? 0 : i - 1;
    std::size_t b = i + 1 >= n ? n - 1 : i + 1;
    double dt = k[b].time.GetSecondDouble() - k[a].time.GetSecondDouble();
    return dt != 0 ? (k[b].value - k[a].value) / dt : 0;
}

// Slope with which the curve leaves key i. User and break tangents take the stored derivative,
// other modes compute it from the current neighbours, so moving a neighbour changes it.
double RightSlope(const std::vector<FBFCurve::KeyData>& k, std::size_t i) {
    return k[i].tangentMode == kFBTangentModeUser || k[i].tangentMode == kFBTangentModeBreak
               ? k[i].rightDerivative
               : AutoSlope(k, i);
}

// Slope with which the curve arrives at key i, chosen in the same way as in RightSlope.
double LeftSlope(const std::vector<FBFCurve::KeyData>& k, std::size_t i) {
    return k[i].tangentMode == kFBTangentModeUser || k[i].tangentMode == kFBTangentModeBreak
               ? k[i].leftDerivative
               : AutoSlope(k, i);
}

}  // namespace

// Outside the keys the curve holds its first or last value, and an empty curve gives 0. These
// early returns also guarantee a key on both sides of time for the segment code further down.
double FBFCurve::Evaluate(const FBTime& time) const {
    SdkGuard g(SdkLock());
    const auto& k = mKeys;
    if (k.empty()) {
        return 0;
    }
    if (time <= k.front().time) {
        return k.front().value;
    }
    if (time >= k.back().time) {
        return k.back().value;
    }
    // The segment [i, i + 1] with k[i].time <= time < k[i + 1].time.
    auto it = std::upper_bound(k.begin(), k.end(), time,
                               [](const FBTime& t, const KeyData& key) { return t < key.time; });
    // upper_bound finds the first key later than time, so the one before it starts the segment.
    // With keys at 0, 1 and 2 seconds, time 1 finds index 2 and gives i = 1.
    std::size_t i = static_cast<std::size_t>(it - k.begin()) - 1;
    const KeyData& a = k[i];
    const KeyData& b = k[i + 1];
    double t0 = a.time.GetSecondDouble(), t1 = b.time.GetSecondDouble();
    double dt = t1 - t0;
    // Two different times may still convert to the same number of seconds; u = 0 then avoids a
    // division by zero.
    double u = dt > 0 ? (time.GetSecondDouble() - t0) / dt : 0;
    switch (a.interpolation) {
        case kFBInterpolationConstant:
            // A constant segment holds one value for its whole length: that of the following key
            // in Next mode, otherwise that of its own key.
            return a.constantMode == kFBTangentConstantModeNext ? b.value : a.value;
        case kFBInterpolationLinear:
            return a.value + (b.value - a.value) * u;
        default: {
            // Slopes are per second, but the cubic below runs over u from 0 to 1, so they are
            // scaled by the segment length.
            double m0 = RightSlope(k, i) * dt;
            double m1 = LeftSlope(k, i + 1) * dt;
            double u2 = u * u, u3 = u2 * u;
            // Cubic Hermite blend: u = 0 gives a.value and u = 1 gives b.value. Between values 0
            // and 10 with flat slopes, u = 0.25 gives 0.15625 * 10 = 1.5625, where a linear
            // segment would give 2.5.
            return (2 * u3 - 3 * u2 + 1) * a.value + (u3 - 2 * u2 + u) * m0 +
                   (-2 * u3 + 3 * u2) * b.value + (u3 - u2) * m1;
        }
    }
}

// A bad index yields a default FBTime. The other KeyGet methods also fall back to a fixed value,
// so a caller that must tell the difference should use GetKey.
FBTime FBFCurve::KeyGetTime(int index) const {
    KeyData k;
    return GetKey(index, &k) ? k.time : FBTime();
}
double FBFCurve::KeyGetValue(int index) const {
    KeyData k;
    return GetKey(index, &k) ? k.value : 0;
}
// Reads the whole key, changes one field and writes it back, so the other fields survive. The time
// is unchanged, so the key returns to its index; a bad index is ignored.
void FBFCurve::KeySetValue(int index, double value) {
    KeyData k;
    if (GetKey(index, &k)) {
        k.value = value;
        SetKey(index, k);
    }
}
FBInterpolation FBFCurve::KeyGetInterpolation(int index) const {
    KeyData k;
    return GetKey(index, &k) ? k.interpolation : kFBInterpolationCubic;
}
void FBFCurve::KeySetInterpolation(int index, FBInterpolation interpolation) {
    KeyData k;
    if (GetKey(index, &k)) {
        k.interpolation = interpolation;
        SetKey(index, k);
    }
}
FBTangentConstantMode FBFCurve::KeyGetConstantMode(int index) const {
    KeyData k;
    return GetKey(index, &k) ? k.constantMode : kFBTangentConstantModeNormal;
}
void FBFCurve::KeySetConstantMode(int index, FBTangentConstantMode mode) {
    KeyData k;
    if (GetKey(index, &k)) {
        k.constantMode = mode;
        SetKey(index, k);
    }
}

// A list without a curve counts as empty.
int FBFCurveKeyList::GetCount() const {
    return mCurve ? mCurve->KeyGetCount() : 0;
}
bool FBFCurveKeyList::RemoveAt(int index) {
    return mCurve && mCurve->KeyRemove(index);
}

// A key object is a handle made of curve and index, not a copy of the key. Each field reads and
// writes the curve directly, so after an earlier key is inserted or removed the same handle refers
// to a different key.
FBFCurveKey::FBFCurveKey(FBFCurve* curve, int index)
    : Time(curve, index),
      Interpolation(curve, index),
      TangentMode(curve, index),
      TangentClampMode(curve, index),
      TangentBreak(curve, index),
      TangentConstantMode(curve, index),
      Value(curve, index),
      LeftDerivative(curve, index),
      RightDerivative(curve, index),
      mCurve(curve),
      mIndex(index) {}

// F selects the KeyData member at compile time. if constexpr drops the other branches, which would
// not compile where the member's type does not convert to T.
template <class T, int F>
FBFCurveKey::Field<T, F>::operator T() const {
    FBFCurve::KeyData k;
    // Without a curve or with a bad index the field reads as a value-initialised T: 0, false or a
    // default time.
    if (mCurve == nullptr || !mCurve->GetKey(mIndex, &k)) {
        return T();
    }
    if constexpr (F == 0) {
        return k.time;
    } else if constexpr (F == 1) {
        return k.interpolation;
    } else if constexpr (F == 2) {
        return k.tangentMode;
    } else if constexpr (F == 3) {
        return k.clampMode;
    } else if constexpr (F == 4) {
        return k.tangentBreak;
    } else if constexpr (F == 5) {
        return k.constantMode;
    } else if constexpr (F == 6) {
        return static_cast<T>(k.value);
    } else if constexpr (F == 7) {
        return static_cast<T>(k.leftDerivative);
    } else {
        return static_cast<T>(k.rightDerivative);
    }
}

// Changes one member of a fetched copy and stores the whole key through SetKey, which keeps the
// time order when F is 0. A missing curve or key makes the assignment do nothing.
template <class T, int F>
FBFCurveKey::Field<T, F>& FBFCurveKey::Field<T, F>::operator=(const T& value) {
    FBFCurve::KeyData k;
    if (mCurve == nullptr || !mCurve->GetKey(mIndex, &k)) {
        return *this;
    }
    if constexpr (F == 0) {
        k.time = value;
    } else if constexpr (F == 1) {
        k.interpolation = value;
    } else if constexpr (F == 2) {
        k.tangentMode = value;
    } else if constexpr (F == 3) {
        k.clampMode = value;
    } else if constexpr (F == 4) {
        k.tangentBreak = value;
    } else if constexpr (F == 5) {
        k.constantMode = value;
    } else if constexpr (F == 6) {
        k.value = value;
    } else if constexpr (F == 7) {
        k.leftDerivative = value;
    } else {
        k.rightDerivative = value;
    }
    mCurve->SetKey(mIndex, k);
    return *this;
}

// The Field bodies live in this source file, so the types used elsewhere must be instantiated
// here. The numbers must match the F branches in both operators above.
template class FBFCurveKey::Field<FBTime, 0>;
template class FBFCurveKey::Field<FBInterpolation, 1>;
template class FBFCurveKey::Field<FBTangentMode, 2>;
template class FBFCurveKey::Field<FBTangentClampMode, 3>;
template class FBFCurveKey::Field<bool, 4>;
template class FBFCurveKey::Field<FBTangentConstantMode, 5>;
template class FBFCurveKey::Field<float, 6>;
template class FBFCurveKey::Field<float, 7>;
template class FBFCurveKey::Field<float, 8>;

// ---------------------------------------------------------------------------------------------
// FBAnimationNode

namespace {
// Component names for the child nodes, indexed by dimension.
const char* const kVectorNames[4] = {"X", "Y", "Z", "W"};
const char* const kTimecodeNames[3] = {"Seconds", "Frame", "Rate"};
}  // namespace

// Builds a node of 0 to 4 dimensions; other sizes are clamped. A parent given here lists the node
// in mLinked but does not own it, unlike the children made by AddChild.
FBAnimationNode::FBAnimationNode(const char* name, const char* dataType, int dimension,
                                 FBPlug* owner, FBAnimationNode* parent, int reference)
    : Nodes(this),
      FCurve([this] { return mCurve.get(); }),
      Parent([this] {
          SdkGuard g(SdkLock());
          return mParent;
      }),
      mDataType(dataType ? dataType : ""),
      mDimension(std::max(0, std::min(dimension, 4))),
      mOwner(owner),
      mParent(nullptr),
      mReference(reference) {
    SetName(name);
    // One dimension gets a curve and more get one child per component, each with its own curve.
    // Dimension 0 gets neither and serves as a grouping node, as the roots of FBBox do.
    if (mDimension == 1) {
        mCurve.reset(new FBFCurve);
    } else if (mDimension > 1) {
        // kTimecodeNames has three entries, so a TimeCode node must not have more than three
        // dimensions; NodeDimension gives 3.
        bool timecode = mDataType == "TimeCode";
        for (int i = 0; i < mDimension; ++i) {
            AddChild(timecode ? kTimecodeNames[i] : kVectorNames[i], "Number", 1);
        }
    }
    if (parent != nullptr) {
        SdkGuard g(SdkLock());
        mParent = parent;
        parent->mLinked.push_back(this);
    }
}

// Unlinks in both directions, so a linked node and its parent may be destroyed in either order
// without leaving a pointer to the dead one.
FBAnimationNode::~FBAnimationNode() {
    SdkGuard g(SdkLock());
    if (mParent != nullptr) {
        auto& l = mParent->mLinked;
        l.erase(std::remove(l.begin(), l.end(), this), l.end());
        mParent = nullptr;
    }
    for (FBAnimationNode* c : mLinked) {
        c->mParent = nullptr;
    }
    mLinked.clear();
}

// Passes the question on to mOwner; a node without an owner answers with itself.
FBPlug* FBAnimationNode::GetOwner() {
    return mOwner != nullptr ? mOwner->GetOwner() : this;
}

// Creates a child that this node owns. The constructor gets a null parent and mParent is set
// afterwards; passing this would also enter the child in mLinked, and GetChildren would list it
// twice.
FBAnimationNode* FBAnimationNode::AddChild(const char* name, const char* dataType, int dimension) {
    SdkGuard g(SdkLock());
    mChildren.emplace_back(new FBAnimationNode(name, dataType, dimension, mOwner, nullptr));
    FBAnimationNode* c = mChildren.back().get();
    c->mParent = this;
    return c;
}

// Owned children come first, then linked ones, so adding an owned child shifts the index of the
// linked ones.
std::vector<FBAnimationNode*> FBAnimationNode::GetChildren() const {
    SdkGuard g(SdkLock());
    std::vector<FBAnimationNode*> r;
    for (auto& c : mChildren) {
        r.push_back(c.get());
    }
    r.insert(r.end(), mLinked.begin(), mLinked.end());
    return r;
}

int FBAnimationNodeList::GetCount() const {
    return static_cast<int>(mNode->GetChildren().size());
}

// Each access builds the child list anew; a loop over many nodes is cheaper over one GetChildren
// result.
FBAnimationNode* FBAnimationNodeList::operator[](int index) const {
    auto c = mNode->GetChildren();
    return index >= 0 && index < static_cast<int>(c.size()) ? c[index] : nullptr;
}

// Looks at direct children and returns the first match, so a later node of the same name is
// hidden.
FBAnimationNode* FBAnimationNodeList::Find(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    for (FBAnimationNode* c : mNode->GetChildren()) {
        if (c->Name.AsString() == name) {
            return c;
        }
    }
    return nullptr;
}

// Dimensions must match, with 0 on either side accepting any size: a Vector node refuses a Number
// source but takes a node of dimension 0.
bool FBAnimationNode::AcceptSrc(FBPlug* src) {
    FBAnimationNode* n = dynamic_cast<FBAnimationNode*>(src);
    if (n == nullptr) {
        return false;
    }
    return n->mDimension == mDimension || n->mDimension == 0 || mDimension == 0;
}

// Stores mDimension values as the node's last data, which ReadLastData hands to connected nodes
// and ReadData uses for components without keys.
bool FBAnimationNode::WriteData(const double* data, FBEvaluateInfo*) {
    if (data == nullptr || mDimension == 0) {
        return false;
    }
    SdkGuard g(SdkLock());
    std::memcpy(mData, data, mDimension * sizeof(double));
    mWritten = true;
    return true;
}

// Copies the stored values even before a first write; the result tells whether they were written.
// data needs room for mDimension values.
bool FBAnimationNode::ReadLastData(double* data) const {
    if (data == nullptr) {
        return false;
    }
    SdkGuard g(SdkLock());
    std::memcpy(data, mData, mDimension * sizeof(double));
    return mWritten;
}

bool FBAnimationNode::ReadData(double* data, FBEvaluateInfo* info) {
    return ReadData(data, info != nullptr ? info->GetLocalTime() : CurrentLocalTime());
}

// Looks for the value in order: a connected source, then curves, then the last written data.
bool FBAnimationNode::ReadData(double* data, const FBTime& time) {
    if (data == nullptr) {
        return false;
    }
    SdkGuard g(SdkLock());
    if (FBAnimationNode* src = dynamic_cast<FBAnimationNode*>(GetSrc(0))) {
        // Zeros stand in for components that a source with fewer dimensions does not fill.
        double d[4] = {0, 0, 0, 0};
        bool ok = src->ReadLastData(d);
        std::memcpy(data, d, mDimension * sizeof(double));
        return ok;
    }
    // The written values come first as a base, and keyed components then replace their own slot.
    // After writing 1, 2, 3 with keys on Y alone that evaluate to 5, the result is 1, 5, 3.
    std::memcpy(data, mData, mDimension * sizeof(double));
    if (mCurve && mCurve->KeyGetCount() > 0) {
        data[0] = mCurve->Evaluate(time);
        return true;
    }
    bool any = false;
    for (int i = 0; i < mDimension && i < static_cast<int>(mChildren.size()); ++i) {
        FBFCurve* c = mChildren[i]->mCurve.get();
        if (c != nullptr && c->KeyGetCount() > 0) {
            data[i] = c->Evaluate(time);
            any = true;
        }
    }
    return any || mWritten;
}

bool FBAnimationNode::KeyAdd(const FBTime& time, const double* data, FBInterpolation interpolation,
                             FBTangentMode tangentMode) {
    if (data == nullptr) {
        return false;
    }
    SdkGuard g(SdkLock());
    return KeyAddLocked(time, data, interpolation, tangentMode);
}

// Spreads data over the node's own curve or those of its children. The caller holds SdkLock, and
// data must hold one value per dimension.
bool FBAnimationNode::KeyAddLocked(const FBTime& time, const double* data,
                                   FBInterpolation interpolation, FBTangentMode tangentMode) {
    if (mCurve) {
        mCurve->AddKeyLocked(time, data[0], interpolation, tangentMode);
        return true;
    }
    if (mChildren.empty()) {
        return false;
    }
    const int n = std::min(mDimension, static_cast<int>(mChildren.size()));
    for (int i = 0; i < n; ++i) {
        FBAnimationNode* c = mChildren[i].get();
        if (c->mCurve) {
            c->mCurve->AddKeyLocked(time, data[i], interpolation, tangentMode);
        } else {
            c->KeyAddLocked(time, &data[i], interpolation, tangentMode);
        }
    }
    return true;
}

// For a node with children the first one stands for all, which fits KeyAdd since it keys the
// components together. Use IsKeyed to find keys on any component.
int FBAnimationNode::KeyCount() const {
    SdkGuard g(SdkLock());
    if (mCurve) {
        return mCurve->KeyGetCount();
    }
    return mChildren.empty() ? 0 : mChildren.front()->KeyCount();
}

bool FBAnimationNode::IsKeyed() const {
    SdkGuard g(SdkLock());
    if (mCurve && mCurve->KeyGetCount() > 0) {
        return true;
    }
    for (auto& c : mChildren) {
        if (c->IsKeyed()) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// FBBox

FBBox::FBBox(const char* name, HIObject object) : FBComponent(object) {
    SetName(name);
    mIn.reset(new FBAnimationNode("Input", "", 0, this, nullptr));
    mOut.reset(new FBAnimationNode("Output", "", 0, this, nullptr));
}

FBBox::~FBBox() = default;

FBAnimationNode* FBBox::AnimationNodeInGet() {
    return mIn.get();
}
FBAnimationNode* FBBox::AnimationNodeOutGet() {
    return mOut.get();
}

// The new node is linked under the output root by its constructor but owned by mOwnedNodes, so it
// lives until AnimationNodeDestroy or the end of the box. userId becomes its reference.
FBAnimationNode* FBBox::AnimationNodeOutCreate(int userId, const char* name, const char* dataType,
                                               bool, double*, double*, bool) {
    SdkGuard g(SdkLock());
    FBAnimationNode* n =
        new FBAnimationNode(name, dataType, NodeDimension(dataType), this, mOut.get(), userId);
    mOwnedNodes.emplace_back(n);
    return n;
}

FBAnimationNode* FBBox::AnimationNodeInCreate(int userId, const char* name, const char* dataType,
                                              bool, double*, double*, bool) {
    SdkGuard g(SdkLock());
    FBAnimationNode* n =
        new FBAnimationNode(name, dataType, NodeDimension(dataType), this, mIn.get(), userId);
    mOwnedNodes.emplace_back(n);
    return n;
}

// Destroys a node made by one of the two create methods. Roots, component children and nodes of
// other boxes are not in mOwnedNodes, so they give false.
bool FBBox::AnimationNodeDestroy(FBAnimationNode* node) {
    // Declared outside the locked block so that the disconnects and the delete run after this
    // guard is released.
    std::unique_ptr<FBAnimationNode> doomed;
    {
        SdkGuard g(SdkLock());
        for (auto it = mOwnedNodes.begin(); it != mOwnedNodes.end(); ++it) {
            if (it->get() == node) {
                doomed = std::move(*it);
                mOwnedNodes.erase(it);
                break;
            }
        }
    }
    if (!doomed) {
        return false;
    }
    doomed->DisconnectAllDst();
    doomed->DisconnectAllSrc();
    return true;
}

std::vector<FBAnimationNode*> FBBox::GetOutputNodes() const {
    SdkGuard g(SdkLock());
    std::vector<FBAnimationNode*> r;
    for (FBAnimationNode* n : mOut->GetChildren()) {
        r.push_back(n);
    }
    return r;
}

bool FBBox::AnimationNodeNotify(FBAnimationNode*, FBEvaluateInfo*) {
    return true;
}

}  // namespace HostSDK
