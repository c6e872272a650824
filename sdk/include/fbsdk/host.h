// The host's own side of the SDK layer (not used by plug-ins): loading a plug-in, its
// registrations, creating a device and its layout, the host's passes and threads, transport and
// recording, pressing layout controls, model transforms, scene dumps and BVH import and export.
#ifndef KVRN_SDK_INCLUDE_FBSDK_HOST_H
#define KVRN_SDK_INCLUDE_FBSDK_HOST_H

#include <fbsdk/fbsdk.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace HostSDK {

// ---------------------------------------------------------------------------------------------
// Registrations and plug-ins
// ---------------------------------------------------------------------------------------------

struct FBRegistration {
    std::string group;
    std::string entry;
    std::string description;
    std::string icon;
    bool flag = false;
    kFBObjectCreatorFnc creator = nullptr;
};

// Every registration, in registration order.
FBSDK_EXPORT std::vector<FBRegistration> FBHostRegistrations();
// The registration of group and entry (entry null: the group's first). False when none.
FBSDK_EXPORT bool FBHostFindRegistration(const char* group, const char* entry, FBRegistration* out);

// A plug-in loaded by path: dlopen, LIBRARY_INIT, KdsoInit<name> (the entry point with load),
// then LibOpen and LibReady of the library objects it constructed. <name> is found among the
// library's exported symbols (KdsoInit* or EntryPoint*). Unloading runs KdsoDone<name>,
// LibClose and LibRelease; the library itself stays mapped, since objects it created may
// outlive it.
class FBSDK_EXPORT FBHostPlugin {
  public:
    // Null and a message in error on failure (file missing, not a library, no entry point,
    // LIBRARY_INIT or a library step failed).
    static std::unique_ptr<FBHostPlugin> Load(const std::string& path, std::string* error);
    ~FBHostPlugin();
    FBHostPlugin(const FBHostPlugin&) = delete;
    FBHostPlugin& operator=(const FBHostPlugin&) = delete;

    const std::string& Path() const { return mPath; }
    // The declared library name, e.g. "deviceinput".
    const std::string& LibraryName() const { return mName; }

  private:
    FBHostPlugin() = default;
    std::string mPath, mName;
    void* mHandle = nullptr;
    void (*mDone)() = nullptr;
    std::vector<FBLibrary*> mLibraries;
};

// ---------------------------------------------------------------------------------------------
// Configuration folder
// ---------------------------------------------------------------------------------------------

// The folder of FBConfigFile: the one set here (kvrn-host --config-dir), else
// $XDG_CONFIG_HOME/kvrn-host, else $HOME/.config/kvrn-host. Created on first write.
FBSDK_EXPORT void FBHostSetConfigDirectory(const std::string& directory);
FBSDK_EXPORT std::string FBHostConfigDirectory();
// Called with a one-line reason when a configuration write fails (the folder cannot be created,
// is read-only or full); the file then keeps its previous values. Without a handler the line
// goes to standard error. The handler may run on any thread that changes a setting.
FBSDK_EXPORT void FBHostSetConfigErrorHandler(std::function<void(const std::string&)> handler);
// Test hook: while set, a configuration write calls fault() after writing `bytes` bytes of the
// temporary file (fault is expected to end the process, as a crash would). Null clears it.
FBSDK_EXPORT void FBHostSetConfigWriteFault(long bytes, void (*fault)());

// ---------------------------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------------------------

// Where FBTrace lines go besides standard error (not owned; null: nowhere else), with prefix
// before each. kvrn-host sets its console when the plug-ins' standard error goes to a log file.
FBSDK_EXPORT void FBHostSetConsole(FILE* console, const std::string& prefix);

// ---------------------------------------------------------------------------------------------
// The host
// ---------------------------------------------------------------------------------------------

// One host session. Threads (StartThreads): the input/output pass on its own thread at the
// shortest SamplingPeriod of the devices (1/60 s when none is set, read again before every
// pass), evaluation on another at the given rate, each evaluation preceded by an input/output
// pass of its own so that it shows the newest frame that had arrived when it began; UI idle and
// everything else on the caller's thread (RunUIIdle). Without threads, tests call the passes
// directly.
class FBSDK_EXPORT FBHost {
  public:
    FBHost();
    // Stops the threads and destroys the devices it created (layout first).
    ~FBHost();
    FBHost(const FBHost&) = delete;
    FBHost& operator=(const FBHost&) = delete;

    // Loads a plug-in and keeps it for the host's lifetime.
    bool LoadPlugin(const std::string& path, std::string* error);

    // Creates the object of a "Boxes/Devices" registration (entry null: the first) by calling
    // its creator with the name; fails when the creator returns null or not a device.
    FBDevice* CreateDevice(const char* entry, const char* name, std::string* error);
    // Creates the device's layout from the "UI_Associated_ClassName" registration whose entry
    // is the device's class name; the creator gets the device's HIObject as data.
    FBDeviceLayout* CreateLayout(FBDevice* device, std::string* error);
    FBDeviceLayout* GetLayout(FBDevice* device) const;
    // Layout: FBDestroy, FBDelete; device: FBDestroy, FBDelete. Stops the threads first.
    void DestroyDevice(FBDevice* device);
    std::vector<FBDevice*> Devices() const;

    // DeviceOperation on the caller's thread.
    bool DeviceOperation(FBDevice* device, kDeviceOperations operation);

    // One input/output pass: DeviceIONotify on every device with the read kind of the
    // transport (kIOPlayModeRead while playing, else kIOStopModeRead) and the local time.
    void RunIOPass();
    // One evaluation: AnimationNodeNotify on every device, then the scene's connected and
    // keyed properties at the local time.
    void RunEvaluation();
    // Fires the system's UI-idle event.
    void RunUIIdle();

    void StartThreads(double evaluationRateHz = 60.0);
    void StopThreads();
    bool ThreadsRunning() const;
    long long IOPassCount() const;
    long long EvaluationCount() const;
    // Called on the evaluation thread after each of its evaluations, with the time that
    // evaluation began, so that a caller can see what the scene shows and when. Set it before
    // StartThreads; null clears it.
    void SetEvaluationObserver(std::function<void(std::chrono::steady_clock::time_point)> observer);

    // Transport.
    void Play();
    void Stop();
    // RecordingInitAnimation for every output node of every device, then record and play.
    void RecordStart();
    // Stop, then RecordingDoneAnimation for every node that RecordStart announced.
    void RecordStop();
    bool IsRecording() const;

    // Layout controls, found by region name; each acts as a user's input would. False and a
    // message when the region or its control is missing or of another kind.
    FBVisualComponent* FindControl(FBLayout* layout, const char* region) const;
    // Sets an edit field's text, then fires its OnChange.
    bool EditSetText(FBLayout* layout, const char* region, const char* text, std::string* error);
    // Clicks a button: a check box toggles State first; then OnClick fires.
    bool ButtonClick(FBLayout* layout, const char* region, std::string* error);
    // Clicks a check box only when its state differs from on.
    bool ButtonSetState(FBLayout* layout, const char* region, bool on, std::string* error);
    // Presses the cell at row index (0-based, in row order) and column: fires OnCellChange
    // with the row's reference.
    bool SpreadPressCell(FBLayout* layout, const char* region, int rowIndex, int column,
                         std::string* error);
    // Regions with their rectangles and controls, and every spreadsheet, as text. rowNote, when
    // given, adds a text after each spreadsheet row's caption (row index, 0-based).
    std::string DescribeLayout(FBLayout* layout,
                               const std::function<std::string(int row)>& rowNote = {}) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// ---------------------------------------------------------------------------------------------
// Scene
// ---------------------------------------------------------------------------------------------

// The model with this full name, or null.
FBSDK_EXPORT FBModel* FBHostFindModel(const char* fullName);
// Deselects every model, then selects model (if not null).
FBSDK_EXPORT void FBHostSelectModel(FBModel* model);
// Deletes every scene model.
FBSDK_EXPORT void FBHostClearScene();
// Sets every animated property of the scene from its node at time: the connected source's
// last written data, else the node's keys.
FBSDK_EXPORT void FBHostEvaluateScene(const FBTime& localTime);
// Transforms from the models' current property values (see FBModel).
FBSDK_EXPORT FBMatrix FBHostLocalTransform(FBModel* model);
FBSDK_EXPORT FBMatrix FBHostWorldTransform(FBModel* model);
FBSDK_EXPORT FBVector3d FBHostWorldPosition(FBModel* model);
// The Euler rotation matrix of angles (degrees) in a rotation order (XYZ: X applied first).
FBSDK_EXPORT FBMatrix FBHostEulerMatrix(const FBVector3d& degrees, FBModelRotationOrder order);
// The Euler angles (degrees) of the rotation part of m in the order.
FBSDK_EXPORT FBVector3d FBHostEulerAngles(const FBMatrix& m, FBModelRotationOrder order);

// JSON of the scene: every model with its class, full name, parent, properties and values,
// connections of its properties' nodes, and every curve's keys; the devices with their output
// nodes; the reference times.
FBSDK_EXPORT std::string FBHostSceneJson();
FBSDK_EXPORT bool FBHostDumpScene(const std::string& path, std::string* error);

// ---------------------------------------------------------------------------------------------
// BVH
// ---------------------------------------------------------------------------------------------

struct FBBvhImport {
    FBModel* root = nullptr;
    std::vector<FBModel*> models;  // in file order, End Sites included
    int frames = 0;
    double frameTime = 0;
};

// Builds scene models from a BVH hierarchy: the root an FBModelRoot, the other joints
// FBModelSkeleton, named namespace + joint name (a namespace without a trailing ':' gets one;
// empty: no namespace), offsets as local translations, "RotationOrder" from the order of the
// rotation channels, and an End Site as a model named after its parent with the suffix "_End".
// With motion, keys every frame onto the models' "Lcl Translation" and "Lcl Rotation" in the
// current take, one key per frame at frame index * frame time.
FBSDK_EXPORT bool FBHostImportBvh(const std::string& path, const std::string& nameSpace,
                                  bool motion, FBBvhImport* result, std::string* error);
// Writes the current take of the hierarchy below root as BVH: one frame per key time (the union
// of the key times of the hierarchy; one frame of the current pose when there are none), the
// frame time from the key spacing, every joint's full rotation (pre-rotation, rotation in its
// order, post-rotation) baked into rotation channels in the joint's own rotation order. A model
// without children whose local transform is constant over the take is an End Site. A joint
// whose local translation is constant has it as OFFSET and rotation channels only; the root and
// joints whose translation varies get position channels and an OFFSET of zero. Joint names are
// the models' names without namespace.
FBSDK_EXPORT bool FBHostExportBvh(const std::string& path, FBModel* root, std::string* error);

}  // namespace HostSDK

#endif  // KVRN_SDK_INCLUDE_FBSDK_HOST_H
