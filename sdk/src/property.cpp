// Properties, the property manager and components.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace HostSDK {

// Implements properties, the lists that hold them, and the components that own them. A value lives
// as raw bytes in its native layout or, for text, as a string; numeric access converts between
// those bytes and doubles. SetData and SetString store under SdkLock, release it and then notify
// the owner, while FBPropertyAccess stores without notifying. Animatable properties keep one
// animation node per take, made on demand. A property enters its owner's PropertyList on
// construction and leaves it on destruction; those made by PropertyCreate are also owned and
// deleted by the component.
int NativeSize(FBPropertyType type) {
    switch (type) {
        case kFBPT_int:
        case kFBPT_enum:
            return 4;
        case kFBPT_bool:
            return 1;
        case kFBPT_float:
            return 4;
        case kFBPT_double:
        case kFBPT_int64:
        case kFBPT_uint64:
        case kFBPT_Time:
            return 8;
        case kFBPT_Vector2D:
            return 16;
        case kFBPT_Vector3D:
        case kFBPT_ColorRGB:
        case kFBPT_TimeCode:
            return 24;
        case kFBPT_Vector4D:
        case kFBPT_ColorRGBA:
            return 32;
        default:
            return 0;
    }
}

// Number of doubles a value spreads into, which differs from its byte size: a Time has 8 bytes and
// dimension 1, a ColorRGB 24 bytes and dimension 3. The maximum is 4, so callers use buffers of
// four. Zero means the type has no numeric form, as with text and objects.
int Dimension(FBPropertyType type) {
    switch (type) {
        case kFBPT_int:
        case kFBPT_enum:
        case kFBPT_bool:
        case kFBPT_float:
        case kFBPT_double:
        case kFBPT_int64:
        case kFBPT_uint64:
        case kFBPT_Time:
            return 1;
        case kFBPT_Vector2D:
            return 2;
        case kFBPT_Vector3D:
        case kFBPT_ColorRGB:
        case kFBPT_TimeCode:
            return 3;
        case kFBPT_Vector4D:
        case kFBPT_ColorRGBA:
            return 4;
        default:
            return 0;
    }
}

namespace {

// Reads the native bytes through memcpy, since the byte buffer may not be accessed as another type
// directly. The caller's buffer must hold Dimension(type) doubles.
void RawToDoubles(FBPropertyType type, const unsigned char* raw, double* out) {
    switch (type) {
        case kFBPT_int:
        case kFBPT_enum: {
            int v;
            std::memcpy(&v, raw, 4);
            out[0] = v;
            break;
        }
        case kFBPT_bool:
            out[0] = raw[0] ? 1.0 : 0.0;
            break;
        case kFBPT_float: {
            float v;
            std::memcpy(&v, raw, 4);
            out[0] = v;
            break;
        }
        case kFBPT_int64: {
            long long v;
            std::memcpy(&v, raw, 8);
            // A double holds integers exactly only up to 2^53, so 9007199254740993 comes out as
            // 9007199254740992.
            out[0] = static_cast<double>(v);
            break;
        }
        case kFBPT_uint64: {
            unsigned long long v;
            std::memcpy(&v, raw, 8);
            out[0] = static_cast<double>(v);
            break;
        }
        case kFBPT_Time: {
            long long v;
            std::memcpy(&v, raw, 8);
            // The stored integer is a time count, but the numeric form is in seconds; DoublesToRaw
            // converts back.
            out[0] = FBTime(v).GetSecondDouble();
            break;
        }
        default:
            // These types are stored as doubles already. For a type of dimension 0 nothing is
            // copied and out stays as it was.
            std::memcpy(out, raw, Dimension(type) * sizeof(double));
    }
}

void DoublesToRaw(FBPropertyType type, const double* in, unsigned char* raw) {
    switch (type) {
        case kFBPT_int:
        case kFBPT_enum: {
            // Rounds to the nearest integer, halves away from zero: 2.7 gives 3 and -2.5 gives -3,
            // where a plain cast would give 2 and -2.
            int v = static_cast<int>(std::lround(in[0]));
            std::memcpy(raw, &v, 4);
            break;
        }
        case kFBPT_bool:
            // Any value other than zero counts as true, so 0.25 is stored as 1.
            raw[0] = in[0] != 0 ? 1 : 0;
            break;
        case kFBPT_float: {
            float v = static_cast<float>(in[0]);
            std::memcpy(raw, &v, 4);
            break;
        }
        case kFBPT_int64: {
            long long v = std::llround(in[0]);
            std::memcpy(raw, &v, 8);
            break;
        }
        case kFBPT_uint64: {
            // Negative input becomes 0, because converting a negative double to an unsigned type
            // is undefined for values of -1 and below. Fractions are cut off here, so 2.7 gives 2.
            unsigned long long v = static_cast<unsigned long long>(in[0] < 0 ? 0 : in[0]);
            std::memcpy(raw, &v, 8);
            break;
        }
        case kFBPT_Time: {
            FBTime t;
            t.SetSecondDouble(in[0]);
            long long v = t.Get();
            std::memcpy(raw, &v, 8);
            break;
        }
        default:
            std::memcpy(raw, in, Dimension(type) * sizeof(double));
    }
}

}  // namespace

// Writes a property's members directly under the lock and bypasses NotifyChanged, for code that
// must not set off owner or listener calls.
struct FBPropertyAccess {
    static void SetQuiet(FBProperty* p, const double* values) {
        SdkGuard g(SdkLock());
        DoublesToRaw(p->mType, values, p->mRaw);
    }
    static void SetTextQuiet(FBProperty* p, const std::string& text) {
        SdkGuard g(SdkLock());
        p->mText = text;
    }
    static void SetDataType(FBProperty* p, const char* dataType) {
        SdkGuard g(SdkLock());
        p->mDataType = dataType;
    }
};

void SetDoublesQuiet(FBProperty* property, const double* values) {
    FBPropertyAccess::SetQuiet(property, values);
}

// ---------------------------------------------------------------------------------------------
// FBProperty

FBProperty::FBProperty(FBComponent* owner, const char* name, FBPropertyType type,
                       const char* dataType, bool animatable, bool isUser)
    : mOwner(owner),
      mName(name ? name : ""),
      mType(type),
      mDataType(dataType ? dataType : ""),
      mAnimatable(animatable),
      mUser(isUser) {
    // The base constructor enters the property in the list, so the owner's PropertyList must
    // already be constructed at this point.
    if (mOwner != nullptr) {
        mOwner->PropertyList.Add(this);
    }
}

FBProperty::~FBProperty() {
    if (mOwner != nullptr) {
        mOwner->PropertyList.Remove(this);
    }
}

// A property without an owner reports itself, so the result is never null.
FBPlug* FBProperty::GetOwner() {
    return mOwner != nullptr ? static_cast<FBPlug*>(mOwner) : this;
}

int FBProperty::GetDataSize() const {
    return NativeSize(mType);
}
int FBProperty::GetDataDimension() const {
    return Dimension(mType);
}

// Copies the value into a buffer of the given size and returns true even if it had to be cut
// short; false means no buffer or a type without stored data.
bool FBProperty::GetData(void* data, int size, FBEvaluateInfo*) const {
    if (data == nullptr || size <= 0) {
        return false;
    }
    SdkGuard g(SdkLock());
    if (mType == kFBPT_charptr) {
        // One byte is kept for the terminator: "hello" with size 4 gives "hel". The size test
        // above keeps this subtraction from wrapping around.
        std::size_t n = std::min<std::size_t>(mText.size(), static_cast<std::size_t>(size) - 1);
        std::memcpy(data, mText.data(), n);
        static_cast<char*>(data)[n] = '\0';
        return true;
    }
    int n = NativeSize(mType);
    if (n == 0) {
        return false;
    }
    // A short buffer gets only the leading bytes, and a larger one keeps its remaining bytes
    // unchanged.
    std::memcpy(data, mRaw, std::min(n, size));
    return true;
}

// The caller passes no size, so data must point to NativeSize(mType) bytes, or to a terminated
// string for text. Listeners are told even when the new value equals the old one.
bool FBProperty::SetData(const void* data) {
    if (data == nullptr) {
        return false;
    }
    if (mType == kFBPT_charptr) {
        SetString(static_cast<const char*>(data));
        return true;
    }
    int n = NativeSize(mType);
    if (n == 0) {
        return false;
    }
    unsigned char old[sizeof mRaw];
    {
        SdkGuard g(SdkLock());
        // Old value and new value are exchanged under one lock, so the old bytes are exactly those
        // that were replaced.
        std::memcpy(old, mRaw, sizeof mRaw);
        std::memcpy(mRaw, data, n);
    }
    NotifyChanged(old, nullptr);
    return true;
}

void FBProperty::GetDoubles(double* out) const {
    SdkGuard g(SdkLock());
    RawToDoubles(mType, mRaw, out);
}

// Goes through SetData, so unlike SetDoublesQuiet it notifies. Types without native storage are
// ignored.
void FBProperty::SetDoubles(const double* in) {
    int n = NativeSize(mType);
    if (n == 0) {
        return;
    }
    unsigned char raw[sizeof mRaw] = {};
    DoublesToRaw(mType, in, raw);
    SetData(raw);
}

// Text is stored as it is; for numeric types it is parsed into components. Null counts as empty
// text, which sets a numeric property to 0.
void FBProperty::SetString(const char* text) {
    std::string t = text ? text : "";
    if (mType == kFBPT_charptr) {
        std::string old;
        {
            SdkGuard g(SdkLock());
            old = mText;
            mText = t;
        }
        NotifyChanged(nullptr, &old);
        return;
    }
    int dim = Dimension(mType);
    if (dim == 0) {
        return;
    }
    // Components that the text does not supply stay 0: "1, 2" on a Vector3D gives 1, 2, 0.
    double v[4] = {0, 0, 0, 0};
    const char* p = t.c_str();
    for (int i = 0; i < dim; ++i) {
        char* end = nullptr;
        // Only the leading word "true" is recognised. For "false" strtod consumes nothing, the
        // loop ends, and the value stays 0.
        if (mType == kFBPT_bool && (std::strncmp(p, "true", 4) == 0)) {
            v[i] = 1;
            break;
        }
        v[i] = std::strtod(p, &end);
        if (end == p) {
            break;
        }
        p = end;
        // Blanks, commas and semicolons all separate components, so "1,2;3" reads like "1 2 3".
        while (*p == ' ' || *p == ',' || *p == ';') {
            ++p;
        }
    }
    SetDoubles(v);
}

// Writes the components separated by blanks, a form that SetString can parse again: the vector 1,
// 2.5, 0 becomes "1 2.5 0". Object properties give empty text.
FBString FBProperty::AsString() const {
    if (mType == kFBPT_charptr) {
        SdkGuard g(SdkLock());
        return FBString(mText);
    }
    int dim = Dimension(mType);
    if (dim == 0) {
        return FBString("");
    }
    double v[4];
    GetDoubles(v);
    std::string r;
    for (int i = 0; i < dim; ++i) {
        char b[64];
        std::snprintf(b, sizeof b, "%.17g", v[i]);
        if (i) {
            r += " ";
        }
        r += b;
    }
    return FBString(r);
}

void FBProperty::NotifyChanged(const unsigned char* oldRaw, const std::string* oldText) {
    if (mOwner == nullptr) {
        return;
    }
    // The owner reacts first, so that listeners find its dependent state up to date; after a
    // change of Name, for instance, LongName already matches.
    mOwner->PropertyChanged(this);
    if (mType == kFBPT_charptr) {
        std::string now;
        {
            SdkGuard g(SdkLock());
            // Listeners get pointers to local copies, which stay valid during the call even if
            // mText is changed meanwhile.
            now = mText;
        }
        std::string old = oldText ? *oldText : std::string();
        // The size counts the terminator, so "abc" is announced with 4 bytes. For empty text the
        // pointers still lead to a terminator.
        mOwner->PlugDataNotify(kFBDataChanged, this, &now[0], &old[0],
                               static_cast<int>(now.size()) + 1);
        return;
    }
    unsigned char now[sizeof mRaw];
    unsigned char old[sizeof mRaw] = {};
    {
        SdkGuard g(SdkLock());
        std::memcpy(now, mRaw, sizeof mRaw);
    }
    // Without old bytes the listeners see zeros as the former value.
    if (oldRaw) {
        std::memcpy(old, oldRaw, sizeof old);
    }
    mOwner->PlugDataNotify(kFBDataChanged, this, now, old, NativeSize(mType));
}

FBPropertyString::operator const char*() const {
    SdkGuard g(SdkLock());
    return mText.c_str();
}

// A time code is stored as three doubles, and FBTimeCode itself converts to and from them. The
// assignments below go through SetDoubles and therefore notify.
FBPropertyTimeCode::operator FBTimeCode() const {
    double d[3];
    GetDoubles(d);
    FBTimeCode t;
    t.SetData(d);
    return t;
}
FBPropertyTimeCode& FBPropertyTimeCode::operator=(const FBTimeCode& value) {
    double d[3];
    value.GetData(d);
    SetDoubles(d);
    return *this;
}
FBPropertyAnimatableTimeCode::operator FBTimeCode() const {
    double d[3];
    GetDoubles(d);
    FBTimeCode t;
    t.SetData(d);
    return t;
}
FBPropertyAnimatableTimeCode& FBPropertyAnimatableTimeCode::operator=(const FBTimeCode& value) {
    double d[3];
    value.GetData(d);
    SetDoubles(d);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// FBPropertyAnimatable

FBPropertyAnimatable::FBPropertyAnimatable(FBComponent* owner, const char* name,
                                           FBPropertyType type, const char* dataType, bool isUser)
    : FBProperty(owner, name, type, dataType, true, isUser) {}

FBPropertyAnimatable::~FBPropertyAnimatable() {
    std::map<FBTake*, FBAnimationNode*> nodes;
    {
        SdkGuard g(SdkLock());
        // With the flag cleared, GetAnimationNode returns null and cannot fill the map again. The
        // nodes are taken out under the lock and deleted after it is released.
        mAnimated = false;
        nodes.swap(mNodes);
    }
    for (auto& n : nodes) {
        delete n.second;
    }
}

bool FBPropertyAnimatable::IsAnimated() const {
    return mAnimated.load();
}

// Switching on makes the node of the current take at once; nodes of other takes follow when asked
// for. Switching off deletes the nodes of every take.
bool FBPropertyAnimatable::SetAnimated(bool animated, bool) {
    if (animated) {
        // Must be set before the call below, which returns null for a property that is not
        // animated.
        mAnimated = true;
        GetAnimationNode(nullptr);
        return true;
    }
    std::map<FBTake*, FBAnimationNode*> nodes;
    {
        SdkGuard g(SdkLock());
        mAnimated = false;
        nodes.swap(mNodes);
    }
    for (auto& n : nodes) {
        delete n.second;
    }
    return true;
}

// Returns the property's node for the take, or for the current take if null is passed, and makes
// it if it does not exist yet. The property owns the node through mNodes.
FBAnimationNode* FBPropertyAnimatable::GetAnimationNode(FBTake* take) {
    if (!mAnimated) {
        return nullptr;
    }
    SdkGuard g(SdkLock());
    if (take == nullptr) {
        take = CurrentTake();
    }
    auto it = mNodes.find(take);
    if (it != mNodes.end()) {
        return it->second;
    }
    FBAnimationNode* parent = nullptr;
    if (FBModel* model = dynamic_cast<FBModel*>(mOwner)) {
        // Making the model's take node also makes the nodes of its animated properties,
        // this one included.
        parent = model->GetAnimationNode(take);
        // The map is searched again because the model's call may have entered this property's
        // node. Without it a second node would replace that entry, and the first would no longer
        // be deleted with the property.
        it = mNodes.find(take);
        if (it != mNodes.end()) {
            return it->second;
        }
    }
    // For an owner that is not a model, parent is still null and the node stands alone.
    FBAnimationNode* node = new FBAnimationNode(mName.c_str(), mDataType.c_str(),
                                                std::max(Dimension(mType), 0), this, parent);
    mNodes[take] = node;
    return node;
}

// ---------------------------------------------------------------------------------------------
// FBPropertyListObject

FBPropertyListObject::FBPropertyListObject(FBComponent* owner, const char* name, bool isUser)
    : FBProperty(owner, name, kFBPT_object, "Object", false, isUser) {}

// Restricts the list to components, so that GetAt can cast its sources back.
bool FBPropertyListObject::AcceptSrc(FBPlug* src) {
    return dynamic_cast<FBComponent*>(src) != nullptr;
}

int FBPropertyListObject::GetCount() {
    return GetSrcCount();
}

FBComponent* FBPropertyListObject::GetAt(int index) {
    return dynamic_cast<FBComponent*>(GetSrc(index));
}

int FBPropertyListObject::Find(FBComponent* object) {
    // Held across the loop so that indices do not shift between two GetSrc calls; the lock is
    // recursive, so nested locking is fine.
    SdkGuard g(SdkLock());
    int n = GetSrcCount();
    for (int i = 0; i < n; ++i) {
        if (GetSrc(i) == object) {
            return i;
        }
    }
    return -1;
}

// Returns the object's index in the list, or -1 if it is null or the connection is refused. An
// object already present is not added twice; its existing index is returned.
int FBPropertyListObject::Add(FBComponent* object) {
    if (object == nullptr) {
        return -1;
    }
    int existing = Find(object);
    if (existing >= 0) {
        return existing;
    }
    // A single-object list drops its current entry first, so adding B to a list holding A leaves
    // only B, at index 0.
    if (mSingle) {
        while (GetSrcCount() > 0) {
            DisconnectSrc(GetSrc(0));
        }
    }
    if (!ConnectSrc(object)) {
        return -1;
    }
    return Find(object);
}

// Returns the index the object had before removal, or -1 if it was not in the list.
int FBPropertyListObject::Remove(FBComponent* object) {
    int i = Find(object);
    if (i >= 0) {
        DisconnectSrc(object);
    }
    return i;
}

void FBPropertyListObject::RemoveAt(int index) {
    FBPlug* p = GetSrc(index);
    if (p) {
        DisconnectSrc(p);
    }
}

void FBPropertyListObject::Clear() {
    DisconnectAllSrc();
}

// ---------------------------------------------------------------------------------------------
// FBPropertyManager

int FBPropertyManager::GetCount() const {
    SdkGuard g(SdkLock());
    return static_cast<int>(mList.size());
}

FBProperty* FBPropertyManager::operator[](int index) const {
    SdkGuard g(SdkLock());
    // An index outside the list gives null, so a caller whose count is out of date gets no stray
    // element.
    return index >= 0 && index < static_cast<int>(mList.size()) ? mList[index] : nullptr;
}

FBProperty* FBPropertyManager::Find(const char* name, bool) const {
    if (name == nullptr) {
        return nullptr;
    }
    SdkGuard g(SdkLock());
    for (FBProperty* p : mList) {
        // The comparison is exact and case-sensitive, and the first match in order of registration
        // wins.
        if (std::strcmp(p->GetName(), name) == 0) {
            return p;
        }
    }
    return nullptr;
}

FBProperty* FBPropertyManager::Find(FBProperty* property) const {
    SdkGuard g(SdkLock());
    // Only the pointer is compared, never followed, so this can tell whether a property is still
    // registered.
    return std::find(mList.begin(), mList.end(), property) != mList.end() ? property : nullptr;
}

FBProperty* FBPropertyManager::PropertyCreate(const char* name, FBPropertyType type,
                                              const char* dataType, bool animatable, bool isUser,
                                              FBProperty* reference) {
    // Creation and removal go to the component because it keeps the ownership list; this manager's
    // list only refers to properties.
    return mOwner->PropertyCreate(name, type, dataType, animatable, isUser, reference);
}

bool FBPropertyManager::PropertyRemove(FBProperty* property) {
    return mOwner->PropertyRemove(property);
}

void FBPropertyManager::Add(FBProperty* property) {
    SdkGuard g(SdkLock());
    mList.push_back(property);
}

void FBPropertyManager::Remove(FBProperty* property) {
    SdkGuard g(SdkLock());
    // A property that is not in the list is ignored, which PropertyRemove relies on when the
    // destructor removes it a second time.
    mList.erase(std::remove(mList.begin(), mList.end(), property), mList.end());
}

// ---------------------------------------------------------------------------------------------
// FBComponent

void* FBComponent::operator new(std::size_t size) {
    return ::operator new(size);
}
void FBComponent::operator delete(void* p) {
    ::operator delete(p);
}

// Name and LongName enter themselves in PropertyList while being constructed, so PropertyList has
// to be initialised before them.
FBComponent::FBComponent(HIObject)
    : PropertyList(this), Name(this, "Name"), LongName(this, "LongName") {
    LongName.SetReadOnly(true);
}

FBComponent::~FBComponent() {
    std::vector<FBProperty*> owned;
    {
        SdkGuard g(SdkLock());
        // Takes over the created properties, then deletes them. Their destructors still use
        // PropertyList, which exists until this destructor's body is done. Member properties are
        // not in this list and end with the object.
        owned.swap(mOwnedProperties);
    }
    for (FBProperty* p : owned) {
        delete p;
    }
}

const char* FBComponent::ClassName() {
    return "FBComponent";
}

FBString FBComponent::GetFullName() const {
    return LongName.AsString();
}

FBString FBComponent::GetNamespace() const {
    std::string full = LongName.AsString().str();
    // The last colon separates the namespace, so "A:B:Cube" gives "A:B"; a name without a colon
    // gives empty text.
    std::size_t c = full.rfind(':');
    return FBString(c == std::string::npos ? std::string() : full.substr(0, c));
}

// Sets both names from the full one: "A:B:Cube" puts that into LongName and "Cube" into Name. Both
// writes are quiet, so neither PropertyChanged nor any listener is called.
void FBComponent::SetName(const char* fullName) {
    std::string full = fullName ? fullName : "";
    std::size_t c = full.rfind(':');
    std::string shortName = c == std::string::npos ? full : full.substr(c + 1);
    FBPropertyAccess::SetTextQuiet(&LongName, full);
    FBPropertyAccess::SetTextQuiet(&Name, shortName);
}

void FBComponent::PropertyChanged(FBProperty* property) {
    if (property == &Name) {
        // Renaming keeps the namespace.
        std::string ns = GetNamespace().str();
        // With LongName "A:B:Cube", setting Name to "Ball" gives "A:B:Ball". The namespace is read
        // from the old LongName, so this must happen before LongName is overwritten.
        std::string n = Name.AsString().str();
        FBPropertyAccess::SetTextQuiet(&LongName, ns.empty() ? n : ns + ":" + n);
    }
}

void FBComponent::FBDelete() {
    // The component must have been allocated with new, and no pointer to it may be used after the
    // call.
    delete this;
}

// Makes a property by its type and hands its ownership to the component. Returns null for an empty
// name, a name already in use, or a type that cannot be created here.
FBProperty* FBComponent::PropertyCreate(const char* name, FBPropertyType type, const char* dataType,
                                        bool animatable, bool isUser, FBProperty*) {
    if (name == nullptr || *name == '\0' || PropertyList.Find(name) != nullptr) {
        return nullptr;
    }
    FBProperty* p = nullptr;
    if (type == kFBPT_object) {
        p = new FBPropertyListObject(this, name, isUser);
    } else if (type == kFBPT_event || type == kFBPT_action || type == kFBPT_unknown) {
        return nullptr;
    } else if (animatable) {
        switch (type) {
            case kFBPT_int:
                p = new FBPropertyAnimatableInt(this, name, isUser);
                break;
            case kFBPT_bool:
                p = new FBPropertyAnimatableBool(this, name, isUser);
                break;
            case kFBPT_double:
                p = new FBPropertyAnimatableDouble(this, name, isUser);
                break;
            case kFBPT_Vector3D:
                p = new FBPropertyAnimatableVector3d(this, name, "Vector", isUser);
                break;
            case kFBPT_TimeCode:
                p = new FBPropertyAnimatableTimeCode(this, name, isUser);
                break;
            case kFBPT_charptr:
                p = new FBPropertyAnimatableString(this, name, isUser);
                break;
            default:
                // Types without a class of their own here, such as ColorRGB, use the general
                // class, which works from the type value alone.
                p = new FBPropertyAnimatable(this, name, type, dataType, isUser);
        }
    } else {
        switch (type) {
            case kFBPT_int:
                p = new FBPropertyInt(this, name, isUser);
                break;
            case kFBPT_bool:
                p = new FBPropertyBool(this, name, isUser);
                break;
            case kFBPT_double:
                p = new FBPropertyDouble(this, name, isUser);
                break;
            case kFBPT_Vector3D:
                p = new FBPropertyVector3d(this, name, isUser);
                break;
            case kFBPT_TimeCode:
                p = new FBPropertyTimeCode(this, name, isUser);
                break;
            case kFBPT_charptr:
                p = new FBPropertyString(this, name, isUser);
                break;
            case kFBPT_Time:
                p = new FBPropertyTime(this, name, isUser);
                break;
            default:
                p = new FBProperty(this, name, type, dataType, false, isUser);
        }
    }
    // The specific classes choose a data type name themselves, so the caller's name is put in
    // afterwards. It has to be there before the first animation node is made, because
    // GetAnimationNode passes it on.
    if (dataType != nullptr && *dataType != '\0') {
        FBPropertyAccess::SetDataType(p, dataType);
    }
    SdkGuard g(SdkLock());
    // The constructor has already listed the property in PropertyList; this second list records
    // that the component must delete it.
    mOwnedProperties.push_back(p);
    return p;
}

bool FBComponent::PropertyRemove(FBProperty* property) {
    if (property == nullptr) {
        return false;
    }
    {
        SdkGuard g(SdkLock());
        auto it = std::find(mOwnedProperties.begin(), mOwnedProperties.end(), property);
        if (it == mOwnedProperties.end()) {
            return false;  // member properties cannot be removed
        }
        // Once out of this list the property is no longer deleted by the component's destructor,
        // which leaves the deletion to this method.
        mOwnedProperties.erase(it);
        // Gone from the list first, so that the evaluation never meets it half destroyed.
        PropertyList.Remove(property);
    }
    // Connections are cut while the property is still a complete object, and outside the lock.
    property->DisconnectAllSrc();
    property->DisconnectAllDst();
    delete property;
    return true;
}

FBVisualComponent::FBVisualComponent() : Enabled(this, "Enabled"), Visible(this, "Visible") {
    // These assignments run during construction, so a virtual call made on this object reaches no
    // override of a more derived class.
    Enabled = true;
    Visible = true;
}

}  // namespace HostSDK
