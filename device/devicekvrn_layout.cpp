// KVRNDeviceLayout: the device's settings panel, its registration and creator.
#include "device/devicekvrn_layout.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/btarray.h"
#include "device/devicekvrn_device.h"

using namespace HostSDK;

// Builds the settings panel for one device and passes what the user does in it on to that device.
// FBCreate runs in a fixed order: regions and controls, then captions and values, then the table,
// and last the status and idle subscriptions. After that a control's handler calls the device,
// while the idle handler polls the device and redraws the table, the spectator check box and the
// status row. The column indices stored during a table fill decide what a later cell press means.
// The host obtains a panel through the registered creator at the end.
const char* const kKVRNCharSpreadsheetRegion = "CharSpreadsheet";
const char* const kKVRNServerIPLabelRegion = "ServerIPLabel";
const char* const kKVRNServerIPRegion = "ServerIP";
const char* const kKVRNWorldScaleLabelRegion = "WorldScaleLabel";
const char* const kKVRNWorldScaleRegion = "WorldScale";
const char* const kKVRNRetrieveButtonRegion = "RetrieveButton";
const char* const kKVRNAdaptiveSamplingRegion = "AdaptiveSamplingToggle";
const char* const kKVRNSpectatorModeRegion = "SpectatorModeToggle";
const char* const kKVRNSamplingFollowsStreamRegion = "SamplingFollowsStreamToggle";
const char* const kKVRNConnectionStatusRegion = "ConnectionStatus";

// Taken from the host's counter when the library is loaded.
int KVRNDeviceLayout::TypeInfo = FBPlug::mGlobalTypeInfo++;

namespace {

const char* const kLayoutRef = "";  // the layout itself as a region reference

// One region edge: offset, attachment kind and reference, with multiplier 1.
struct Edge {
    int offset;
    FBAttachType kind;
    const char* ref;
    // Scales the size taken from the reference: 0.5 with kFBAttachWidth on a 400-pixel layout
    // gives 200. Rows that attach to a side use 1.0.
    double multiplier;
};

struct RegionPlacement {
    const char* name;
    // With a side attachment, w and h give the far edge, not a size. ServerIP starts at 100 + 4 =
    // 104 and ends at 100 + 100 = 200, so it is 96 wide.
    Edge x, y, w, h;
};

// Each region is placed against the layout or an earlier region, so the order
// of this table is the order in which they are added.
const RegionPlacement kRegions[] = {
    {"ServerIPLabel",
     {0, kFBAttachLeft, kLayoutRef, 1.0},
     {-15, kFBAttachBottom, kLayoutRef, 1.0},
     {100, kFBAttachLeft, kLayoutRef, 1.0},
     {0, kFBAttachBottom, kLayoutRef, 1.0}},
    {"ServerIP",
     {4, kFBAttachRight, "ServerIPLabel", 1.0},
     {0, kFBAttachTop, "ServerIPLabel", 1.0},
     {100, kFBAttachRight, "ServerIPLabel", 1.0},
     {0, kFBAttachBottom, "ServerIPLabel", 1.0}},
    {"WorldScaleLabel",
     {4, kFBAttachRight, "ServerIP", 1.0},
     {0, kFBAttachTop, "ServerIP", 1.0},
     {100, kFBAttachRight, "ServerIP", 1.0},
     {0, kFBAttachBottom, "ServerIP", 1.0}},
    {"WorldScale",
     {4, kFBAttachRight, "WorldScaleLabel", 1.0},
     {0, kFBAttachTop, "WorldScaleLabel", 1.0},
     {100, kFBAttachRight, "WorldScaleLabel", 1.0},
     {0, kFBAttachBottom, "WorldScaleLabel", 1.0}},
    {"RetrieveButton",
     {0, kFBAttachLeft, kLayoutRef, 1.0},
     {-19, kFBAttachTop, "ServerIP", 1.0},
     {0, kFBAttachWidth, kLayoutRef, 0.5},
     {-4, kFBAttachTop, "ServerIP", 1.0}},
    // In the free right half of the Retrieve row, so that no other region moves.
    {"SamplingFollowsStreamToggle",
     {0, kFBAttachRight, "RetrieveButton", 1.0},
     {0, kFBAttachTop, "RetrieveButton", 1.0},
     {0, kFBAttachWidth, kLayoutRef, 0.5},
     {0, kFBAttachHeight, "RetrieveButton", 1.0}},
    {"AdaptiveSamplingToggle",
     {0, kFBAttachLeft, kLayoutRef, 1.0},
     {-19, kFBAttachTop, "RetrieveButton", 1.0},
     {0, kFBAttachWidth, kLayoutRef, 0.5},
     {-4, kFBAttachTop, "RetrieveButton", 1.0}},
    {"SpectatorModeToggle",
     {0, kFBAttachRight, "AdaptiveSamplingToggle", 1.0},
     {0, kFBAttachTop, "AdaptiveSamplingToggle", 1.0},
     {0, kFBAttachWidth, kLayoutRef, 0.5},
     {0, kFBAttachHeight, "AdaptiveSamplingToggle", 1.0}},
    // The status row above the check boxes takes its height from the table.
    {"ConnectionStatus",
     {0, kFBAttachLeft, kLayoutRef, 1.0},
     {-19, kFBAttachTop, "AdaptiveSamplingToggle", 1.0},
     {0, kFBAttachWidth, kLayoutRef, 1.0},
     {-4, kFBAttachTop, "AdaptiveSamplingToggle", 1.0}},
    {"CharSpreadsheet",
     {0, kFBAttachLeft, kLayoutRef, 1.0},
     {0, kFBAttachTop, kLayoutRef, 1.0},
     {0, kFBAttachRight, kLayoutRef, 1.0},
     {-4, kFBAttachTop, "ConnectionStatus", 1.0}},
};

// The device's lock around one layout handler, which also marks the scene
// edits it causes as the device's own.
class HandlerBracket {
  public:
    HandlerBracket(KVRNDevice* device, const char* name) : _device(device) {
        _device->uiLock(name, false);
    }
    // Runs on every way out of the handler, early returns included, so a handler must not unlock
    // by itself.
    ~HandlerBracket() { _device->uiUnlock(); }
    // A copy would release the same lock twice.
    HandlerBracket(const HandlerBracket&) = delete;
    HandlerBracket& operator=(const HandlerBracket&) = delete;

  private:
    KVRNDevice* _device;
};

}  // namespace

// The static_cast checks nothing; the creator below has already proved the class with a
// dynamic_cast.
KVRNDeviceLayout::KVRNDeviceLayout(FBDevice* device)
    : FBDeviceLayout(device), _device(static_cast<KVRNDevice*>(device)) {}

KVRNDeviceLayout::~KVRNDeviceLayout() = default;

const char* KVRNDeviceLayout::ClassName() {
    return "KVRNDeviceLayout";
}

int KVRNDeviceLayout::GetTypeId() {
    return TypeInfo;
}

// The direct bases are compared by id here and the rest is left to FBComponent::Is.
bool KVRNDeviceLayout::Is(int type_id) {
    if (type_id == TypeInfo || type_id == FBDeviceLayout::TypeInfo ||
        type_id == FBLayout::TypeInfo || type_id == FBVisualComponent::TypeInfo) {
        return true;
    }
    return FBComponent::Is(type_id);
}

void KVRNDeviceLayout::FBDelete() {
    FBDeviceLayout::FBDelete();
}

bool KVRNDeviceLayout::FBCreate() {
    // Must precede the bracket, which uses _device at once.
    _device = static_cast<KVRNDevice*>(GetDevice());
    HandlerBracket bracket(_device, "KVRNDeviceLayout::FBCreate");
    _model_root_column = _attach_column = _create_column = _detach_column = -1;
    // The first fill of the table happens here, whatever the device last reported.
    _device->markCharsChanged();
    UICreate();
    UIConfigure();
    UIReset();
    // Subscribed last, so that the first idle event finds the controls and the table in place.
    _device->OnStatusChange.Add(this, &KVRNDeviceLayout::EventDeviceStatusChange);
    _system.OnUIIdle.Add(this, &KVRNDeviceLayout::EventUIIdle);
    return true;
}

void KVRNDeviceLayout::FBDestroy() {
    // Object and method must match the Add calls in FBCreate for the registrations to be found.
    _device->OnStatusChange.Remove(this, &KVRNDeviceLayout::EventDeviceStatusChange);
    _system.OnUIIdle.Remove(this, &KVRNDeviceLayout::EventUIIdle);
}

void KVRNDeviceLayout::UICreate() {
    // The name goes in twice, as the region's key and as its title.
    for (const RegionPlacement& r : kRegions) {
        AddRegion(r.name, r.name, r.x.offset, r.x.kind, r.x.ref, r.x.multiplier, r.y.offset,
                  r.y.kind, r.y.ref, r.y.multiplier, r.w.offset, r.w.kind, r.w.ref, r.w.multiplier,
                  r.h.offset, r.h.kind, r.h.ref, r.h.multiplier);
    }
    // Controls are bound by string, so these constants must stay equal to the names spelled out in
    // kRegions.
    SetControl(kKVRNCharSpreadsheetRegion, _char_spread);
    SetControl(kKVRNServerIPLabelRegion, _server_ip_label);
    SetControl(kKVRNServerIPRegion, _server_ip);
    SetControl(kKVRNWorldScaleLabelRegion, _world_scale_label);
    SetControl(kKVRNWorldScaleRegion, _world_scale);
    SetControl(kKVRNRetrieveButtonRegion, _retrieve_button);
    SetControl(kKVRNAdaptiveSamplingRegion, _adaptive_sampling_toggle);
    SetControl(kKVRNSpectatorModeRegion, _spectator_mode_toggle);
    SetControl(kKVRNSamplingFollowsStreamRegion, _sampling_follows_stream_toggle);
    SetControl(kKVRNConnectionStatusRegion, _status_label);

    _char_spread.OnCellChange.Add(this, &KVRNDeviceLayout::EventCellChange);
    _server_ip.OnChange.Add(this, &KVRNDeviceLayout::EventIPChange);
    _world_scale.OnChange.Add(this, &KVRNDeviceLayout::EventWorldScaleChange);
    _retrieve_button.OnClick.Add(this, &KVRNDeviceLayout::EventRetrieveClick);
    _adaptive_sampling_toggle.OnClick.Add(this, &KVRNDeviceLayout::EventAdaptiveSamplingChange);
    _spectator_mode_toggle.OnClick.Add(this, &KVRNDeviceLayout::EventSpectatorModeChange);
    _sampling_follows_stream_toggle.OnClick.Add(
        this, &KVRNDeviceLayout::EventSamplingFollowsStreamChange);
}

void KVRNDeviceLayout::UIConfigure() {
    _server_ip_label.Caption = "Server Address:";
    _world_scale_label.Caption = "World Scale:";
    _retrieve_button.Caption = "Retrieve";
    _adaptive_sampling_toggle.Caption = "Adaptive Sampling";
    _spectator_mode_toggle.Caption = "Spectator Mode";
    _sampling_follows_stream_toggle.Caption = "Sampling Follows Stream";

    _server_ip.Text = _device->serverAddr();
    std::ostringstream scale;
    // The stream's default of six significant digits hides the float's rounding error: a scale of
    // 0.01f shows as 0.01.
    scale << static_cast<double>(_device->worldScale());
    _world_scale.Text = scale.str().c_str();

    _adaptive_sampling_toggle.Style = kFB2States;
    _adaptive_sampling_toggle.State = _device->adaptiveSampling() ? 1 : 0;
    _spectator_mode_toggle.Style = kFB2States;
    _spectator_mode_toggle.State = _device->spectatorModeIsEnabled() ? 1 : 0;
    _sampling_follows_stream_toggle.Style = kFB2States;
    _sampling_follows_stream_toggle.State = _device->samplingFollowsStream() ? 1 : 0;
    UIRefreshStatus();
}

void KVRNDeviceLayout::UIRefreshStatus() {
    std::string line = _device->statusLine();
    // Runs at every UI idle, so the caption is written only when the text differs.
    if (_status_label.Caption.AsString() != line.c_str()) {
        _status_label.Caption = line.c_str();
    }
}

// Leaves the table alone unless charsChanged() is true, which FBCreate forces for the first fill.
// EventUIIdle asks the same question just before calling this, so asking must not clear the flag.
// Within the fill, uiGetCharInfos is the only call that reaches the device.
void KVRNDeviceLayout::UIResetSpreadSheet() {
    if (_device->charsChanged()) {
        std::cerr << "Filling spreadsheet\n";
        _char_spread.Clear();
        // The old indices are void once the table is cleared; -1 keeps a press from matching them
        // until ColumnAdd returns new ones.
        _model_root_column = _attach_column = _create_column = _detach_column = -1;

        // Widths in pixels: names and model names fit 150, a button caption 60.
        _char_spread.GetColumn(-1).Width = 150;
        _model_root_column = _char_spread.ColumnAdd("Model Root");
        _char_spread.GetColumn(_model_root_column).Width = 150;
        _char_spread.GetColumn(_model_root_column).Style = kFBCellStyleString;
        // Pointers to the members, so that the loop stores the indices where _cellButtonPressed
        // looks them up. Added after "Model Root" at 0, they become 1, 2 and 3.
        int* buttons[] = {&_attach_column, &_create_column, &_detach_column};
        for (int* column : buttons) {
            *column = _char_spread.ColumnAdd("");
            _char_spread.GetColumn(*column).Width = 60;
            _char_spread.GetColumn(*column).Style = kFBCellStyleButton;
        }

        BtDArray<CharInfo> infos;
        _device->uiGetCharInfos(&infos);
        for (int i = 0; i < infos.count(); ++i) {
            const CharInfo& info = infos[i];
            // The loop index becomes the row reference. It is also the character number that the
            // attach, create and detach calls expect, so the order of infos must not be changed
            // here.
            _char_spread.RowAdd(info.name, i);
            const char* model = info.model_name;
            // An empty model name stands for an unbound character. The pointer itself must not be
            // null, as it is read here.
            _char_spread.SetCell(i, _model_root_column, *model != '\0' ? model : "None");
            _char_spread.SetCell(i, _attach_column, "Attach");
            _char_spread.SetCell(i, _create_column, "Create");
            _char_spread.SetCell(i, _detach_column, "Detach");
        }
    }
    std::cerr << "Done recreating spreadsheet.\n";
}

void KVRNDeviceLayout::EventCellChange(HISender, HKEvent event) {
    HandlerBracket bracket(_device, "KVRNDeviceLayout::EventCellChange");
    std::cerr << "Cell Change\n";
    FBEventSpread spread(event);
    _cellButtonPressed(static_cast<int>(spread.Row), spread.Column);
}

// Compares the column with the indices of the last fill. A press in "Model Root" matches none of
// the three and does nothing. The row is passed on as it came, so a number beyond the last
// character is for the device to reject.
void KVRNDeviceLayout::_cellButtonPressed(int row, int column) {
    // Before the first fill every column index is -1, the row header's index.
    if (column < 0) {
        return;
    }
    if (column == _attach_column) {
        _device->attachCharModel(row);
    } else if (column == _create_column) {
        _device->createCharModel(row);
    } else if (column == _detach_column) {
        _device->detachCharModel(row);
    }
}

void KVRNDeviceLayout::EventIPChange(HISender, HKEvent) {
    HandlerBracket bracket(_device, "KVRNDeviceLayout::EventIPChange");
    _device->setServerAddr(_server_ip.Text.AsString());
}

void KVRNDeviceLayout::EventWorldScaleChange(HISender, HKEvent) {
    HandlerBracket bracket(_device, "KVRNDeviceLayout::EventWorldScaleChange");
    FBString text = _world_scale.Text.AsString();
    // strtod takes the longest numeric start of the text and yields 0 when there is none: "0.5cm"
    // sets 0.5 and "abc" sets 0.
    _device->setWorldScale(static_cast<float>(std::strtod(text, nullptr)));
}

void KVRNDeviceLayout::EventRetrieveClick(HISender, HKEvent) {
    HandlerBracket bracket(_device, "KVRNDeviceLayout::EventRetrieveClick");
    _device->retrieve();
}

// No lock: the flag is atomic, and the toggle must take effect even while a
// long operation holds the device.
void KVRNDeviceLayout::EventAdaptiveSamplingChange(HISender, HKEvent) {
    _device->setAdaptiveSampling(static_cast<int>(_adaptive_sampling_toggle.State) != 0);
}

void KVRNDeviceLayout::EventSpectatorModeChange(HISender, HKEvent) {
    HandlerBracket bracket(_device, "KVRNDeviceLayout::EventSpectatorModeChange");
    // The button has already changed State when OnClick arrives, so this is the new setting, not
    // the old one.
    _device->setSpectatorMode(static_cast<int>(_spectator_mode_toggle.State) != 0);
}

void KVRNDeviceLayout::EventSamplingFollowsStreamChange(HISender, HKEvent) {
    HandlerBracket bracket(_device, "KVRNDeviceLayout::EventSamplingFollowsStreamChange");
    _device->setSamplingFollowsStream(static_cast<int>(_sampling_follows_stream_toggle.State) != 0);
}

// The panel learns the status by polling in EventUIIdle, so the event itself needs no work.
void KVRNDeviceLayout::EventDeviceStatusChange(HISender, HKEvent) {}

// Brings changes made outside the panel into it. The bracket covers the whole pass, so the table,
// the check box and the status row are read under one hold of the device lock.
void KVRNDeviceLayout::EventUIIdle(HISender, HKEvent) {
    HandlerBracket bracket(_device, "KVRNDeviceLayout::EventUIIdle");
    if (_device->charsChanged()) {
        std::cerr << "Chars changed\n";
        UIResetSpreadSheet();
    }
    // The "Spectator Mode" property may have been switched in the host.
    _spectator_mode_toggle.State = _device->spectatorModeIsEnabled() ? 1 : 0;
    UIRefreshStatus();
}

// ---- registration ----

HIObject RegisterDeviceLayoutDEVICEINPUT__LAYOUT(HIObject, const char*, void* data) {
    if (data == nullptr) {
        return nullptr;
    }
    FBDevice* base = FBGetFBObject(static_cast<HIObject>(data));
    // Gives null for a null base as well, so an unresolved object and a device of another class
    // both leave through the same return.
    KVRNDevice* device = dynamic_cast<KVRNDevice*>(base);
    if (device == nullptr) {
        return nullptr;
    }
    KVRNDeviceLayout* layout = new KVRNDeviceLayout(device);
    layout->mAllocated = true;
    if (!layout->FBCreate()) {
        layout->FBDelete();
        return nullptr;
    }
    return layout->GetHIObject();
}

// Later calls return without registering again, and a call made during the first one waits for it
// to finish.
void FBModuleKVRNDeviceLayout() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The first two strings are the key under which the creator is looked up, so they must
        // keep their spelling.
        FBObject_Register("UI_Associated_ClassName", "KVRNDevice", "KVRNDevice Device Layout",
                          RegisterDeviceLayoutDEVICEINPUT__LAYOUT, true, "device_noicon.png");
    });
}
