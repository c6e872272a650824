// The host's SDK as a plug-in sees it: objects and plugs, properties, the scene and its models,
// animation nodes and function curves, time and timecode, the device base class, the settings
// layout and its controls, registration and the configuration file.
//
// This is a working in-process host model, not a mock: connections carry data, curves keep keys
// and evaluate, events fire and the configuration file persists. The host's own side (loading a
// plug-in, running the passes, pressing controls) is in <fbsdk/host.h>.
//
// Threads: the host calls plug-ins from its UI thread, its evaluation thread and its device
// input/output thread. Every operation here may be called from any of them. The layer guards
// its data with one internal recursive lock and never holds that lock while it calls back into
// plug-in code (notifications, event handlers, virtual operations), so a plug-in may hold its own
// lock while it calls the layer.
//
// Conventions: angles in properties are degrees; vectors are three doubles X, Y, Z; matrices are
// FBMatrix (column vectors, element (row, col) at index col * 4 + row).
#ifndef KVRN_SDK_INCLUDE_FBSDK_FBSDK_H
#define KVRN_SDK_INCLUDE_FBSDK_FBSDK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#define FBSDK_EXPORT __attribute__((visibility("default")))

namespace HostSDK {

class FBPlug;
class FBComponent;
class FBProperty;
class FBPropertyAnimatable;
class FBPropertyListObject;
class FBAnimationNode;
class FBFCurve;
class FBBox;
class FBModel;
class FBScene;
class FBTake;
class FBDevice;
class FBLayout;
class FBDeviceLayout;
class FBVisualComponent;
class FBEvaluateInfo;

// ---------------------------------------------------------------------------------------------
// Basic handles and types
// ---------------------------------------------------------------------------------------------

// The host-side object behind every plug. Plug-ins only pass it around (GetHIObject,
// FBGetFBObject, creator results).
class FBSDK_EXPORT IObject {
  public:
    explicit IObject(FBPlug* plug) : mPlug(plug) {}
    FBPlug* GetPlug() const { return mPlug; }

  private:
    FBPlug* mPlug;
};
typedef IObject* HIObject;

// Sender of an event, and the event record handed to handlers.
class FBSDK_EXPORT IRegister {
  public:
    virtual ~IRegister() = default;
};
typedef IRegister* HISender;

class FBSDK_EXPORT ICallback {
  public:
    virtual ~ICallback() = default;
};

typedef long long kLongLong;
typedef unsigned long long kULongLong;
typedef long long kReference;  // a row reference of a spreadsheet

// A text value owned by the caller.
class FBSDK_EXPORT FBString {
  public:
    FBString() = default;
    FBString(const char* text) : mText(text ? text : "") {}
    FBString(const std::string& text) : mText(text) {}
    operator const char*() const { return mText.c_str(); }
    const char* Buffer() const { return mText.c_str(); }
    int GetLen() const { return static_cast<int>(mText.size()); }
    bool IsEmpty() const { return mText.empty(); }
    const std::string& str() const { return mText; }
    FBString& operator+=(const char* text) {
        mText += text ? text : "";
        return *this;
    }
    FBString operator+(const char* text) const {
        FBString r(*this);
        r += text;
        return r;
    }
    bool operator==(const char* text) const { return mText == (text ? text : ""); }
    bool operator!=(const char* text) const { return !(*this == text); }
    bool operator==(const std::string& text) const { return mText == text; }
    bool operator==(const FBString& text) const { return mText == text.mText; }
    friend std::ostream& operator<<(std::ostream& o, const FBString& s) { return o << s.mText; }

  private:
    std::string mText;
};

struct FBSDK_EXPORT FBVector3d {
    double mValue[3] = {0, 0, 0};
    FBVector3d() = default;
    FBVector3d(double x, double y, double z) : mValue{x, y, z} {}
    explicit FBVector3d(const double* v) : mValue{v[0], v[1], v[2]} {}
    double& operator[](int i) { return mValue[i]; }
    double operator[](int i) const { return mValue[i]; }
    operator double*() { return mValue; }
    operator const double*() const { return mValue; }
};
typedef FBVector3d FBTVector3d;
typedef FBVector3d FBRVector;
typedef FBVector3d FBTVector;

struct FBSDK_EXPORT FBVector4d {
    double mValue[4] = {0, 0, 0, 0};
    FBVector4d() = default;
    FBVector4d(double x, double y, double z, double w) : mValue{x, y, z, w} {}
    double& operator[](int i) { return mValue[i]; }
    double operator[](int i) const { return mValue[i]; }
    operator double*() { return mValue; }
};

// 4x4 double matrix for column vectors: p' = M * p. Element (row, col) is at col * 4 + row;
// the translation is in elements 12, 13, 14.
struct FBSDK_EXPORT FBMatrix {
    double mValue[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    double& operator()(int row, int col) { return mValue[col * 4 + row]; }
    double operator()(int row, int col) const { return mValue[col * 4 + row]; }
    double& operator[](int i) { return mValue[i]; }
    double operator[](int i) const { return mValue[i]; }
    operator double*() { return mValue; }
    FBMatrix operator*(const FBMatrix& b) const;
    FBMatrix Inverse() const;  // rigid and general 4x4 inverse
    void Identity();
    FBVector3d Translation() const { return FBVector3d(mValue[12], mValue[13], mValue[14]); }
};

// ---------------------------------------------------------------------------------------------
// Enumerations (values the plug-in uses by number are fixed)
// ---------------------------------------------------------------------------------------------

enum kFBDllOperation { kFBDllLoad = 0, kFBDllUnLoad = 1 };

enum kDeviceOperations {
    kOpInit = 0,
    kOpStart = 1,
    kOpAutoDetect = 2,
    kOpStop = 3,
    kOpReset = 4,
    kOpDone = 5,
    kOpDetect = 6
};

// Input/output kinds of DeviceIONotify. The host's passes use the two read kinds; 2 and 3 are
// the write kinds.
enum kDeviceIOs {
    kIOPlayModeRead = 0,
    kIOStopModeRead = 1,
    kIOPlayModeWrite = 2,
    kIOStopModeWrite = 3
};

enum FBDeviceSamplingMode {
    kFBHardwareTimestamp = 0,
    kFBHardwareFrequency = 1,
    kFBAutoFrequency = 2,
    kFBSoftwareTimestamp = 3
};

enum FBModelTransformationType {
    kModelTransformation = 0,
    kModelRotation = 1,
    kModelTranslation = 2,
    kModelScaling = 3
};

// Rows 0 to 5 are the six Euler orders: XYZ means X is applied first (R = Rz * Ry * Rx).
enum FBModelRotationOrder {
    kFBEulerXYZ = 0,
    kFBEulerXZY = 1,
    kFBEulerYZX = 2,
    kFBEulerYXZ = 3,
    kFBEulerZXY = 4,
    kFBEulerZYX = 5,
    kFBSphericXYZ = 6
};

enum FBTransportMode {
    kFBTransportPlay = 0,
    kFBTransportStop = 1,
    kFBTransportShuttle = 2,
    kFBTransportJog = 3
};

enum FBInterpolation {
    kFBInterpolationConstant = 0,
    kFBInterpolationLinear = 1,
    kFBInterpolationCubic = 2,
    kFBInterpolationCustom = 3
};

enum FBTangentMode {
    kFBTangentModeAuto = 0,
    kFBTangentModeTCB = 1,
    kFBTangentModeUser = 2,
    kFBTangentModeBreak = 3
};

enum FBTangentClampMode { kFBTangentClampModeNone = 0, kFBTangentClampModeClamped = 1 };

// With constant interpolation: 0 holds the key's value until the next key, 1 takes the next
// key's value at once.
enum FBTangentConstantMode { kFBTangentConstantModeNormal = 0, kFBTangentConstantModeNext = 1 };

enum FBSceneChangeType {
    kFBSceneChangeNone = 0,
    kFBSceneChangeDestroy = 1,
    kFBSceneChangeAttach = 2,
    kFBSceneChangeDetach = 3,
    kFBSceneChangeAddChild = 4,
    kFBSceneChangeRemoveChild = 5,
    kFBSceneChangeSelect = 6,
    kFBSceneChangeUnselect = 7,
    kFBSceneChangeRename = 8
};

enum FBConnectionAction {
    kFBSelect = 0,
    kFBUnselect = 1,
    kFBRequestConnectSrc = 3,
    kFBConnectedSrc = 4,
    kFBRequestConnectDst = 5,
    kFBConnectedDst = 6,
    kFBRequestDisconnectSrc = 9,
    kFBDisconnectedSrc = 10,
    kFBRequestDisconnectDst = 11,
    kFBDisconnectedDst = 12,
    kFBRenamed = 14,
    kFBDestroyed = 16,
    kFBDataChanged = 23,
    kFBCandidated = 23
};

enum FBConnectionType { kFBConnectionTypeNone = 0, kFBConnectionTypeSystem = 1 };

enum FBPropertyType {
    kFBPT_unknown = -1,
    kFBPT_action = 0,
    kFBPT_int = 1,
    kFBPT_int64 = 2,
    kFBPT_uint64 = 3,
    kFBPT_bool = 4,
    kFBPT_float = 5,
    kFBPT_double = 6,
    kFBPT_charptr = 7,
    kFBPT_enum = 8,
    kFBPT_Time = 9,
    kFBPT_TimeCode = 10,
    kFBPT_object = 11,
    kFBPT_event = 12,
    kFBPT_stringlist = 13,
    kFBPT_Vector4D = 14,
    kFBPT_Vector3D = 15,
    kFBPT_ColorRGB = 16,
    kFBPT_ColorRGBA = 17,
    kFBPT_Vector2D = 18
};

// Region attachment kinds of FBLayout::AddRegion.
enum FBAttachType {
    kFBAttachLeft = 0,
    kFBAttachRight = 1,
    kFBAttachTop = 2,
    kFBAttachBottom = 3,
    kFBAttachWidth = 4,
    kFBAttachHeight = 5,
    kFBAttachCenter = 6,
    kFBAttachNone = 7
};

enum FBButtonStyle {
    kFBPushButton = 0,
    kFBBitmapButton = 1,
    kFBRadioButton = 2,
    kFBCheckbox = 3,
    kFB2States = 3  // a two-state check box
};

enum FBCellStyle {
    kFBCellStyleDefault = 0,
    kFBCellStyleString = 1,
    kFBCellStyleDouble = 2,
    kFBCellStyleInteger = 3,
    kFBCellStyleButton = 4,
    kFBCellStyle2StatesButton = 5,
    kFBCellStyleMenu = 6,
    kFBCellStyleVoid = 7
};

enum FBTextJustify { kFBTextJustifyLeft = 0, kFBTextJustifyRight = 1, kFBTextJustifyCenter = 2 };

enum kFbxObjectStore { kAttributes = 0, kProperties = 1, kCleanup = 2 };

// ---------------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------------

// A point in time, held in ticks (kTicksPerSecond per second) so that times compare exactly.
class FBSDK_EXPORT FBTime {
  public:
    static const kLongLong kTicksPerSecond = 46186158000LL;

    FBTime() = default;
    explicit FBTime(kLongLong ticks) : mTicks(ticks) {}
    // h:m:s plus frames at the given frame rate (30 when rate is 0).
    FBTime(int hour, int minute, int second, int frame, double rate = 30.0);

    kLongLong Get() const { return mTicks; }
    void Set(kLongLong ticks) { mTicks = ticks; }
    double GetSecondDouble() const { return static_cast<double>(mTicks) / kTicksPerSecond; }
    void SetSecondDouble(double seconds);
    kLongLong GetMilliSeconds() const { return mTicks / (kTicksPerSecond / 1000); }
    void SetMilliSeconds(kLongLong ms) { mTicks = ms * (kTicksPerSecond / 1000); }
    // Frame number at the given rate (truncated toward zero).
    kLongLong GetFrame(double rate = 30.0) const;
    void SetFrame(kLongLong frame, double rate = 30.0);
    FBString GetTimeString() const;  // seconds, e.g. "1.5s"

    static const FBTime Zero;
    static const FBTime Infinity;
    static const FBTime MinusInfinity;
    static const FBTime OneSecond;

    FBTime operator+(const FBTime& b) const { return FBTime(mTicks + b.mTicks); }
    FBTime operator-(const FBTime& b) const { return FBTime(mTicks - b.mTicks); }
    FBTime& operator+=(const FBTime& b) {
        mTicks += b.mTicks;
        return *this;
    }
    bool operator==(const FBTime& b) const { return mTicks == b.mTicks; }
    bool operator!=(const FBTime& b) const { return mTicks != b.mTicks; }
    bool operator<(const FBTime& b) const { return mTicks < b.mTicks; }
    bool operator<=(const FBTime& b) const { return mTicks <= b.mTicks; }
    bool operator>(const FBTime& b) const { return mTicks > b.mTicks; }
    bool operator>=(const FBTime& b) const { return mTicks >= b.mTicks; }

  private:
    kLongLong mTicks = 0;
};

// A timecode: hours, minutes, seconds and frames at a rate. NTSC_DROP counts drop-frame:
// labels 00 and 01 (00 to 03 at 60 labels per second) are skipped at the start of every minute
// but every tenth, so that the labels keep to the clock. Every conversion between a timecode and
// a time follows that counting; the other rates count every label.
class FBSDK_EXPORT FBTimeCode {
  public:
    // Standard broadcast rates in frames per second. NTSC_DROP is the 29.97 that drop-frame
    // labels keep to over ten minutes; its value tells it apart from NTSC_FULL.
    static constexpr float NTSC_FULL = 30000.0f / 1001.0f;
    static constexpr float NTSC_DROP = 29.97f;
    static constexpr float FILM_24 = 24.0f;
    static constexpr float FILM_23976 = 24000.0f / 1001.0f;
    static constexpr float FRAMES_30 = 30.0f;
    static constexpr float FRAMES_5994 = 60000.0f / 1001.0f;
    static constexpr float PAL_25 = 25.0f;
    static constexpr float MPAL_30 = 30000.0f / 1001.0f;

    explicit FBTimeCode(float rate = FRAMES_30) : mRate(rate), mDrop(rate == NTSC_DROP) {}
    FBTimeCode(float rate, const FBTime& time) : mRate(rate), mDrop(rate == NTSC_DROP) {
        SetTime(time);
    }

    float GetFrameRate() const { return mRate; }
    // Selects drop-frame counting for NTSC_DROP and plain counting for any other rate.
    void SetFrameRate(float rate) {
        mRate = rate;
        mDrop = rate == NTSC_DROP;
    }
    // Drop-frame counting applies at rates of 30 or 60 labels per second only.
    bool IsDropFrame() const;
    void SetDropFrame(bool drop) { mDrop = drop; }

    // Sets the timecode; the frame may be fractional.
    void SetTimeCode(int hour, int minute, int second, float frame, int field = 0);
    void GetTimeCode(int& hour, int& minute, int& second, float& frame) const;

    // The real time of the timecode: frames counted from 00:00:00:00 (drop-frame: without the
    // skipped labels) at the rate. SetTime takes the frame the time falls in.
    FBTime GetTime() const;
    void SetTime(const FBTime& time);
    operator FBTime() const { return GetTime(); }

    // The three-double form used by timecode properties and nodes: whole seconds
    // (h * 3600 + m * 60 + s), frame, rate. SetData sets the rate as SetFrameRate does.
    void GetData(double out[3]) const;
    void SetData(const double in[3]);

    FBString AsString() const;  // "HH:MM:SS:FF", "HH:MM:SS;FF" when drop-frame

  private:
    float mRate;
    bool mDrop = false;
    int mHour = 0, mMinute = 0, mSecond = 0;
    float mFrame = 0;
};

// ---------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------

// The record passed to an event handler. Plug-ins read it through the FBEvent* wrappers.
class FBSDK_EXPORT KEventBase {
  public:
    virtual ~KEventBase() = default;
    int mType = 0;
    FBComponent* mComponent = nullptr;
    FBComponent* mChildComponent = nullptr;
    kReference mRow = 0;
    int mColumn = 0;
    int mAction = 0;
};
typedef KEventBase* HKEvent;

typedef void (ICallback::*FBCallback)(HISender pSender, HKEvent pEvent);

class FBSDK_EXPORT FBEvent {
  public:
    explicit FBEvent(HKEvent event) : mEvent(event) {}
    HKEvent GetEvent() const { return mEvent; }

  protected:
    HKEvent mEvent;
};

class FBSDK_EXPORT FBEventSceneChange : public FBEvent {
  public:
    explicit FBEventSceneChange(HKEvent event);
    FBSceneChangeType Type;
    FBComponent* Component;       // the parent or owner involved (may be null)
    FBComponent* ChildComponent;  // the component destroyed, added or removed
};

class FBSDK_EXPORT FBEventSpread : public FBEvent {
  public:
    explicit FBEventSpread(HKEvent event);
    kReference Row;  // the row reference given to RowAdd
    int Column;
};

// An event that handlers subscribe to. Handlers run on the thread that fires the event, in the
// order they were added. A handler may be removed at any time, also from inside a dispatch of
// the same event: it is not called again, and when Remove returns the handler is not running on
// another thread (Remove called from inside the handler itself returns at once).
class FBSDK_EXPORT FBPropertyEvent {
  public:
    FBPropertyEvent();
    ~FBPropertyEvent();
    FBPropertyEvent(const FBPropertyEvent&) = delete;
    FBPropertyEvent& operator=(const FBPropertyEvent&) = delete;

    void Add(ICallback* owner, FBCallback handler);
    void Remove(ICallback* owner, FBCallback handler);
    template <class T>
    void Add(T* owner, void (T::*handler)(HISender, HKEvent)) {
        Add(static_cast<ICallback*>(owner), static_cast<FBCallback>(handler));
    }
    template <class T>
    void Remove(T* owner, void (T::*handler)(HISender, HKEvent)) {
        Remove(static_cast<ICallback*>(owner), static_cast<FBCallback>(handler));
    }
    // A free-standing handler (host and test code). Returns an id for RemoveFunction.
    int AddFunction(std::function<void(HISender, HKEvent)> handler);
    void RemoveFunction(int id);
    void RemoveAll();
    int GetCount() const;

    // Calls every handler (the host's side of the event).
    void Fire(HISender sender, HKEvent event);

  private:
    struct Impl;
    Impl* mImpl;
};

class FBSDK_EXPORT FBPropertyEventUIIdle : public FBPropertyEvent {};
typedef FBPropertyEvent FBPropertyEventSceneChange;

// ---------------------------------------------------------------------------------------------
// Plugs and components
// ---------------------------------------------------------------------------------------------

// Anything that can be connected: components, properties, animation nodes. A plug has ordered
// sources and destinations. Connection changes notify the owners of both ends (PlugNotify with
// kFBConnectedSrc / kFBDisconnectedSrc on the destination's owner, kFBConnectedDst /
// kFBDisconnectedDst on the source's owner); data changes of a property notify its owner's
// PlugDataNotify with kFBDataChanged (23). Notifications run after the change, on the caller's
// thread, with no internal lock held.
class FBSDK_EXPORT FBPlug : public ICallback, public IRegister {
  public:
    FBPlug();
    virtual ~FBPlug();
    FBPlug(const FBPlug&) = delete;
    FBPlug& operator=(const FBPlug&) = delete;

    // Type ids: every class takes its id from the global counter when its library loads.
    static int mGlobalTypeInfo;
    static int TypeInfo;
    virtual const char* ClassName();
    virtual int GetTypeId();
    virtual bool Is(int typeId);

    HIObject GetHIObject() const { return mHIObject.get(); }
    // The component that owns this plug: the component itself, a property's component, an
    // animation node's box.
    virtual FBPlug* GetOwner();

    // Connects src as a source of this plug (true, and nothing changes, when it already is).
    // False when refused: null or self, an animation node that has a source already, a source
    // that is no animation node of the same data size (for nodes), or no component (for
    // object lists; FBPropertyListObject::Add replaces the entry of a single list instead).
    bool ConnectSrc(FBPlug* src, FBConnectionType type = kFBConnectionTypeNone);
    bool ConnectDst(FBPlug* dst, FBConnectionType type = kFBConnectionTypeNone);
    bool DisconnectSrc(FBPlug* src);
    bool DisconnectDst(FBPlug* dst);
    void DisconnectAllSrc();
    void DisconnectAllDst();
    int GetSrcCount();
    FBPlug* GetSrc(int index);
    int GetDstCount();
    FBPlug* GetDst(int index);
    bool IsConnectedSrc(FBPlug* src);

    // Notifications, overridden by plug-ins. The default implementations return true.
    virtual bool PlugNotify(FBConnectionAction action, FBPlug* thisPlug, int index,
                            FBPlug* other = nullptr, FBConnectionType type = kFBConnectionTypeNone,
                            FBPlug* newPlug = nullptr);
    virtual bool PlugDataNotify(FBConnectionAction action, FBPlug* thisPlug, void* data = nullptr,
                                void* oldData = nullptr, int dataSize = 0);

    // Internal: whether this plug accepts src as an additional source.
    virtual bool AcceptSrc(FBPlug* src);
    virtual int MaxSrcCount() { return -1; }

  private:
    friend struct FBPlugAccess;
    std::unique_ptr<IObject> mHIObject;
    std::vector<FBPlug*> mSrc;
    std::vector<FBPlug*> mDst;
};

// Wrapper result of FBGetFBObject: converts to a pointer of any plug class (null when the
// object is not of that class).
class FBObjectRef {
  public:
    explicit FBObjectRef(FBPlug* plug) : mPlug(plug) {}
    template <class T, class = typename std::enable_if<std::is_base_of<FBPlug, T>::value>::type>
    operator T*() const {
        return dynamic_cast<T*>(mPlug);
    }
    FBPlug* get() const { return mPlug; }
    explicit operator bool() const { return mPlug != nullptr; }

  private:
    FBPlug* mPlug;
};
FBSDK_EXPORT FBObjectRef FBGetFBObject(HIObject object);

// src becomes a source of dst. False when refused.
FBSDK_EXPORT bool FBConnect(FBPlug* src, FBPlug* dst,
                            FBConnectionType type = kFBConnectionTypeNone);
FBSDK_EXPORT bool FBDisconnect(FBPlug* src, FBPlug* dst);

// The properties of a component, in creation order.
class FBSDK_EXPORT FBPropertyManager {
  public:
    explicit FBPropertyManager(FBComponent* owner) : mOwner(owner) {}
    int GetCount() const;
    FBProperty* operator[](int index) const;
    FBProperty* GetAt(int index) const { return (*this)[index]; }
    // The property named name (exact), or null.
    FBProperty* Find(const char* name, bool multilangLookup = true) const;
    FBProperty* Find(FBProperty* property) const;
    // Same as FBComponent::PropertyCreate / PropertyRemove.
    FBProperty* PropertyCreate(const char* name, FBPropertyType type, const char* dataType,
                               bool animatable, bool isUser = false,
                               FBProperty* reference = nullptr);
    bool PropertyRemove(FBProperty* property);

    // Internal: registration of member properties.
    void Add(FBProperty* property);
    void Remove(FBProperty* property);

  private:
    FBComponent* mOwner;
    std::vector<FBProperty*> mList;
    friend class FBComponent;
};

// A property's value, typed by FBPropertyType:
//   int, enum: int (4 bytes)       bool: bool (1 byte)       double: double
//   Vector3D: 3 doubles            Vector4D, ColorRGBA: 4 doubles
//   Time: FBTime (8 bytes)         TimeCode: 3 doubles (whole seconds, frame, rate)
//   charptr: text (SetString, AsString; GetData copies a NUL-terminated text)
//   object: an object list (FBPropertyListObject)
// GetData/SetData copy the value in that native form.
class FBSDK_EXPORT FBProperty : public FBPlug {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBProperty"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBPlug::Is(typeId); }

    // Member properties register with their owner's property list.
    FBProperty(FBComponent* owner, const char* name, FBPropertyType type, const char* dataType,
               bool animatable = false, bool isUser = false);
    ~FBProperty() override;

    const char* GetName() const { return mName.c_str(); }
    void SetName(const char* name) { mName = name ? name : ""; }
    FBPropertyType GetPropertyType() const { return mType; }
    // The data type name, e.g. "Bool", "String", "Integer", "Vector", "TimeCode", "Object".
    const char* GetPropertyTypeName() const { return mDataType.c_str(); }
    bool IsAnimatable() const { return mAnimatable; }
    bool IsUserProperty() const { return mUser; }
    bool IsReadOnly() const { return mReadOnly; }
    void SetReadOnly(bool readOnly) { mReadOnly = readOnly; }
    // Every property of this layer is internal: its value is held here and readable through
    // GetInternalValue.
    bool IsInternal() const { return true; }
    // Pointer to the value in native form (see above); for a bool its one byte. Stable for the
    // property's lifetime. Reading it races with writers on other threads; GetData does not.
    const void* GetInternalValue() const { return mRaw; }
    FBComponent* GetOwnerComponent() const { return mOwner; }
    FBPlug* GetOwner() override;

    // Native size of the value in bytes (0 for text and object lists).
    int GetDataSize() const;
    // Number of doubles of the value as an animation channel (1 for int, bool, double; 3 for
    // vectors and timecodes; 0 for text and object lists).
    int GetDataDimension() const;

    bool GetData(void* data, int size, FBEvaluateInfo* info = nullptr) const;
    // Sets the value from native form; notifies the owner (kFBDataChanged) when it changed.
    bool SetData(const void* data);
    // The value as doubles (GetDataDimension of them) and back.
    void GetDoubles(double* out) const;
    void SetDoubles(const double* in);

    // Text form of any value; SetString parses numbers for numeric types.
    void SetString(const char* text);
    FBString AsString() const;

    // For animatable properties (FBPropertyAnimatable); false otherwise.
    virtual bool IsAnimated() const { return false; }

  protected:
    friend struct FBPropertyAccess;
    void NotifyChanged(const unsigned char* oldRaw, const std::string* oldText);

    FBComponent* mOwner;
    std::string mName;
    FBPropertyType mType;
    std::string mDataType;
    bool mAnimatable;
    bool mUser;
    bool mReadOnly = false;
    alignas(8) unsigned char mRaw[32] = {};
    std::string mText;
};

// A property that can carry an animation: one animation node per take once animated. The node's
// curves and its connected source drive the value at evaluation.
class FBSDK_EXPORT FBPropertyAnimatable : public FBProperty {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBPropertyAnimatable"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBProperty::Is(typeId); }

    FBPropertyAnimatable(FBComponent* owner, const char* name, FBPropertyType type,
                         const char* dataType, bool isUser = false);
    ~FBPropertyAnimatable() override;

    bool IsAnimated() const override;
    // Switching on creates the node of the current take; switching off removes all nodes.
    bool SetAnimated(bool animated, bool pushUndo = false);
    // The node of the given take (null: the current take), created when the property is
    // animated; null while it is not.
    FBAnimationNode* GetAnimationNode(FBTake* take = nullptr);

  private:
    friend struct FBPropertyAccess;
    std::atomic<bool> mAnimated{false};
    std::map<FBTake*, FBAnimationNode*> mNodes;
};

// Typed access over the native form.
template <class T, class Base>
class FBPropertyValue : public Base {
  public:
    using Base::Base;
    operator T() const {
        T value{};
        this->GetData(&value, sizeof(T));
        return value;
    }
    FBPropertyValue& operator=(const T& value) {
        this->SetData(&value);
        return *this;
    }
    T Get() const { return static_cast<T>(*this); }
};

class FBSDK_EXPORT FBPropertyInt : public FBPropertyValue<int, FBProperty> {
  public:
    FBPropertyInt(FBComponent* owner, const char* name, bool isUser = false)
        : FBPropertyValue(owner, name, kFBPT_int, "Integer", false, isUser) {}
    using FBPropertyValue::operator=;
};
class FBSDK_EXPORT FBPropertyBool : public FBPropertyValue<bool, FBProperty> {
  public:
    FBPropertyBool(FBComponent* owner, const char* name, bool isUser = false)
        : FBPropertyValue(owner, name, kFBPT_bool, "Bool", false, isUser) {}
    using FBPropertyValue::operator=;
};
class FBSDK_EXPORT FBPropertyDouble : public FBPropertyValue<double, FBProperty> {
  public:
    FBPropertyDouble(FBComponent* owner, const char* name, bool isUser = false)
        : FBPropertyValue(owner, name, kFBPT_double, "Number", false, isUser) {}
    using FBPropertyValue::operator=;
};
class FBSDK_EXPORT FBPropertyTime : public FBPropertyValue<FBTime, FBProperty> {
  public:
    FBPropertyTime(FBComponent* owner, const char* name, bool isUser = false)
        : FBPropertyValue(owner, name, kFBPT_Time, "Time", false, isUser) {}
    using FBPropertyValue::operator=;
};
class FBSDK_EXPORT FBPropertyVector3d : public FBPropertyValue<FBVector3d, FBProperty> {
  public:
    FBPropertyVector3d(FBComponent* owner, const char* name, bool isUser = false)
        : FBPropertyValue(owner, name, kFBPT_Vector3D, "Vector", false, isUser) {}
    using FBPropertyValue::operator=;
};
template <class E>
class FBPropertyEnum : public FBProperty {
  public:
    FBPropertyEnum(FBComponent* owner, const char* name, bool isUser = false)
        : FBProperty(owner, name, kFBPT_enum, "Enum", false, isUser) {}
    operator E() const {
        int v = 0;
        GetData(&v, sizeof(v));
        return static_cast<E>(v);
    }
    FBPropertyEnum& operator=(E value) {
        int v = static_cast<int>(value);
        SetData(&v);
        return *this;
    }
};
class FBSDK_EXPORT FBPropertyString : public FBProperty {
  public:
    FBPropertyString(FBComponent* owner, const char* name, bool isUser = false)
        : FBProperty(owner, name, kFBPT_charptr, "String", false, isUser) {}
    // Points into the property; valid until the value changes.
    operator const char*() const;
    FBPropertyString& operator=(const char* text) {
        SetString(text);
        return *this;
    }
};
class FBSDK_EXPORT FBPropertyTimeCode : public FBProperty {
  public:
    FBPropertyTimeCode(FBComponent* owner, const char* name, bool isUser = false)
        : FBProperty(owner, name, kFBPT_TimeCode, "TimeCode", false, isUser) {}
    operator FBTimeCode() const;
    FBPropertyTimeCode& operator=(const FBTimeCode& value);
};

class FBSDK_EXPORT FBPropertyAnimatableInt : public FBPropertyValue<int, FBPropertyAnimatable> {
  public:
    FBPropertyAnimatableInt(FBComponent* owner, const char* name, bool isUser = false)
        : FBPropertyValue(owner, name, kFBPT_int, "Integer", isUser) {}
    using FBPropertyValue::operator=;
};
class FBSDK_EXPORT FBPropertyAnimatableBool : public FBPropertyValue<bool, FBPropertyAnimatable> {
  public:
    FBPropertyAnimatableBool(FBComponent* owner, const char* name, bool isUser = false)
        : FBPropertyValue(owner, name, kFBPT_bool, "Bool", isUser) {}
    using FBPropertyValue::operator=;
};
class FBSDK_EXPORT FBPropertyAnimatableDouble
    : public FBPropertyValue<double, FBPropertyAnimatable> {
  public:
    FBPropertyAnimatableDouble(FBComponent* owner, const char* name, bool isUser = false)
        : FBPropertyValue(owner, name, kFBPT_double, "Number", isUser) {}
    using FBPropertyValue::operator=;
};
class FBSDK_EXPORT FBPropertyAnimatableVector3d
    : public FBPropertyValue<FBVector3d, FBPropertyAnimatable> {
  public:
    FBPropertyAnimatableVector3d(FBComponent* owner, const char* name, const char* dataType,
                                 bool isUser = false)
        : FBPropertyValue(owner, name, kFBPT_Vector3D, dataType, isUser) {}
    using FBPropertyValue::operator=;
};
class FBSDK_EXPORT FBPropertyAnimatableTimeCode : public FBPropertyAnimatable {
  public:
    FBPropertyAnimatableTimeCode(FBComponent* owner, const char* name, bool isUser = false)
        : FBPropertyAnimatable(owner, name, kFBPT_TimeCode, "TimeCode", isUser) {}
    operator FBTimeCode() const;
    FBPropertyAnimatableTimeCode& operator=(const FBTimeCode& value);
};
// Text marked animatable (it has a node but no curve).
class FBSDK_EXPORT FBPropertyAnimatableString : public FBPropertyAnimatable {
  public:
    FBPropertyAnimatableString(FBComponent* owner, const char* name, bool isUser = false)
        : FBPropertyAnimatable(owner, name, kFBPT_charptr, "String", isUser) {}
    FBPropertyAnimatableString& operator=(const char* text) {
        SetString(text);
        return *this;
    }
};

// A list of objects held as source connections of the property. With single connection set, the
// list holds at most one object and adding another replaces it.
class FBSDK_EXPORT FBPropertyListObject : public FBProperty {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBPropertyListObject"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBProperty::Is(typeId); }

    FBPropertyListObject(FBComponent* owner, const char* name, bool isUser = false);
    int GetCount();
    FBComponent* GetAt(int index);
    FBComponent* operator[](int index) { return GetAt(index); }
    // Index of the object, or -1.
    int Find(FBComponent* object);
    // Appends the object (or replaces the entry with single connection). Index, or -1.
    int Add(FBComponent* object);
    int Remove(FBComponent* object);
    void RemoveAt(int index);
    void Clear();
    void RemoveAll() { Clear(); }
    void SetSingleConnect(bool single) { mSingle = single; }
    bool GetSingleConnect() const { return mSingle; }
    bool AcceptSrc(FBPlug* src) override;

  private:
    std::atomic<bool> mSingle{false};
};

// Read-only live value of a component, e.g. FBSystem::SystemTime.
template <class T>
class FBReadOnly {
  public:
    explicit FBReadOnly(std::function<T()> getter) : mGet(std::move(getter)) {}
    operator T() const { return mGet(); }
    T operator()() const { return mGet(); }
    template <class U = T>
    U operator->() const {
        return mGet();
    }

  private:
    std::function<T()> mGet;
};

// Base of every scene and UI object: a name (with namespace), a property list, a type.
class FBSDK_EXPORT FBComponent : public FBPlug {
  public:
    static int TypeInfo;
    const char* ClassName() override;
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBPlug::Is(typeId); }

    // The host's component allocator.
    static void* operator new(std::size_t size);
    static void operator delete(void* p);

    // name may carry a namespace: "MT1:Hips" has namespace "MT1" and name "Hips".
    explicit FBComponent(HIObject object = nullptr);
    ~FBComponent() override;

    FBPropertyManager PropertyList;
    FBPropertyString Name;      // the name without its namespace
    FBPropertyString LongName;  // the full name: namespace, ":", name (read-only)

    FBString GetFullName() const;
    FBString GetNamespace() const;
    // Sets the full name (namespace included).
    void SetName(const char* fullName);

    virtual bool FBCreate() { return true; }
    virtual void FBDestroy() {}
    // Destroys the component through the host (the default deletes it).
    virtual void FBDelete();

    FBProperty* PropertyCreate(const char* name, FBPropertyType type, const char* dataType,
                               bool animatable, bool isUser = false,
                               FBProperty* reference = nullptr);
    bool PropertyRemove(FBProperty* property);

    // Set by a plug-in's creator for objects it allocated.
    bool mAllocated = false;
    void SetClassName(const char* name) { mHostClassName = name ? name : ""; }
    const char* GetHostClassName() const { return mHostClassName.c_str(); }

    // Internal: called after one of this component's properties changed value.
    virtual void PropertyChanged(FBProperty* property);

  private:
    std::string mHostClassName;
    std::vector<FBProperty*> mOwnedProperties;
    friend class FBPropertyManager;
};

// A component shown in the UI.
class FBSDK_EXPORT FBVisualComponent : public FBComponent {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBVisualComponent"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBComponent::Is(typeId); }
    FBVisualComponent();
    FBPropertyBool Enabled;
    FBPropertyBool Visible;
    // The region the control is placed in, empty when none.
    std::string mRegion;
};

// ---------------------------------------------------------------------------------------------
// Animation
// ---------------------------------------------------------------------------------------------

class FBFCurveKeyList;

// One key of a curve, a handle by index. Assigning a field writes through to the curve.
class FBSDK_EXPORT FBFCurveKey {
  public:
    template <class T, int F>
    class Field {
      public:
        Field(FBFCurve* curve, int index) : mCurve(curve), mIndex(index) {}
        operator T() const;
        Field& operator=(const T& value);

      private:
        FBFCurve* mCurve;
        int mIndex;
    };

    FBFCurveKey(FBFCurve* curve, int index);

    // Attributes in order: the time, then the enumerated attributes (interpolation first, the
    // constant mode fifth), then the values.
    Field<FBTime, 0> Time;
    Field<FBInterpolation, 1> Interpolation;
    Field<FBTangentMode, 2> TangentMode;
    Field<FBTangentClampMode, 3> TangentClampMode;
    Field<bool, 4> TangentBreak;
    Field<FBTangentConstantMode, 5> TangentConstantMode;
    Field<float, 6> Value;
    Field<float, 7> LeftDerivative;
    Field<float, 8> RightDerivative;

    int GetIndex() const { return mIndex; }
    FBFCurve* GetCurve() const { return mCurve; }

  private:
    FBFCurve* mCurve;
    int mIndex;
};

class FBSDK_EXPORT FBFCurveKeyList {
  public:
    explicit FBFCurveKeyList(FBFCurve* curve) : mCurve(curve) {}
    int GetCount() const;
    FBFCurveKey operator[](int index) const { return FBFCurveKey(mCurve, index); }
    bool RemoveAt(int index);

  private:
    FBFCurve* mCurve;
};

// A function curve: keys in time order; a key added at the time of an existing key replaces
// its value. Evaluation between keys follows the left key's interpolation: constant (its
// constant mode chooses the left or the right value), linear, or cubic (Hermite; automatic
// tangents are the slopes through the neighbours, user tangents the key's derivatives). Before
// the first key and after the last the curve is constant.
class FBSDK_EXPORT FBFCurve : public FBComponent {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBFCurve"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBComponent::Is(typeId); }

    FBFCurve();
    ~FBFCurve() override;

    FBFCurveKeyList Keys;

    // Adds a key; returns its index in the time-ordered list.
    int KeyAdd(const FBTime& time, double value,
               FBInterpolation interpolation = kFBInterpolationCubic,
               FBTangentMode tangentMode = kFBTangentModeAuto);
    bool KeyRemove(int index);
    int KeyGetCount() const;
    void EditClear();
    // An edit that will add about keyCount keys (-1: unknown) makes room for them at once, so
    // that a long take is not copied each time the curve outgrows its storage.
    void EditBegin(int keyCount = -1);
    void EditEnd(int = -1) {}
    // Replaces every key by a copy of source's keys, attributes included.
    void KeyReplaceBy(const FBFCurve& source);
    double Evaluate(const FBTime& time) const;

    // Key access by index (also through Keys).
    FBTime KeyGetTime(int index) const;
    double KeyGetValue(int index) const;
    void KeySetValue(int index, double value);
    FBInterpolation KeyGetInterpolation(int index) const;
    void KeySetInterpolation(int index, FBInterpolation interpolation);
    FBTangentConstantMode KeyGetConstantMode(int index) const;
    void KeySetConstantMode(int index, FBTangentConstantMode mode);

    // Internal key record.
    struct KeyData {
        FBTime time;
        FBInterpolation interpolation = kFBInterpolationCubic;
        FBTangentMode tangentMode = kFBTangentModeAuto;
        FBTangentClampMode clampMode = kFBTangentClampModeNone;
        bool tangentBreak = false;
        FBTangentConstantMode constantMode = kFBTangentConstantModeNormal;
        double value = 0;
        double leftDerivative = 0;
        double rightDerivative = 0;
    };
    std::vector<KeyData> GetKeys() const;
    bool GetKey(int index, KeyData* key) const;
    bool SetKey(int index, const KeyData& key);
    // Counts every change of the keys (adds, removals, edits, clears).
    long long GetEditCount() const { return mEdits.load(); }

  private:
    friend class FBAnimationNode;
    // KeyAdd with the host's lock already held.
    int AddKeyLocked(const FBTime& time, double value, FBInterpolation interpolation,
                     FBTangentMode tangentMode);
    // Every writer holds the host's lock, so the count needs no atomic increment (a
    // locked instruction per key); readers may still read it without the lock.
    void Edited() {
        mEdits.store(mEdits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    std::vector<KeyData> mKeys;
    std::atomic<long long> mEdits{0};
};

class FBSDK_EXPORT FBAnimationNodeList {
  public:
    explicit FBAnimationNodeList(FBAnimationNode* node) : mNode(node) {}
    int GetCount() const;
    FBAnimationNode* operator[](int index) const;
    FBAnimationNode* GetAt(int index) const { return (*this)[index]; }
    // The child named name, or null.
    FBAnimationNode* Find(const char* name) const;

  private:
    FBAnimationNode* mNode;
};

// An animation channel: a value of one or more doubles, a function curve when it holds one
// double, child nodes X, Y, Z (vectors) or Seconds, Frame, Rate (timecodes) when it holds
// three, data written by its box (WriteData), and at most one source node whose written data
// it takes.
class FBSDK_EXPORT FBAnimationNode : public FBComponent {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBAnimationNode"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBComponent::Is(typeId); }

    // Internal: nodes are made by boxes (AnimationNodeOutCreate) and animatable properties.
    FBAnimationNode(const char* name, const char* dataType, int dimension, FBPlug* owner,
                    FBAnimationNode* parent, int reference = 0);
    ~FBAnimationNode() override;

    FBAnimationNodeList Nodes;
    FBReadOnly<FBFCurve*> FCurve;  // the node's curve, null for nodes of several values
    FBReadOnly<FBAnimationNode*> Parent;

    FBFCurve* GetFCurve() const { return mCurve.get(); }
    FBAnimationNode* GetParentNode() const { return mParent; }
    // The node of the box itself, e.g. the model's node of the current take (null when none).
    FBPlug* GetOwner() override;
    const char* GetDataTypeName() const { return mDataType.c_str(); }
    int GetDataDoubleArrayCount() const { return mDimension; }
    int GetSizeOfData() const { return mDimension * static_cast<int>(sizeof(double)); }
    int GetReference() const { return mReference; }
    FBAnimationNode* GetAnimationToRecord() { return this; }
    FBAnimationNode* GetAnimationToPlay() { return this; }

    // Stores data (GetDataDoubleArrayCount doubles) as the node's current value.
    bool WriteData(const double* data, FBEvaluateInfo* info = nullptr);
    // The value at the evaluation: the connected source's last written data, else the keys at
    // the evaluation's local time, else the last written data.
    bool ReadData(double* data, FBEvaluateInfo* info = nullptr);
    bool ReadData(double* data, const FBTime& time);
    // The last written data.
    bool ReadLastData(double* data) const;
    // Adds a key with data (one value per curve) to the node's curve, or to the curves of its
    // children in order.
    bool KeyAdd(const FBTime& time, const double* data,
                FBInterpolation interpolation = kFBInterpolationCubic,
                FBTangentMode tangentMode = kFBTangentModeAuto);
    // The number of keys of the node's curve, or of its first child's.
    int KeyCount() const;
    bool IsKeyed() const;

    bool AcceptSrc(FBPlug* src) override;
    int MaxSrcCount() override { return 1; }

    // Internal: child management.
    FBAnimationNode* AddChild(const char* name, const char* dataType, int dimension);
    std::vector<FBAnimationNode*> GetChildren() const;

  private:
    friend class FBAnimationNodeList;
    // KeyAdd with the host's lock already held: one lock for a node and its children.
    bool KeyAddLocked(const FBTime& time, const double* data, FBInterpolation interpolation,
                      FBTangentMode tangentMode);

    std::string mDataType;
    int mDimension;
    FBPlug* mOwner;
    FBAnimationNode* mParent;
    int mReference;
    std::unique_ptr<FBFCurve> mCurve;
    std::vector<std::unique_ptr<FBAnimationNode>> mChildren;
    std::vector<FBAnimationNode*> mLinked;  // property nodes of a model's take node
    double mData[4] = {0, 0, 0, 0};
    bool mWritten = false;
};

// Evaluation context handed to AnimationNodeNotify and WriteData.
class FBSDK_EXPORT FBEvaluateInfo {
  public:
    FBEvaluateInfo(const FBTime& localTime = FBTime(), const FBTime& systemTime = FBTime(),
                   bool stop = true, int evaluationId = 0)
        : mLocal(localTime), mSystem(systemTime), mStop(stop), mId(evaluationId) {}
    FBTime GetLocalTime() const { return mLocal; }
    FBTime GetSystemTime() const { return mSystem; }
    // True when the transport is stopped.
    bool IsStop() const { return mStop; }
    int GetEvaluationID() const { return mId; }

  private:
    FBTime mLocal, mSystem;
    bool mStop;
    int mId;
};

// Context of one device input/output pass.
class FBSDK_EXPORT FBDeviceNotifyInfo {
  public:
    FBDeviceNotifyInfo(const FBTime& localTime = FBTime(), const FBTime& systemTime = FBTime())
        : mLocal(localTime), mSystem(systemTime) {}
    FBTime GetLocalTime() const { return mLocal; }
    FBTime GetSystemTime() const { return mSystem; }

  private:
    FBTime mLocal, mSystem;
};

// ---------------------------------------------------------------------------------------------
// Boxes, models and the scene
// ---------------------------------------------------------------------------------------------

// A component with animation nodes: input and output node folders.
class FBSDK_EXPORT FBBox : public FBComponent {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBBox"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBComponent::Is(typeId); }

    explicit FBBox(const char* name, HIObject object = nullptr);
    ~FBBox() override;

    FBAnimationNode* AnimationNodeInGet();
    FBAnimationNode* AnimationNodeOutGet();
    // Creates an output node. dataType gives its size: "Lcl Translation", "Lcl Rotation",
    // "Vector", "Lcl Scaling", "TimeCode" hold three doubles, anything else ("Integer",
    // "Number", "Bool") one.
    FBAnimationNode* AnimationNodeOutCreate(int userId, const char* name, const char* dataType,
                                            bool global = true, double* min = nullptr,
                                            double* max = nullptr, bool userData = false);
    FBAnimationNode* AnimationNodeInCreate(int userId, const char* name, const char* dataType,
                                           bool global = true, double* min = nullptr,
                                           double* max = nullptr, bool userData = false);
    // Disconnects and deletes a node made by this box. False when it is not one.
    bool AnimationNodeDestroy(FBAnimationNode* node);

    // Called by the host's evaluation for boxes that produce data. Default: true.
    virtual bool AnimationNodeNotify(FBAnimationNode* node, FBEvaluateInfo* info);

    // The nodes made by AnimationNodeOutCreate, in creation order.
    std::vector<FBAnimationNode*> GetOutputNodes() const;

  private:
    std::unique_ptr<FBAnimationNode> mIn, mOut;
    std::vector<std::unique_ptr<FBAnimationNode>> mOwnedNodes;
};

class FBSDK_EXPORT FBModelList {
  public:
    explicit FBModelList(FBModel* model) : mModel(model) {}
    int GetCount() const;
    FBModel* operator[](int index) const;
    FBModel* GetAt(int index) const { return (*this)[index]; }
    // Makes model a child of this model (taking it from its previous parent). Index, or -1.
    int Add(FBModel* model);
    // Takes model from this model's children; it becomes a child of the scene root.
    int Remove(FBModel* model);
    int Find(FBModel* model) const;

  private:
    FBModel* mModel;
};

// The parent of a model: reading gives it, assigning reparents.
class FBSDK_EXPORT FBModelParent {
  public:
    explicit FBModelParent(FBModel* model) : mModel(model) {}
    operator FBModel*() const;
    FBModel* operator->() const { return static_cast<FBModel*>(*this); }
    FBModelParent& operator=(FBModel* parent);

  private:
    FBModel* mModel;
};

// A scene model. Properties: "Lcl Translation", "Lcl Rotation" (animated from the start: the
// model's node always has these two children; degrees),
// "RotationActive", "PreRotation", "PostRotation" (degrees, XYZ order), "RotationOrder",
// "Selected", "Show".
//
// Transforms (column vectors): local = T(Lcl Translation) * Rpre * R * Rpost^-1, where R is the
// Euler rotation of "Lcl Rotation" in the order of "RotationOrder" and Rpre, Rpost the XYZ Euler
// rotations of "PreRotation" and "PostRotation"; world = parent world * local. Scaling is not
// modelled.
//
// A new model joins the scene as a child of the scene's root model; `delete`, or FBDelete,
// removes it (the scene is told with kFBSceneChangeDestroy first; its children move to the scene
// root).
class FBSDK_EXPORT FBModel : public FBBox {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBModel"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBBox::Is(typeId); }

    explicit FBModel(const char* name, HIObject object = nullptr);
    ~FBModel() override;
    void FBDelete() override;

    FBModelList Children;
    FBModelParent Parent;
    FBPropertyAnimatableVector3d Translation;  // "Lcl Translation"
    FBPropertyAnimatableVector3d Rotation;     // "Lcl Rotation"
    FBPropertyBool RotationActive;
    FBPropertyVector3d PreRotation;
    FBPropertyVector3d PostRotation;
    FBPropertyEnum<FBModelRotationOrder> RotationOrder;
    FBPropertyBool Selected;
    FBPropertyBool Show;
    // The model's animation node of the current take (children: one node per animated
    // property, named as the property).
    FBReadOnly<FBAnimationNode*> AnimationNode;
    FBAnimationNode* GetAnimationNode(FBTake* take = nullptr);

    FBModel* GetParent() const;

    // Sets translation or rotation, local or global (the local value that gives it).
    void SetVector(const FBVector3d& vector, FBModelTransformationType what = kModelTranslation,
                   bool global = true, bool pushUndo = false);
    void GetVector(FBVector3d& vector, FBModelTransformationType what = kModelTranslation,
                   bool global = true) const;
    // The local (global false) or world transform from the current property values.
    void GetMatrix(FBMatrix& matrix, FBModelTransformationType what = kModelTransformation,
                   bool global = true) const;

  private:
    friend class FBModelList;
    friend struct FBSceneAccess;
    FBModel* mParent = nullptr;
    bool mDestroyFired = false;
    std::vector<FBModel*> mChildren;
    std::map<FBTake*, FBAnimationNode*> mTakeNodes;
};

class FBSDK_EXPORT FBModelNull : public FBModel {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBModelNull"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBModel::Is(typeId); }
    explicit FBModelNull(const char* name, HIObject object = nullptr) : FBModel(name, object) {}
};

class FBSDK_EXPORT FBModelRoot : public FBModel {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBModelRoot"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBModel::Is(typeId); }
    explicit FBModelRoot(const char* name, HIObject object = nullptr) : FBModel(name, object) {}
};

class FBSDK_EXPORT FBModelSkeleton : public FBModel {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBModelSkeleton"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBModel::Is(typeId); }
    explicit FBModelSkeleton(const char* name, HIObject object = nullptr) : FBModel(name, object) {}
};

// A take: the animation nodes of animated properties exist per take.
class FBSDK_EXPORT FBTake : public FBComponent {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBTake"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBComponent::Is(typeId); }
    explicit FBTake(const char* name);
};

class FBSDK_EXPORT FBTakeList {
  public:
    int GetCount() const;
    FBTake* operator[](int index) const;
};

// The scene: its root model (not a scene model itself, named "Scene"), its takes, and the
// change event (FBEventSceneChange: kFBSceneChangeDestroy with the destroyed model as child
// component; kFBSceneChangeAddChild / kFBSceneChangeRemoveChild with parent and child).
class FBSDK_EXPORT FBScene : public FBComponent {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBScene"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBComponent::Is(typeId); }
    FBScene();
    ~FBScene() override;

    FBModel* RootModel;
    FBPropertyEvent OnChange;
    FBTakeList Takes;

    // Every model of the scene, in creation order (the root model excluded).
    std::vector<FBModel*> GetModels() const;
};

// A handle on the host system; all handles share the one system.
class FBSDK_EXPORT FBSystem {
  public:
    FBSystem();
    static FBSystem& TheOne();

    FBScene* Scene;
    FBModel* SceneRootModel;
    FBPropertyEventUIIdle& OnUIIdle;
    FBReadOnly<FBTime> SystemTime;  // seconds since the host started
    FBReadOnly<FBTime> LocalTime;   // the transport's current time
    FBReadOnly<FBTake*> CurrentTake;
    FBTake* GetCurrentTake() const;
    void SetCurrentTake(FBTake* take);
};

// The transport.
class FBSDK_EXPORT FBPlayerControl {
  public:
    FBPlayerControl() = default;
    static FBPlayerControl& TheOne();
    FBTransportMode GetTransportMode() const;
    bool Play(bool useMarkers = false);
    bool Stop();
    // Arms or disarms recording; recording happens while armed and playing.
    bool Record(bool overrideTake = true, bool copyData = false);
    bool IsRecording() const;
    bool IsPlaying() const;
    bool Goto(const FBTime& time);
    bool GotoStart() { return Goto(FBTime::Zero); }
};

// The host's list of reference times: named pairs of a reference time and the system time at
// which it was seen. Entry 0 is the host's own ("Local"); Add returns indexes from 1.
class FBSDK_EXPORT FBReferenceTime {
  public:
    FBReferenceTime() = default;
    int Add(const char* name);
    void Remove(int index);
    void SetTime(int index, const FBTime& referenceTime, const FBTime& systemTime);
    bool GetTime(int index, FBTime* referenceTime, FBTime* systemTime) const;
    int GetCount() const;
    FBString GetName(int index) const;
    FBString operator[](int index) const { return GetName(index); }
};

// Finds a model by its full name (namespace included), depth first from the scene root.
FBSDK_EXPORT FBModel* FBFindModelByLabelName(const char* fullName);

// A line for the user (no line end needed): written to the standard error stream, which is the
// plug-ins' log, and to the host's console when the host has one apart from it
// (FBHostSetConsole). Safe from any thread.
FBSDK_EXPORT void FBTrace(const char* line);

// ---------------------------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------------------------

class FBFbxObject {};

// Base of device plug-ins. The host calls the virtual operations: DeviceOperation from the UI
// thread, DeviceIONotify from its input/output thread every SamplingPeriod,
// AnimationNodeNotify from its evaluation thread, the recording notifications around a
// recording.
class FBSDK_EXPORT FBDevice : public FBBox {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBDevice"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBBox::Is(typeId); }

    explicit FBDevice(const char* name, HIObject object = nullptr);
    ~FBDevice() override;

    // Default: false for every operation.
    virtual bool DeviceOperation(kDeviceOperations operation);
    virtual void DeviceIONotify(kDeviceIOs what, FBDeviceNotifyInfo& info);
    virtual void RecordingInitAnimation(FBAnimationNode* node);
    virtual void RecordingDoneAnimation(FBAnimationNode* node);
    virtual bool FbxStore(FBFbxObject* fbxObject, kFbxObjectStore storeWhat);
    virtual bool FbxRetrieve(FBFbxObject* fbxObject, kFbxObjectStore storeWhat);

    // Tells the host that one sample arrived (counted; see host.h).
    void AckOneSampleReceived();
    void AckOneSampleSent();
    long long GetSamplesReceived() const { return mSamplesReceived.load(); }

    FBPropertyEnum<FBDeviceSamplingMode> SamplingMode;
    FBPropertyTime SamplingPeriod;
    FBPropertyBool Online;  // setting it fires OnStatusChange when it changes
    FBPropertyBool Live;
    FBPropertyBool RecordMode;
    FBPropertyString Information;
    FBPropertyString HardwareVersionInfo;
    FBPropertyString Status;
    FBPropertyEvent OnStatusChange;

    void PropertyChanged(FBProperty* property) override;

  private:
    std::atomic<bool> mLastOnline{false};
    std::atomic<long long> mSamplesReceived{0};
    std::atomic<long long> mSamplesSent{0};
};

// ---------------------------------------------------------------------------------------------
// Layout and controls
// ---------------------------------------------------------------------------------------------

class FBSDK_EXPORT FBLabel : public FBVisualComponent {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBLabel"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBVisualComponent::Is(typeId); }
    FBLabel();
    FBPropertyString Caption;
    FBPropertyEnum<FBTextJustify> Justify;
};

// A text field. The host fires OnChange after the user changed Text.
class FBSDK_EXPORT FBEdit : public FBVisualComponent {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBEdit"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBVisualComponent::Is(typeId); }
    FBEdit();
    FBPropertyString Text;
    FBPropertyEvent OnChange;
};

// A button. A click on a check box (kFB2States) toggles State between 0 and 1 before OnClick.
class FBSDK_EXPORT FBButton : public FBVisualComponent {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBButton"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBVisualComponent::Is(typeId); }
    FBButton();
    FBPropertyString Caption;
    FBPropertyEnum<FBButtonStyle> Style;
    FBPropertyInt State;
    FBPropertyEvent OnClick;
};

class FBSpread;

// A column of a spreadsheet, a handle by index; -1 is the row-header column.
class FBSDK_EXPORT FBSpreadColumn {
  public:
    template <class T, int F>
    class Field {
      public:
        Field(FBSpread* spread, int column) : mSpread(spread), mColumn(column) {}
        operator T() const;
        Field& operator=(const T& value);

      private:
        FBSpread* mSpread;
        int mColumn;
    };
    FBSpreadColumn(FBSpread* spread, int column)
        : Width(spread, column), Style(spread, column), Caption(spread, column) {}
    Field<int, 0> Width;
    Field<FBCellStyle, 1> Style;
    Field<FBString, 2> Caption;
};

// A spreadsheet: rows identified by their reference, columns by index. Pressing a button cell
// fires OnCellChange with the row reference and column (FBEventSpread).
class FBSDK_EXPORT FBSpread : public FBVisualComponent {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBSpread"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBVisualComponent::Is(typeId); }
    FBSpread();
    ~FBSpread() override;

    FBPropertyString Caption;
    FBPropertyEvent OnCellChange;

    // Removes all rows and columns (the row-header column stays, with its settings reset).
    void Clear();
    // Returns the new column's index.
    int ColumnAdd(const char* caption, kReference reference = 0);
    void RowAdd(const char* caption, kReference reference);
    FBSpreadColumn GetColumn(int column) { return FBSpreadColumn(this, column); }
    void SetCell(kReference row, int column, const char* text);
    void SetCell(kReference row, int column, int value);
    void SetCell(kReference row, int column, double value);
    void GetCell(kReference row, int column, const char*& text);
    FBString GetCellText(kReference row, int column) const;

    // Read side for the host and tests.
    int GetColumnCount() const;
    int GetRowCount() const;
    kReference GetRowReference(int rowIndex) const;
    FBString GetRowCaption(int rowIndex) const;
    int GetColumnWidth(int column) const;
    void SetColumnWidth(int column, int width);
    FBCellStyle GetColumnStyle(int column) const;
    void SetColumnStyle(int column, FBCellStyle style);
    FBString GetColumnCaption(int column) const;
    void SetColumnCaption(int column, const char* caption);

  private:
    struct Impl;
    Impl* mImpl;
};

// A panel made of named regions. Each region edge is an offset from an attachment point of the
// layout or of an earlier region: x = ref(xType) * xMult + x, likewise y; for the width, an
// edge kind (left, right, top, bottom) gives the right edge and width or height kinds give the
// width itself (ref size * mult + offset); likewise the height gives the bottom edge or the
// height. y grows downwards from the layout's top edge. A reference of null, "" or "layout"
// names the layout itself.
class FBSDK_EXPORT FBLayout : public FBVisualComponent {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBLayout"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBVisualComponent::Is(typeId); }
    FBLayout();
    ~FBLayout() override;

    // False when the name is already used or a reference names no earlier region.
    bool AddRegion(const char* name, const char* title, int x, FBAttachType xType,
                   const char* xRelative, double xMultiplier, int y, FBAttachType yType,
                   const char* yRelative, double yMultiplier, int w, FBAttachType wType,
                   const char* wRelative, double wMultiplier, int h, FBAttachType hType,
                   const char* hRelative, double hMultiplier);
    bool SetControl(const char* region, FBVisualComponent& control);
    bool SetControl(const char* region, FBVisualComponent* control) {
        return control && SetControl(region, *control);
    }
    bool ClearControl(const char* region);
    FBVisualComponent* GetControl(const char* region) const;

    // The solved rectangle of a region for the layout's current size. False when unknown.
    bool GetRegionPositions(const char* region, bool computed, int* x, int* y, int* w,
                            int* h) const;
    std::vector<std::string> GetRegionNames() const;
    FBString GetRegionTitle(const char* region) const;
    // The layout's own size (default 400 x 300).
    void SetLayoutSize(int width, int height);
    void GetLayoutSize(int* width, int* height) const;

  private:
    struct Impl;
    Impl* mImpl;
};

// The settings layout of a device.
class FBSDK_EXPORT FBDeviceLayout : public FBLayout {
  public:
    static int TypeInfo;
    const char* ClassName() override { return "FBDeviceLayout"; }
    int GetTypeId() override { return TypeInfo; }
    bool Is(int typeId) override { return typeId == TypeInfo || FBLayout::Is(typeId); }
    explicit FBDeviceLayout(FBDevice* device);
    FBReadOnly<FBDevice*> Device;
    FBDevice* GetDevice() const { return mDevice; }

  private:
    FBDevice* mDevice;
};

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

// A configuration file: one text file per name in the host's configuration folder, made of
// sections with keys. Set writes the whole file at once through a temporary file and a rename,
// so a crash leaves either the old or the new file; the temporary files of writers that died
// are removed by the next write. Several objects (and processes) may use the same name: Set
// merges its one value into the file as it is on disk.
class FBSDK_EXPORT FBConfigFile {
  public:
    // name: the file's base name (e.g. "@devicekvrn"); names with path separators or ".." are
    // refused (the object then reads and writes nothing).
    explicit FBConfigFile(const char* name, bool visible = false, bool createIfMissing = false);
    ~FBConfigFile();
    FBConfigFile(const FBConfigFile&) = delete;
    FBConfigFile& operator=(const FBConfigFile&) = delete;

    // The value, or null when absent. The pointer stays valid until this object changes that
    // key or is destroyed.
    const char* Get(const char* section, const char* key, const char* defaultValue = nullptr);
    // Stores and persists the value; false when the file could not be written, which is also
    // reported to the host (FBHostSetConfigErrorHandler in fbsdk/host.h).
    bool Set(const char* section, const char* key, const char* value,
             const char* comment = nullptr);
    // The file this object uses.
    FBString GetFilePath() const;

  private:
    struct Impl;
    Impl* mImpl;
};

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

typedef HIObject (*kFBObjectCreatorFnc)(HIObject owner, const char* name, void* data);

// Registers a creator under group / entry. Registering the same group and entry again replaces
// the earlier registration.
FBSDK_EXPORT void FBObject_Register(const char* group, const char* entry, const char* description,
                                    kFBObjectCreatorFnc creator, bool flag, const char* icon);
FBSDK_EXPORT void FBObject_Unregister(const char* group, const char* entry);

// The library object of a plug-in. The host calls LibInit from LIBRARY_INIT, then, after the
// entry point has registered the plug-in's objects, LibOpen and LibReady; LibClose and
// LibRelease when the plug-in is unloaded. A library object registers itself with the host
// when it is constructed (at the plug-in's load).
class FBSDK_EXPORT FBLibrary {
  public:
    FBLibrary();
    virtual ~FBLibrary();
    virtual bool LibInit() { return true; }
    virtual bool LibOpen() { return true; }
    virtual bool LibReady() { return true; }
    virtual bool LibClose() { return true; }
    virtual bool LibRelease() { return true; }
};

}  // namespace HostSDK

// ---------------------------------------------------------------------------------------------
// Macros for plug-ins (global namespace)
// ---------------------------------------------------------------------------------------------

// The library entry: LIBRARY_INIT, EntryPoint<Name>, KdsoInit<Name>, KdsoDone<Name>, all
// extern "C" so that the host finds them with dlsym. Between FBLibraryDeclare and
// FBLibraryDeclareEnd, FBLibraryRegister(X) calls FBModuleX() (a global C++ function).
//   FBLibraryDeclare(deviceinput) {
//       FBLibraryRegister(KVRNDevice);
//       FBLibraryRegister(KVRNDeviceLayout);
//   }
//   FBLibraryDeclareEnd;
// The library object is a plain FBLibrary (every step reports success).
#define FBLibraryDeclare(LibName)                                                               \
    static void FBLibraryEntry_##LibName(::HostSDK::kFBDllOperation);                           \
    static ::HostSDK::FBLibrary& FBLibraryObject_##LibName() {                                  \
        static ::HostSDK::FBLibrary* library = new ::HostSDK::FBLibrary();                      \
        return *library;                                                                        \
    }                                                                                           \
    static ::HostSDK::FBLibrary& FBLibraryObjectAtLoad_##LibName = FBLibraryObject_##LibName(); \
    extern "C" FBSDK_EXPORT bool LIBRARY_INIT() {                                               \
        return FBLibraryObjectAtLoad_##LibName.LibInit();                                       \
    }                                                                                           \
    extern "C" FBSDK_EXPORT void EntryPoint##LibName(::HostSDK::kFBDllOperation pOperation) {   \
        FBLibraryEntry_##LibName(pOperation);                                                   \
    }                                                                                           \
    extern "C" FBSDK_EXPORT void KdsoInit##LibName() {                                          \
        EntryPoint##LibName(::HostSDK::kFBDllLoad);                                             \
    }                                                                                           \
    extern "C" FBSDK_EXPORT void KdsoDone##LibName() {                                          \
        EntryPoint##LibName(::HostSDK::kFBDllUnLoad);                                           \
    }                                                                                           \
    static void FBLibraryEntry_##LibName(::HostSDK::kFBDllOperation pOperation) {               \
        switch (pOperation) {                                                                   \
            case ::HostSDK::kFBDllLoad:
#define FBLibraryRegister(Cls)       \
    {                                \
        extern void FBModule##Cls(); \
        FBModule##Cls();             \
    }
#define FBLibraryDeclareEnd \
    break;                  \
    default:                \
        break;              \
        }                   \
        }

// Inside a class body: the type operations every registered class overrides. Leaves the
// class in the private section.
#define FBClassDeclare(Cls, Parent)   \
  public:                             \
    typedef Parent FBClassParent;     \
    static int TypeInfo;              \
    const char* ClassName() override; \
    int GetTypeId() override;         \
    bool Is(int pTypeId) override;    \
    void FBDelete() override;         \
                                      \
  private:
// At namespace scope in one .cpp: the type id from the global counter and the operations.
#define FBClassImplementation(Cls)                                     \
    int Cls::TypeInfo = ::HostSDK::FBPlug::mGlobalTypeInfo++;          \
    const char* Cls::ClassName() {                                     \
        return #Cls;                                                   \
    }                                                                  \
    int Cls::GetTypeId() {                                             \
        return Cls::TypeInfo;                                          \
    }                                                                  \
    bool Cls::Is(int pTypeId) {                                        \
        return pTypeId == Cls::TypeInfo || FBClassParent::Is(pTypeId); \
    }                                                                  \
    void Cls::FBDelete() {                                             \
        FBClassParent::FBDelete();                                     \
    }

#define FBDeviceDeclare(Cls, Parent) FBClassDeclare(Cls, Parent)
#define FBDeviceImplementation(Cls) FBClassImplementation(Cls)
#define FBDeviceLayoutDeclare(Cls, Parent) FBClassDeclare(Cls, Parent)
#define FBDeviceLayoutImplementation(Cls) FBClassImplementation(Cls)

// The device's creator RegisterDevice<UniqueName>Create and FBModule<Cls>(), which registers
// it once per process under "Boxes/Devices" (Label) and "FbxStorable/Device" (the class
// name). Cls needs a constructor taking the name.
#define FBRegisterDevice(UniqueNameStr, Cls, Label, Description, IconFilename)            \
    ::HostSDK::HIObject RegisterDevice##UniqueNameStr##Create(::HostSDK::HIObject,        \
                                                              const char* pName, void*) { \
        Cls* object = new Cls(pName);                                                     \
        object->mAllocated = true;                                                        \
        object->SetClassName(#Cls);                                                       \
        if (object->FBCreate())                                                           \
            return object->GetHIObject();                                                 \
        object->FBDelete();                                                               \
        return nullptr;                                                                   \
    }                                                                                     \
    void FBModule##Cls() {                                                                \
        static std::once_flag once;                                                       \
        std::call_once(once, [] {                                                         \
            ::HostSDK::FBObject_Register("Boxes/Devices", Label, Description,             \
                                         RegisterDevice##UniqueNameStr##Create, true,     \
                                         IconFilename);                                   \
            ::HostSDK::FBObject_Register("FbxStorable/Device", #Cls, Description,         \
                                         RegisterDevice##UniqueNameStr##Create, true,     \
                                         IconFilename);                                   \
        });                                                                               \
    }

// The layout's creator RegisterDeviceLayout<UniqueName> and FBModule<Cls>(), which registers
// it once under "UI_Associated_ClassName" for the device class DeviceClassStr (a literal). The
// creator's data is the device's HIObject; Cls needs a constructor taking the device pointer.
#define FBRegisterDeviceLayout(Cls, UniqueNameStr, DeviceClassStr, IconFilename)                   \
    ::HostSDK::HIObject RegisterDeviceLayout##UniqueNameStr(::HostSDK::HIObject, const char*,      \
                                                            void* pData) {                         \
        ::HostSDK::FBObjectRef device =                                                            \
            ::HostSDK::FBGetFBObject(static_cast<::HostSDK::HIObject>(pData));                     \
        if (!device)                                                                               \
            return nullptr;                                                                        \
        Cls* object = new Cls(device);                                                             \
        object->mAllocated = true;                                                                 \
        object->SetClassName(#Cls);                                                                \
        if (object->FBCreate())                                                                    \
            return object->GetHIObject();                                                          \
        object->FBDelete();                                                                        \
        return nullptr;                                                                            \
    }                                                                                              \
    void FBModule##Cls() {                                                                         \
        static std::once_flag once;                                                                \
        std::call_once(once, [] {                                                                  \
            ::HostSDK::FBObject_Register("UI_Associated_ClassName", DeviceClassStr,                \
                                         DeviceClassStr " Device Layout",                          \
                                         RegisterDeviceLayout##UniqueNameStr, true, IconFilename); \
        });                                                                                        \
    }

#endif  // KVRN_SDK_INCLUDE_FBSDK_FBSDK_H
