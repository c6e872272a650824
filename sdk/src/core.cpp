// Layer state, type ids, plugs and connections, matrices and time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace HostSDK {

// Holds the process-wide lock and state, the type ids, the plug graph, matrix and time maths, JSON
// escaping and console tracing. Each connection is stored twice, in the destination's mSrc and the
// source's mDst, and both sides change under SdkLock; the owners are notified after the guard
// taken for that change has gone. EulerMatrix and EulerAngles are inverse steps that share one
// table of rotation orders. FBTime stores ticks, and FBTimeCode converts them to and from hour,
// minute, second and frame labels. FBTrace has its own mutex, separate from SdkLock.
std::recursive_mutex& SdkLock() {
    // Recursive, so that code called with the lock held, such as AcceptSrc inside ConnectSrc, can
    // take it again on the same thread. It is never freed, because plugs destroyed during program
    // exit still lock it.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

// The object is created once, on first use, even when threads race for it. S() takes no lock
// itself, so callers hold SdkLock while they use the contents, as the FBDevice constructor does.
SdkState& S() {
    // Never destroyed: plug-ins may still call in from their own static destructors.
    static SdkState* state = new SdkState;
    return *state;
}

// Type ids in class order; the counter continues into the plug-ins' classes.
int FBPlug::mGlobalTypeInfo = 1;
// Initialisers in one source file run from top to bottom, so FBPlug gets 1, FBProperty 2 and
// FBDeviceLayout 22. Moving or inserting a line shifts every id after it.
int FBPlug::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBProperty::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBPropertyAnimatable::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBPropertyListObject::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBComponent::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBVisualComponent::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBFCurve::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBAnimationNode::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBBox::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBModel::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBModelNull::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBModelRoot::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBModelSkeleton::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBTake::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBScene::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBDevice::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBLabel::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBEdit::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBButton::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBSpread::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBLayout::TypeInfo = FBPlug::mGlobalTypeInfo++;
int FBDeviceLayout::TypeInfo = FBPlug::mGlobalTypeInfo++;

// ---------------------------------------------------------------------------------------------
// FBPlug

struct FBPlugAccess {
    static std::vector<FBPlug*>& Src(FBPlug* p) { return p->mSrc; }
    static std::vector<FBPlug*>& Dst(FBPlug* p) { return p->mDst; }
};

// The handle object points back to this plug, which is how FBGetFBObject gets from a handle to its
// plug.
FBPlug::FBPlug() : mHIObject(new IObject(this)) {}

FBPlug::~FBPlug() {
    // Silent: the owners may be half destroyed already.
    SdkGuard g(SdkLock());
    // Connections are mirrored, so the plug must also leave its neighbours' lists; otherwise they
    // would keep a pointer to a destroyed object.
    for (FBPlug* s : mSrc) {
        auto& d = s->mDst;
        d.erase(std::remove(d.begin(), d.end(), this), d.end());
    }
    for (FBPlug* d : mDst) {
        auto& s = d->mSrc;
        s.erase(std::remove(s.begin(), s.end(), this), s.end());
    }
    mSrc.clear();
    mDst.clear();
}

const char* FBPlug::ClassName() {
    return "FBPlug";
}
int FBPlug::GetTypeId() {
    return TypeInfo;
}
bool FBPlug::Is(int typeId) {
    return typeId == TypeInfo;
}
// ConnectSrc and DisconnectSrc send their notices to whatever this returns; a plain plug receives
// its own.
FBPlug* FBPlug::GetOwner() {
    return this;
}
// Asked by ConnectSrc with SdkLock held and before either list changes, so false leaves no trace
// of the attempt.
bool FBPlug::AcceptSrc(FBPlug*) {
    return true;
}

// The connect and disconnect methods ignore the result, as the lists have already changed by then.
bool FBPlug::PlugNotify(FBConnectionAction, FBPlug*, int, FBPlug*, FBConnectionType, FBPlug*) {
    return true;
}
bool FBPlug::PlugDataNotify(FBConnectionAction, FBPlug*, void*, void*, int) {
    return true;
}

// Returns false for null, for the plug itself, when AcceptSrc refuses or when the source limit is
// reached. A source that is already connected gives true, with no second entry and no notice.
bool FBPlug::ConnectSrc(FBPlug* src, FBConnectionType type) {
    if (src == nullptr || src == this) {
        return false;
    }
    int dstIndex = 0, srcIndex = 0;
    {
        SdkGuard g(SdkLock());
        if (std::find(mSrc.begin(), mSrc.end(), src) != mSrc.end()) {
            return true;
        }
        if (!AcceptSrc(src)) {
            return false;
        }
        // A negative maximum means no limit. With a maximum of 1 and one source present, the new
        // source is refused; it does not replace the old one.
        int max = MaxSrcCount();
        if (max >= 0 && static_cast<int>(mSrc.size()) >= max) {
            return false;
        }
        mSrc.push_back(src);
        src->mDst.push_back(this);
        dstIndex = static_cast<int>(mSrc.size()) - 1;
        srcIndex = static_cast<int>(src->mDst.size()) - 1;
    }
    // The guard above has ended, so the handlers do not run under the lock taken here. The
    // destination's owner hears first, then the source's.
    GetOwner()->PlugNotify(kFBConnectedSrc, this, dstIndex, src, type, nullptr);
    src->GetOwner()->PlugNotify(kFBConnectedDst, src, srcIndex, this, type, nullptr);
    return true;
}

bool FBPlug::ConnectDst(FBPlug* dst, FBConnectionType type) {
    return dst != nullptr && dst->ConnectSrc(this, type);
}

// Removes both halves of the connection, then notifies in the same order as ConnectSrc. Returns
// false, without a notice, when src is null or not connected.
bool FBPlug::DisconnectSrc(FBPlug* src) {
    if (src == nullptr) {
        return false;
    }
    int dstIndex = 0, srcIndex = 0;
    {
        SdkGuard g(SdkLock());
        auto it = std::find(mSrc.begin(), mSrc.end(), src);
        if (it == mSrc.end()) {
            return false;
        }
        // Taken before the erase, so the notice carries the slot the source had; later sources
        // then move down by one.
        dstIndex = static_cast<int>(it - mSrc.begin());
        mSrc.erase(it);
        auto jt = std::find(src->mDst.begin(), src->mDst.end(), this);
        if (jt != src->mDst.end()) {
            srcIndex = static_cast<int>(jt - src->mDst.begin());
            src->mDst.erase(jt);
        }
    }
    GetOwner()->PlugNotify(kFBDisconnectedSrc, this, dstIndex, src, kFBConnectionTypeNone, nullptr);
    src->GetOwner()->PlugNotify(kFBDisconnectedDst, src, srcIndex, this, kFBConnectionTypeNone,
                                nullptr);
    return true;
}

bool FBPlug::DisconnectDst(FBPlug* dst) {
    return dst != nullptr && dst->DisconnectSrc(this);
}

// Reads the list afresh in each round, since the notices sent by DisconnectSrc may change it.
// Sources that a handler connects meanwhile are removed too, as the loop ends only on an empty
// list.
void FBPlug::DisconnectAllSrc() {
    for (;;) {
        FBPlug* s = nullptr;
        {
            SdkGuard g(SdkLock());
            if (mSrc.empty()) {
                return;
            }
            s = mSrc.back();
        }
        DisconnectSrc(s);
    }
}

void FBPlug::DisconnectAllDst() {
    for (;;) {
        FBPlug* d = nullptr;
        {
            SdkGuard g(SdkLock());
            if (mDst.empty()) {
                return;
            }
            d = mDst.back();
        }
        // Works through the destination's DisconnectSrc, so the lists and notices are handled in
        // one place.
        d->DisconnectSrc(this);
    }
}

int FBPlug::GetSrcCount() {
    SdkGuard g(SdkLock());
    return static_cast<int>(mSrc.size());
}
// An index out of range gives null. A loop up to GetSrcCount() must expect that, because the lock
// is released between the two calls.
FBPlug* FBPlug::GetSrc(int index) {
    SdkGuard g(SdkLock());
    return index >= 0 && index < static_cast<int>(mSrc.size()) ? mSrc[index] : nullptr;
}
int FBPlug::GetDstCount() {
    SdkGuard g(SdkLock());
    return static_cast<int>(mDst.size());
}
FBPlug* FBPlug::GetDst(int index) {
    SdkGuard g(SdkLock());
    return index >= 0 && index < static_cast<int>(mDst.size()) ? mDst[index] : nullptr;
}
bool FBPlug::IsConnectedSrc(FBPlug* src) {
    SdkGuard g(SdkLock());
    return std::find(mSrc.begin(), mSrc.end(), src) != mSrc.end();
}

FBObjectRef FBGetFBObject(HIObject object) {
    return FBObjectRef(object != nullptr ? object->GetPlug() : nullptr);
}

bool FBConnect(FBPlug* src, FBPlug* dst, FBConnectionType type) {
    return src != nullptr && dst != nullptr && dst->ConnectSrc(src, type);
}
bool FBDisconnect(FBPlug* src, FBPlug* dst) {
    return src != nullptr && dst != nullptr && dst->DisconnectSrc(src);
}

// ---------------------------------------------------------------------------------------------
// FBMatrix

FBMatrix FBMatrix::operator*(const FBMatrix& b) const {
    // The product is built in a separate matrix, so the operands stay unchanged while they are
    // still being read.
    FBMatrix r;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double s = 0;
            for (int k = 0; k < 4; ++k) {
                s += (*this)(i, k) * b(k, j);
            }
            r(i, j) = s;
        }
    }
    return r;
}

void FBMatrix::Identity() {
    *this = FBMatrix();
}

// Reduces the matrix beside an identity until the left half is the identity; the right half is
// then the inverse. A singular matrix gives the default matrix, the one Identity() assigns, with
// no other sign of failure.
FBMatrix FBMatrix::Inverse() const {
    // Gauss-Jordan with partial pivoting.
    double a[4][8];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            a[i][j] = (*this)(i, j);
            a[i][j + 4] = i == j ? 1.0 : 0.0;
        }
    }
    for (int c = 0; c < 4; ++c) {
        int p = c;
        // The largest entry at or below the diagonal becomes the pivot. This limits rounding error
        // and copes with a zero on the diagonal that a row swap can cure.
        for (int r = c + 1; r < 4; ++r) {
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) {
                p = r;
            }
        }
        if (std::fabs(a[p][c]) < 1e-300) {
            return FBMatrix();
        }
        if (p != c) {
            for (int j = 0; j < 8; ++j) {
                std::swap(a[p][j], a[c][j]);
            }
        }
        // Copied first, because the loop overwrites a[c][c] with 1 while the rest of the row still
        // needs the old value.
        double d = a[c][c];
        for (int j = 0; j < 8; ++j) {
            a[c][j] /= d;
        }
        for (int r = 0; r < 4; ++r) {
            if (r != c && a[r][c] != 0) {
                double f = a[r][c];
                for (int j = 0; j < 8; ++j) {
                    a[r][j] -= f * a[c][j];
                }
            }
        }
    }
    FBMatrix r;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            r(i, j) = a[i][j + 4];
        }
    }
    return r;
}

FBMatrix TranslationMatrix(const double t[3]) {
    FBMatrix m;
    m[12] = t[0];
    m[13] = t[1];
    m[14] = t[2];
    return m;
}

namespace {

const double kPi = 3.14159265358979323846;

// Takes the two other axes in cyclic order, which gives all three rotations the same handedness.
// For axis 1, a is 2 and b is 0, so -s lands at (2, 0) and s at (0, 2).
FBMatrix AxisMatrix(int axis, double degrees) {
    double r = degrees * kPi / 180.0;
    double c = std::cos(r), s = std::sin(r);
    FBMatrix m;
    int a = (axis + 1) % 3, b = (axis + 2) % 3;
    m(a, a) = c;
    m(a, b) = -s;
    m(b, a) = s;
    m(b, b) = c;
    return m;
}

// Application order of the six orders (first applied first): XYZ, XZY, YZX, YXZ, ZXY, ZYX.
const int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}};

}  // namespace

// The angles are indexed by axis, not by their place in the order. Order 3 is {1, 0, 2}: Y turns
// first, then X, then Z, so the product is Z * X * Y. An unknown order is treated as XYZ, as in
// EulerAngles.
FBMatrix EulerMatrix(const double degrees[3], int order) {
    if (order < 0 || order > 5) {
        order = 0;
    }
    const int* o = kOrders[order];
    // The first axis is applied first, so it stands rightmost.
    return AxisMatrix(o[2], degrees[o[2]]) * AxisMatrix(o[1], degrees[o[1]]) *
           AxisMatrix(o[0], degrees[o[0]]);
}

void EulerAngles(const FBMatrix& m, int order, double out[3]) {
    if (order < 0 || order > 5) {
        order = 0;
    }
    // R = R_k * R_j * R_i with i applied first. Decompose with the standard closed form for
    // Tait-Bryan angles; the parity tells whether (i, j, k) is a cyclic permutation of X, Y, Z.
    const int* o = kOrders[order];
    int i = o[0], j = o[1], k = o[2];
    // For YZX, i is 1 and j is 2, so the order is cyclic; for YXZ, j is 0 and the sign turns
    // negative.
    bool cyclic = (j == (i + 1) % 3);
    double sign = cyclic ? 1.0 : -1.0;
    // Element m(k, i) = -sign * sin(angle_j).
    double sj = -sign * m(k, i);
    // Rounding can leave the element slightly beyond 1, for which asin returns NaN.
    sj = std::max(-1.0, std::min(1.0, sj));
    double aj = std::asin(sj);
    double ai, ak;
    // Both atan2 calls share the factor cos(angle_j), which cancels out. Near 90 degrees it
    // vanishes and their arguments carry no usable angle.
    if (std::fabs(sj) < 1.0 - 1e-12) {
        ai = std::atan2(sign * m(k, j), m(k, k));
        ak = std::atan2(sign * m(j, i), m(i, i));
    } else {
        // Gimbal lock: put the whole remaining rotation on the first axis.
        ak = 0;
        ai = std::atan2(-sign * m(j, k), m(j, j));
    }
    out[i] = ai * 180.0 / kPi;
    out[j] = aj * 180.0 / kPi;
    out[k] = ak * 180.0 / kPi;
}

// ---------------------------------------------------------------------------------------------
// FBTime and FBTimeCode

const FBTime FBTime::Zero(0);
const FBTime FBTime::Infinity(0x7fffffffffffffffLL);
// One above the smallest 64-bit value, so each infinity can be negated into the other without
// overflow.
const FBTime FBTime::MinusInfinity(-0x7fffffffffffffffLL);
const FBTime FBTime::OneSecond(FBTime::kTicksPerSecond);

// The fields are summed without range checks: 0, 1, 2, 15 at rate 30 gives 62.5 seconds. A rate of
// zero or less counts as 30.
FBTime::FBTime(int hour, int minute, int second, int frame, double rate) {
    if (rate <= 0) {
        rate = 30.0;
    }
    double s = hour * 3600.0 + minute * 60.0 + second + frame / rate;
    SetSecondDouble(s);
}

void FBTime::SetSecondDouble(double seconds) {
    mTicks = static_cast<kLongLong>(std::llround(seconds * static_cast<double>(kTicksPerSecond)));
}

kLongLong FBTime::GetFrame(double rate) const {
    if (rate <= 0) {
        rate = 30.0;
    }
    // The cast truncates, so the small bias rescues frames that fall just short: 28.9999999999
    // becomes 29. Half a frame before zero still gives frame 0.
    return static_cast<kLongLong>(GetSecondDouble() * rate + (mTicks >= 0 ? 1e-9 : -1e-9));
}

void FBTime::SetFrame(kLongLong frame, double rate) {
    if (rate <= 0) {
        rate = 30.0;
    }
    SetSecondDouble(static_cast<double>(frame) / rate);
}

FBString FBTime::GetTimeString() const {
    char b[64];
    // %g keeps six significant digits, so 3723.456 seconds prints as 3723.46s.
    std::snprintf(b, sizeof b, "%gs", GetSecondDouble());
    return FBString(b);
}

// Stores the label unchecked and leaves rate and drop flag alone; the last argument is ignored.
void FBTimeCode::SetTimeCode(int hour, int minute, int second, float frame, int) {
    mHour = hour;
    mMinute = minute;
    mSecond = second;
    mFrame = frame;
}

void FBTimeCode::GetTimeCode(int& hour, int& minute, int& second, float& frame) const {
    hour = mHour;
    minute = mMinute;
    second = mSecond;
    frame = mFrame;
}

namespace {

// Labels per second of a rate: 30 for 29.97.
long NominalRate(float rate) {
    long n = std::lround(rate > 0 ? rate : 30.0f);
    // A rate such as 0.4 rounds to 0 and is raised to 1, since SetTime divides by the result.
    return n < 1 ? 1 : n;
}

// Labels a drop-frame count skips at the start of each minute but every tenth.
long DroppedPerMinute(long nominal) {
    // Gives 2 labels at 30 and 4 at 60.
    return nominal / 15;
}

}  // namespace

bool FBTimeCode::IsDropFrame() const {
    long nominal = NominalRate(mRate);
    // The drop flag takes effect only at nominal rates divisible by 30, so it is ignored at 25.
    return mDrop && nominal % 30 == 0;
}

// Counts labels at the nominal rate, takes off the skipped ones and divides by the real rate. One
// hour of drop-frame at 29.97 is 108000 labels less 2 * (60 - 6) = 108, so 107892 frames or about
// 3600 seconds.
FBTime FBTimeCode::GetTime() const {
    double rate = mRate > 0 ? mRate : 30.0;
    long nominal = NominalRate(mRate);
    double frames =
        (mHour * 3600.0 + mMinute * 60.0 + mSecond) * static_cast<double>(nominal) + mFrame;
    if (IsDropFrame()) {
        long minutes = mHour * 60L + mMinute;
        frames -= static_cast<double>(DroppedPerMinute(nominal) * (minutes - minutes / 10));
    }
    FBTime t;
    t.SetSecondDouble(frames / rate);
    return t;
}

void FBTimeCode::SetTime(const FBTime& time) {
    double rate = mRate > 0 ? mRate : 30.0;
    long nominal = NominalRate(mRate);
    // The bias keeps a time a hair below a frame boundary in the frame it belongs to. Times before
    // zero become label zero.
    double frames = std::floor(time.GetSecondDouble() * rate + 1e-6);
    if (frames < 0) {
        frames = 0;
    }
    long long total = static_cast<long long>(frames);
    if (IsDropFrame()) {
        // Count to label: put back the labels skipped before this frame.
        long long drop = DroppedPerMinute(nominal);
        // At 29.97 a shortened minute has 1798 frames and ten minutes have 18000 - 18 = 17982.
        long long perMinute = 60 * nominal - drop;
        long long perTenMinutes = 600 * nominal - 9 * drop;
        long long tens = total / perTenMinutes;
        long long rest = total % perTenMinutes;
        // Frame 1799 gains nothing and stays 00:00:59;29, while frame 1800 gains 2 and becomes
        // 00:01:00;02. Frame 17982 gains 18 and becomes 00:10:00;00, as every tenth minute skips
        // no labels.
        total += 9 * drop * tens + (rest < drop ? 0 : drop * ((rest - drop) / perMinute));
    }
    long long perHour = nominal * 3600LL;
    long long perMinute = nominal * 60LL;
    // Hours do not wrap at 24.
    mHour = static_cast<int>(total / perHour);
    total %= perHour;
    mMinute = static_cast<int>(total / perMinute);
    total %= perMinute;
    mSecond = static_cast<int>(total / nominal);
    mFrame = static_cast<float>(total % nominal);
}

void FBTimeCode::GetData(double out[3]) const {
    // These are seconds of the label, not elapsed time: 01:02:03 gives 3723 at whatever rate.
    out[0] = static_cast<double>(mHour) * 60.0 * 60.0 + static_cast<double>(mMinute * 60) +
             static_cast<double>(mSecond);
    out[1] = mFrame;
    out[2] = mRate;
}

void FBTimeCode::SetData(const double in[3]) {
    // Fractions of a second are cut off and negative values become zero, so 3723.9 gives 01:02:03.
    long whole = static_cast<long>(in[0]);
    if (whole < 0) {
        whole = 0;
    }
    mHour = static_cast<int>(whole / 3600);
    mMinute = static_cast<int>((whole % 3600) / 60);
    mSecond = static_cast<int>(whole % 60);
    mFrame = static_cast<float>(in[1]);
    SetFrameRate(static_cast<float>(in[2]));
}

FBString FBTimeCode::AsString() const {
    char b[64];
    // A semicolon before the frame marks drop-frame counting. The frame's fraction is cut, not
    // rounded.
    std::snprintf(b, sizeof b, "%02d:%02d:%02d%c%02d", mHour, mMinute, mSecond,
                  IsDropFrame() ? ';' : ':', static_cast<int>(mFrame));
    return FBString(b);
}

std::string JsonEscape(const std::string& text) {
    std::string r;
    // Bytes are read as unsigned, so those from 0x80 up, as in UTF-8, pass through unchanged
    // instead of comparing below 0x20. The caller adds the surrounding quotes.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                r += "\\\"";
                break;
            case '\\':
                r += "\\\\";
                break;
            case '\n':
                r += "\\n";
                break;
            case '\r':
                r += "\\r";
                break;
            case '\t':
                r += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    r += b;
                } else {
                    r += static_cast<char>(c);
                }
        }
    }
    return r;
}

}  // namespace HostSDK

namespace HostSDK {

namespace {

std::mutex& ConsoleMutex() {
    static std::mutex m;
    return m;
}
FILE* g_console = nullptr;
std::string g_console_prefix;

}  // namespace

// The stream is used but never closed here. Set null before closing it, as FBTrace writes to it
// for as long as it is set.
void FBHostSetConsole(FILE* console, const std::string& prefix) {
    std::lock_guard<std::mutex> lock(ConsoleMutex());
    g_console = console;
    g_console_prefix = prefix;
}

// Null is written as an empty line, and a newline is added only when missing. Both outputs are
// written under one mutex, so lines from several threads do not mix.
void FBTrace(const char* line) {
    std::string text = line != nullptr ? line : "";
    if (text.empty() || text.back() != '\n') {
        text += '\n';
    }
    std::lock_guard<std::mutex> lock(ConsoleMutex());
    std::fputs(text.c_str(), stderr);
    // When the console is stderr itself, the line is not written twice and appears without the
    // prefix.
    if (g_console != nullptr && g_console != stderr) {
        std::fputs((g_console_prefix + text).c_str(), g_console);
        std::fflush(g_console);
    }
}

}  // namespace HostSDK
