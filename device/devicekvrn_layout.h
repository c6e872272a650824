// KVRNDeviceLayout: the settings panel the host shows for a KVRNDevice.
//
// From the bottom up: a row with the server address and the world scale, a row
// with the "Retrieve" button, a row with the "Adaptive Sampling" and "Spectator
// Mode" check boxes, a row with the connection's status line (state, address,
// rate, frames lost, timecode, last frame; refreshed at UI idle), and above
// them the table of streamed characters, one row
// per character with its bound root model and the buttons "Attach" (to the
// selected scene model), "Create" (a fresh skeleton) and "Detach".
//
// The layout keeps no settings of its own: every control reads from and writes
// to the device. Every handler except the adaptive-sampling toggle holds the
// device lock (and so suppresses the device's own scene notifications) for its
// whole duration; all of them run on the host's UI thread.
#ifndef KVRN_DEVICE_DEVICEKVRN_LAYOUT_H
#define KVRN_DEVICE_DEVICEKVRN_LAYOUT_H

#include <fbsdk/fbsdk.h>

class KVRNDevice;

// The region names, which the host (and kvrn-host) use to find the controls.
extern const char* const kKVRNCharSpreadsheetRegion;        // "CharSpreadsheet"
extern const char* const kKVRNServerIPLabelRegion;          // "ServerIPLabel"
extern const char* const kKVRNServerIPRegion;               // "ServerIP"
extern const char* const kKVRNWorldScaleLabelRegion;        // "WorldScaleLabel"
extern const char* const kKVRNWorldScaleRegion;             // "WorldScale"
extern const char* const kKVRNRetrieveButtonRegion;         // "RetrieveButton"
extern const char* const kKVRNAdaptiveSamplingRegion;       // "AdaptiveSamplingToggle"
extern const char* const kKVRNSpectatorModeRegion;          // "SpectatorModeToggle"
extern const char* const kKVRNSamplingFollowsStreamRegion;  // "SamplingFollowsStreamToggle"
extern const char* const kKVRNConnectionStatusRegion;       // "ConnectionStatus"

class KVRNDeviceLayout : public HostSDK::FBDeviceLayout {
  public:
    // REQUIRES: device is a KVRNDevice that outlives the layout (the host
    // destroys a device's layout first).
    explicit KVRNDeviceLayout(HostSDK::FBDevice* device);
    ~KVRNDeviceLayout() override;
    KVRNDeviceLayout(const KVRNDeviceLayout&) = delete;
    KVRNDeviceLayout& operator=(const KVRNDeviceLayout&) = delete;

    static int TypeInfo;

    const char* ClassName() override;
    bool Is(int type_id) override;
    int GetTypeId() override;
    void FBDelete() override;
    // Builds the controls and fills the table; registers with the device's
    // status change and the host's UI idle. Always true.
    bool FBCreate() override;
    // Removes the two registrations of FBCreate.
    void FBDestroy() override;

    void UICreate();
    void UIConfigure();
    void UIReset() { UIResetSpreadSheet(); }
    void UIRefresh() {}
    // Rebuilds the character table when the device reports a change.
    void UIResetSpreadSheet();
    void UIRefreshSpreadSheet() {}
    // The status row from the device's stream health, measured now.
    void UIRefreshStatus();

    // Host callbacks.
    void EventCellChange(HostSDK::HISender sender, HostSDK::HKEvent event);
    void EventIPChange(HostSDK::HISender sender, HostSDK::HKEvent event);
    void EventWorldScaleChange(HostSDK::HISender sender, HostSDK::HKEvent event);
    void EventRetrieveClick(HostSDK::HISender sender, HostSDK::HKEvent event);
    void EventAdaptiveSamplingChange(HostSDK::HISender sender, HostSDK::HKEvent event);
    void EventSpectatorModeChange(HostSDK::HISender sender, HostSDK::HKEvent event);
    void EventSamplingFollowsStreamChange(HostSDK::HISender sender, HostSDK::HKEvent event);
    void EventDeviceStatusChange(HostSDK::HISender sender, HostSDK::HKEvent event);
    void EventUIIdle(HostSDK::HISender sender, HostSDK::HKEvent event);

    // A press in row (the character number) and column of the table.
    void _cellButtonPressed(int row, int column);

    // ---- controls and state, in declaration order ----
    HostSDK::FBSpread _char_spread;
    HostSDK::FBLabel _server_ip_label;
    HostSDK::FBEdit _server_ip;
    HostSDK::FBLabel _world_scale_label;
    HostSDK::FBEdit _world_scale;
    HostSDK::FBButton _retrieve_button;
    HostSDK::FBButton _adaptive_sampling_toggle;
    HostSDK::FBButton _spectator_mode_toggle;
    HostSDK::FBButton _sampling_follows_stream_toggle;
    HostSDK::FBLabel _status_label;
    // Table columns; -1 while the table has no columns.
    int _model_root_column = -1;
    int _attach_column = -1;
    int _create_column = -1;
    int _detach_column = -1;
    HostSDK::FBSystem _system;
    KVRNDevice* _device = nullptr;  // not owned
};

// Registers the layout with the host (once per process), for devices of class
// "KVRNDevice". Called by the library entry after the device's registration.
void FBModuleKVRNDeviceLayout();

// The creator handed to the host: data is the device's host object. Null when
// data is no KVRNDevice or the layout could not be created.
extern "C" __attribute__((visibility("default"))) HostSDK::HIObject
RegisterDeviceLayoutDEVICEINPUT__LAYOUT(HostSDK::HIObject owner, const char* name, void* data);

#endif  // KVRN_DEVICE_DEVICEKVRN_LAYOUT_H
