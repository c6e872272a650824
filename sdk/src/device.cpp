// The device base class, controls, spreadsheets and layouts with region solving.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "internal.h"

namespace HostSDK {

// ---------------------------------------------------------------------------------------------
// FBDevice

FBDevice::FBDevice(const char* name, HIObject object)
    : FBBox(name, object),
      SamplingMode(this, "SamplingMode"),
      SamplingPeriod(this, "SamplingPeriod"),
      Online(this, "Online"),
      Live(this, "Live"),
      RecordMode(this, "RecordMode"),
      Information(this, "Information"),
      HardwareVersionInfo(this, "HardwareVersionInfo"),
      Status(this, "Status") {
    // The default is 60 samples a second. It is set before the device joins S().devices, so
    // whoever finds it in that list already sees a period.
    FBTime period;
    period.SetSecondDouble(1.0 / 60.0);
    SamplingPeriod = period;
    SdkGuard g(SdkLock());
    S().devices.push_back(this);
}

FBDevice::~FBDevice() {
    SdkGuard g(SdkLock());
    auto& d = S().devices;
    // Takes the device off the shared list under the lock, so that no later walk through the list
    // meets a dead pointer.
    d.erase(std::remove(d.begin(), d.end(), this), d.end());
}

bool FBDevice::DeviceOperation(kDeviceOperations) {
    return false;
}
void FBDevice::DeviceIONotify(kDeviceIOs, FBDeviceNotifyInfo&) {}
void FBDevice::RecordingInitAnimation(FBAnimationNode*) {}
void FBDevice::RecordingDoneAnimation(FBAnimationNode*) {}
// The base class has nothing to store or retrieve, and reports success for both.
bool FBDevice::FbxStore(FBFbxObject*, kFbxObjectStore) {
    return true;
}
bool FBDevice::FbxRetrieve(FBFbxObject*, kFbxObjectStore) {
    return true;
}
void FBDevice::AckOneSampleReceived() {
    ++mSamplesReceived;
}
void FBDevice::AckOneSampleSent() {
    ++mSamplesSent;
}

// The base class handles the change first. After that only Online matters here: OnStatusChange
// fires when its value differs from the last one seen, so setting true twice in a row fires once.
void FBDevice::PropertyChanged(FBProperty* property) {
    FBBox::PropertyChanged(property);
    if (property == &Online) {
        bool now = Online;
        // The exchange stores the new value and returns the old one in a single step, so two
        // threads that report the same change cannot both fire.
        if (now != mLastOnline.exchange(now)) {
            KEventBase e;
            OnStatusChange.Fire(this, &e);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Controls

FBLabel::FBLabel() : Caption(this, "Caption"), Justify(this, "Justify") {}
FBEdit::FBEdit() : Text(this, "Text") {}
FBButton::FBButton() : Caption(this, "Caption"), Style(this, "Style"), State(this, "State") {}

// The data behind a spreadsheet. Rows are looked up by the caller's reference and columns by
// index, with the header column kept apart as column -1. Nothing here locks; the FBSpread methods
// hold SdkLock around each use.
struct FBSpread::Impl {
    struct Column {
        std::string caption;
        int width = 60;
        FBCellStyle style = kFBCellStyleDefault;
    };
    struct Row {
        std::string caption;
        kReference reference = 0;
        // Keyed by column index and filled only where a cell was set. The index is not checked
        // against the columns, so a cell may be set before its column exists.
        std::map<int, std::string> cells;
    };
    Column header;  // column -1
    std::vector<Column> columns;
    std::vector<Row> rows;

    // Gives null for an index that is neither -1 nor an existing column. The pointer leads into
    // the vector, so it must not be kept past the next ColumnAdd or Clear.
    Column* GetColumn(int c) {
        if (c == -1) {
            return &header;
        }
        return c >= 0 && c < static_cast<int>(columns.size()) ? &columns[c] : nullptr;
    }
    // Searches from the start and stops at the first match. If two rows share a reference, the
    // cell methods reach only the earlier one.
    Row* GetRow(kReference r) {
        for (auto& row : rows) {
            if (row.reference == r) {
                return &row;
            }
        }
        return nullptr;
    }
};

FBSpread::FBSpread() : Caption(this, "Caption"), mImpl(new Impl) {}
FBSpread::~FBSpread() {
    delete mImpl;
}

// The header is not part of columns and has to be reset separately; its width goes back to 60.
// Cells disappear with their rows, while the Caption property stays.
void FBSpread::Clear() {
    SdkGuard g(SdkLock());
    mImpl->columns.clear();
    mImpl->rows.clear();
    mImpl->header = Impl::Column();
}

// Returns the index by which the cell and column methods address the new column, 0 for the first.
// The reference argument is ignored.
int FBSpread::ColumnAdd(const char* caption, kReference) {
    SdkGuard g(SdkLock());
    Impl::Column c;
    c.caption = caption ? caption : "";
    mImpl->columns.push_back(c);
    return static_cast<int>(mImpl->columns.size()) - 1;
}

// The reference becomes the row's key for SetCell and GetCell. It is not checked for duplicates,
// so callers should keep it unique.
void FBSpread::RowAdd(const char* caption, kReference reference) {
    SdkGuard g(SdkLock());
    Impl::Row r;
    r.caption = caption ? caption : "";
    r.reference = reference;
    mImpl->rows.push_back(r);
}

// An unknown row is ignored without notice. Null text is stored as an empty cell.
void FBSpread::SetCell(kReference row, int column, const char* text) {
    SdkGuard g(SdkLock());
    if (Impl::Row* r = mImpl->GetRow(row)) {
        r->cells[column] = text ? text : "";
    }
}

void FBSpread::SetCell(kReference row, int column, int value) {
    // The temporary string lives until the call returns, and the text overload makes its own copy.
    SetCell(row, column, std::to_string(value).c_str());
}

void FBSpread::SetCell(kReference row, int column, double value) {
    char b[64];
    // Numbers are kept only as text, with six significant digits: 1234567.0 is stored as
    // 1.23457e+06.
    std::snprintf(b, sizeof b, "%g", value);
    SetCell(row, column, b);
}

// Sets text to an empty string when the row or cell is missing, never to null. Otherwise it points
// into the stored cell, so use it before the cell or the rows change.
void FBSpread::GetCell(kReference row, int column, const char*& text) {
    SdkGuard g(SdkLock());
    text = "";
    if (Impl::Row* r = mImpl->GetRow(row)) {
        auto it = r->cells.find(column);
        if (it != r->cells.end()) {
            text = it->second.c_str();
        }
    }
}

// Builds the returned string while the lock is still held, so unlike the pointer from GetCell it
// does not depend on later changes to the sheet.
FBString FBSpread::GetCellText(kReference row, int column) const {
    SdkGuard g(SdkLock());
    if (Impl::Row* r = mImpl->GetRow(row)) {
        auto it = r->cells.find(column);
        if (it != r->cells.end()) {
            return FBString(it->second);
        }
    }
    return FBString("");
}

int FBSpread::GetColumnCount() const {
    SdkGuard g(SdkLock());
    return static_cast<int>(mImpl->columns.size());
}
int FBSpread::GetRowCount() const {
    SdkGuard g(SdkLock());
    return static_cast<int>(mImpl->rows.size());
}
// Turns a position into the reference the cell methods expect. -1 means that there is no such row,
// so it is a poor choice for a real reference.
kReference FBSpread::GetRowReference(int rowIndex) const {
    SdkGuard g(SdkLock());
    return rowIndex >= 0 && rowIndex < static_cast<int>(mImpl->rows.size())
               ? mImpl->rows[rowIndex].reference
               : -1;
}
FBString FBSpread::GetRowCaption(int rowIndex) const {
    SdkGuard g(SdkLock());
    return rowIndex >= 0 && rowIndex < static_cast<int>(mImpl->rows.size())
               ? FBString(mImpl->rows[rowIndex].caption)
               : FBString("");
}
// An unknown column has width 0, whereas a new one starts at 60. Column -1 reads the header.
int FBSpread::GetColumnWidth(int column) const {
    SdkGuard g(SdkLock());
    Impl::Column* c = mImpl->GetColumn(column);
    return c ? c->width : 0;
}
// Unknown columns are ignored, and the width is stored as given, with no range check.
void FBSpread::SetColumnWidth(int column, int width) {
    SdkGuard g(SdkLock());
    if (Impl::Column* c = mImpl->GetColumn(column)) {
        c->width = width;
    }
}
FBCellStyle FBSpread::GetColumnStyle(int column) const {
    SdkGuard g(SdkLock());
    Impl::Column* c = mImpl->GetColumn(column);
    return c ? c->style : kFBCellStyleDefault;
}
void FBSpread::SetColumnStyle(int column, FBCellStyle style) {
    SdkGuard g(SdkLock());
    if (Impl::Column* c = mImpl->GetColumn(column)) {
        c->style = style;
    }
}
FBString FBSpread::GetColumnCaption(int column) const {
    SdkGuard g(SdkLock());
    Impl::Column* c = mImpl->GetColumn(column);
    return c ? FBString(c->caption) : FBString("");
}
void FBSpread::SetColumnCaption(int column, const char* caption) {
    SdkGuard g(SdkLock());
    if (Impl::Column* c = mImpl->GetColumn(column)) {
        c->caption = caption ? caption : "";
    }
}

// F selects the attribute at compile time: 0 is the width, 1 the style and 2 the caption. Each
// read asks the spreadsheet again, so the field holds no copy that could go stale.
template <class T, int F>
FBSpreadColumn::Field<T, F>::operator T() const {
    if constexpr (F == 0) {
        return mSpread->GetColumnWidth(mColumn);
    } else if constexpr (F == 1) {
        return mSpread->GetColumnStyle(mColumn);
    } else {
        return mSpread->GetColumnCaption(mColumn);
    }
}

// Writes straight through to the spreadsheet. The branches must be if constexpr, because the three
// setters take unrelated types and only the one that suits T may be compiled.
template <class T, int F>
FBSpreadColumn::Field<T, F>& FBSpreadColumn::Field<T, F>::operator=(const T& value) {
    if constexpr (F == 0) {
        mSpread->SetColumnWidth(mColumn, value);
    } else if constexpr (F == 1) {
        mSpread->SetColumnStyle(mColumn, value);
    } else {
        mSpread->SetColumnCaption(mColumn, value);
    }
    return *this;
}

// The member bodies above are visible only in this source file, so each form in use has to be
// instantiated here. A new attribute number needs its own line, or its users fail to link.
template class FBSpreadColumn::Field<int, 0>;
template class FBSpreadColumn::Field<FBCellStyle, 1>;
template class FBSpreadColumn::Field<FBString, 2>;

// ---------------------------------------------------------------------------------------------
// FBLayout

struct FBLayout::Impl {
    // One of a region's four measures. It solves to the chosen side or size of the relative
    // rectangle, times the multiplier, plus the offset: the right side of a 400 wide layout, times
    // 0.5, plus 10 gives 210.
    struct Edge {
        int offset = 0;
        FBAttachType type = kFBAttachNone;
        std::string relative;  // "" for the layout
        double multiplier = 1.0;
    };
    struct Region {
        std::string name, title;
        Edge x, y, w, h;
        // Not owned; the layout never deletes its controls.
        FBVisualComponent* control = nullptr;
    };
    // The order of adding is kept, since Solve depends on it and returns its rectangles at the
    // same indexes.
    std::vector<Region> regions;
    int width = 400, height = 300;

    const Region* Find(const std::string& name) const {
        for (auto& r : regions) {
            if (r.name == name) {
                return &r;
            }
        }
        return nullptr;
    }

    struct Rect {
        double x = 0, y = 0, w = 0, h = 0;
    };

    // Regions only refer to earlier regions, so one pass in order solves them all.
    std::vector<Rect> Solve() const {
        std::vector<Rect> out;
        Rect layout{0, 0, static_cast<double>(width), static_cast<double>(height)};
        // The search runs over out, not over all regions, so it finds only rectangles already
        // solved. An empty name means the whole layout.
        auto refRect = [&](const std::string& name) {
            if (name.empty()) {
                return layout;
            }
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (regions[i].name == name) {
                    return out[i];
                }
            }
            return layout;
        };
        auto value = [](const Rect& r, FBAttachType t) {
            switch (t) {
                case kFBAttachLeft:
                    return r.x;
                case kFBAttachRight:
                    return r.x + r.w;
                case kFBAttachTop:
                    return r.y;
                case kFBAttachBottom:
                    return r.y + r.h;
                case kFBAttachWidth:
                    return r.w;
                case kFBAttachHeight:
                    return r.h;
                case kFBAttachCenter:
                    return r.x + r.w / 2;
                // With kFBAttachNone the base is 0, so the offset alone sets the position.
                default:
                    return 0.0;
            }
        };
        for (const Region& g : regions) {
            Rect r;
            r.x = value(refRect(g.x.relative), g.x.type) * g.x.multiplier + g.x.offset;
            r.y = value(refRect(g.y.relative), g.y.type) * g.y.multiplier + g.y.offset;
            double w = value(refRect(g.w.relative), g.w.type) * g.w.multiplier + g.w.offset;
            // Width and height attachments give a size. Other types give the position of the right
            // edge, so x must already be known: with x = 10 and a right attachment of offset -10
            // in a 400 wide layout, the edge is 390 and the width 380.
            if (g.w.type == kFBAttachWidth || g.w.type == kFBAttachHeight) {
                r.w = w;
            } else {
                r.w = w - r.x;  // an edge: the right edge
            }
            // Follows the same rule downwards from y. Neither size is clamped, so an edge that
            // lies before the origin of the region gives a negative value.
            double h = value(refRect(g.h.relative), g.h.type) * g.h.multiplier + g.h.offset;
            if (g.h.type == kFBAttachWidth || g.h.type == kFBAttachHeight) {
                r.h = h;
            } else {
                r.h = h - r.y;  // an edge: the bottom edge
            }
            out.push_back(r);
        }
        return out;
    }
};

FBLayout::FBLayout() : mImpl(new Impl) {}
FBLayout::~FBLayout() {
    delete mImpl;
}

namespace {
// Null, an empty string and "layout" all stand for the layout itself and are stored as an empty
// name, the form that Solve tests for.
std::string RefName(const char* r) {
    std::string s = r ? r : "";
    return s == "layout" ? std::string() : s;
}
}  // namespace

// Adds nothing and returns false for a missing name, a name already in use or a reference to a
// region that does not exist yet. A region therefore cannot refer to itself or to a later one,
// which is what lets Solve work in a single pass.
bool FBLayout::AddRegion(const char* name, const char* title, int x, FBAttachType xType,
                         const char* xRelative, double xMultiplier, int y, FBAttachType yType,
                         const char* yRelative, double yMultiplier, int w, FBAttachType wType,
                         const char* wRelative, double wMultiplier, int h, FBAttachType hType,
                         const char* hRelative, double hMultiplier) {
    if (name == nullptr || *name == '\0') {
        return false;
    }
    SdkGuard g(SdkLock());
    if (mImpl->Find(name) != nullptr) {
        return false;
    }
    Impl::Region r;
    r.name = name;
    r.title = title ? title : "";
    // All four references are checked before the region is stored, so a refused call leaves the
    // layout as it was.
    const char* rels[4] = {xRelative, yRelative, wRelative, hRelative};
    for (const char* rel : rels) {
        std::string n = RefName(rel);
        if (!n.empty() && mImpl->Find(n) == nullptr) {
            return false;
        }
    }
    r.x = {x, xType, RefName(xRelative), xMultiplier};
    r.y = {y, yType, RefName(yRelative), yMultiplier};
    r.w = {w, wType, RefName(wRelative), wMultiplier};
    r.h = {h, hType, RefName(hRelative), hMultiplier};
    mImpl->regions.push_back(r);
    return true;
}

// Links both ways: the region holds a pointer to the control, and the control remembers the
// region's name. Returns false when there is no such region.
bool FBLayout::SetControl(const char* region, FBVisualComponent& control) {
    SdkGuard g(SdkLock());
    for (auto& r : mImpl->regions) {
        // The null test comes first, because a std::string must not be compared with a null
        // pointer.
        if (region && r.name == region) {
            r.control = &control;
            control.mRegion = r.name;
            return true;
        }
    }
    return false;
}

// Undoes both halves of SetControl. It returns true for any existing region, even one that had no
// control.
bool FBLayout::ClearControl(const char* region) {
    SdkGuard g(SdkLock());
    for (auto& r : mImpl->regions) {
        if (region && r.name == region) {
            if (r.control) {
                r.control->mRegion.clear();
            }
            r.control = nullptr;
            return true;
        }
    }
    return false;
}

// Null can mean either an unknown region or one without a control.
FBVisualComponent* FBLayout::GetControl(const char* region) const {
    SdkGuard g(SdkLock());
    const Impl::Region* r = region ? mImpl->Find(region) : nullptr;
    return r ? r->control : nullptr;
}

// Solves all regions afresh on each call, so a new layout size or region needs no separate update
// step. Null outputs are skipped, and for an unknown region none of them is written. The bool
// argument is ignored.
bool FBLayout::GetRegionPositions(const char* region, bool, int* x, int* y, int* w, int* h) const {
    SdkGuard g(SdkLock());
    auto rects = mImpl->Solve();
    for (std::size_t i = 0; i < mImpl->regions.size(); ++i) {
        if (region && mImpl->regions[i].name == region) {
            // Each value is rounded on its own, so x + w can miss the rounded right edge by one: x
            // = 0.5 and w = 0.5 both become 1, though the edge lies at 1.
            if (x)
                *x = static_cast<int>(std::lround(rects[i].x));
            if (y)
                *y = static_cast<int>(std::lround(rects[i].y));
            if (w)
                *w = static_cast<int>(std::lround(rects[i].w));
            if (h)
                *h = static_cast<int>(std::lround(rects[i].h));
            return true;
        }
    }
    return false;
}

// Returns copies in the order of adding, so a caller can go through them without the lock.
std::vector<std::string> FBLayout::GetRegionNames() const {
    SdkGuard g(SdkLock());
    std::vector<std::string> r;
    for (auto& g2 : mImpl->regions) {
        r.push_back(g2.name);
    }
    return r;
}

FBString FBLayout::GetRegionTitle(const char* region) const {
    SdkGuard g(SdkLock());
    const Impl::Region* r = region ? mImpl->Find(region) : nullptr;
    return r ? FBString(r->title) : FBString("");
}

// Only stores the numbers; positions follow at the next GetRegionPositions. Until the first call
// the size is 400 by 300.
void FBLayout::SetLayoutSize(int width, int height) {
    SdkGuard g(SdkLock());
    mImpl->width = width;
    mImpl->height = height;
}

void FBLayout::GetLayoutSize(int* width, int* height) const {
    SdkGuard g(SdkLock());
    if (width)
        *width = mImpl->width;
    if (height)
        *height = mImpl->height;
}

// Device is given a function that reads mDevice through this, not a copy of the pointer, so it is
// bound to this one object.
FBDeviceLayout::FBDeviceLayout(FBDevice* device)
    : Device([this] { return mDevice; }), mDevice(device) {}

}  // namespace HostSDK
