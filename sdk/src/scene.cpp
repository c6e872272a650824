// The scene, its models and takes, the system, the transport and reference times.
#include <algorithm>
#include <cmath>

#include "internal.h"

namespace HostSDK {

// Holds the scene graph, takes, transport clock and reference times, and computes model
// transforms. The state lives in S() under SdkLock(), which functions here take again while
// already holding it, so the lock must be recursive. TheScene() builds the scene on first use;
// each later model starts under its root, and reparenting goes through FBModelList::Add, which
// fires its change events after leaving its locked block. World transforms multiply local ones
// down the parent chain, and SetVector inverts that product to get back to property values.
struct FBSceneAccess {
    static std::vector<FBModel*>& Children(FBModel* m) { return m->mChildren; }
    static FBModel*& Parent(FBModel* m) { return m->mParent; }
};

namespace {

void FireScene(FBSceneChangeType type, FBComponent* component, FBComponent* child) {
    FBScene* scene = TheScene();
    // The event lives in this stack frame, so a handler must not keep its address after Fire
    // returns.
    KEventBase e;
    e.mType = type;
    e.mComponent = component;
    e.mChildComponent = child;
    scene->OnChange.Fire(scene, &e);
}

}  // namespace

FBScene* TheScene() {
    SdkGuard g(SdkLock());
    SdkState& s = S();
    // FBScene's constructor creates a model while s.scene is still null. The flag makes a nested
    // call return null instead of building a second scene, and tells FBModel's constructor to skip
    // linking itself.
    if (s.scene == nullptr && !s.buildingScene) {
        s.buildingScene = true;
        s.scene = new FBScene;
        s.buildingScene = false;
    }
    return s.scene;
}

FBTake* CurrentTake() {
    // Building the scene is what creates the first take, so this must come before currentTake is
    // read.
    TheScene();
    SdkGuard g(SdkLock());
    return S().currentTake;
}

FBTime CurrentSystemTime() {
    auto d = std::chrono::steady_clock::now() - S().start;
    // Seconds since the start point become ticks; the cast drops any fraction of a tick.
    return FBTime(static_cast<kLongLong>(std::chrono::duration<double>(d).count() *
                                         static_cast<double>(FBTime::kTicksPerSecond)));
}

FBTime CurrentLocalTime() {
    SdkGuard g(SdkLock());
    SdkState& s = S();
    // While stopped, localBase is the position itself. While playing, it is the position at
    // playStart: a base of 2 s and 1.5 s of play give 3.5 s.
    if (!s.playing) {
        return s.localBase;
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s.playStart).count();
    FBTime d;
    d.SetSecondDouble(elapsed);
    return s.localBase + d;
}

// ---------------------------------------------------------------------------------------------
// Scene and takes

FBTake::FBTake(const char* name) {
    // The body sets the name and does not add the take to S().takes, the list SetCurrentTake
    // checks.
    SetName(name);
}

int FBTakeList::GetCount() const {
    SdkGuard g(SdkLock());
    return static_cast<int>(S().takes.size());
}

FBTake* FBTakeList::operator[](int index) const {
    SdkGuard g(SdkLock());
    auto& t = S().takes;
    return index >= 0 && index < static_cast<int>(t.size()) ? t[index] : nullptr;
}

FBScene::FBScene() : RootModel(nullptr) {
    SetName("Scene");
    // Must run while buildingScene is set, so that the root gets no parent and stays out of
    // S().models.
    RootModel = new FBModel("Scene");
    FBTake* take = new FBTake("Take 001");
    S().takes.push_back(take);
    S().currentTake = take;
}

FBScene::~FBScene() = default;

std::vector<FBModel*> FBScene::GetModels() const {
    // The vector is copied under the lock; the models it points to are not kept alive by it.
    SdkGuard g(SdkLock());
    return S().models;
}

// ---------------------------------------------------------------------------------------------
// FBSystem, transport, reference time

FBSystem::FBSystem()
    : Scene(TheScene()),
      SceneRootModel(Scene->RootModel),
      OnUIIdle(S().uiIdle),
      SystemTime([] { return CurrentSystemTime(); }),
      LocalTime([] { return CurrentLocalTime(); }),
      CurrentTake([] { return HostSDK::CurrentTake(); }) {}

FBSystem& FBSystem::TheOne() {
    // Allocated once and not deleted, so the object still exists while static objects are
    // destroyed at exit.
    static FBSystem* system = new FBSystem;
    return *system;
}

FBTake* FBSystem::GetCurrentTake() const {
    return HostSDK::CurrentTake();
}

void FBSystem::SetCurrentTake(FBTake* take) {
    SdkGuard g(SdkLock());
    auto& t = S().takes;
    // A null take, or one that is not in the list, leaves the current take as it was.
    if (take != nullptr && std::find(t.begin(), t.end(), take) != t.end()) {
        S().currentTake = take;
    }
}

FBPlayerControl& FBPlayerControl::TheOne() {
    static FBPlayerControl* control = new FBPlayerControl;
    return *control;
}

FBTransportMode FBPlayerControl::GetTransportMode() const {
    SdkGuard g(SdkLock());
    return S().playing ? kFBTransportPlay : kFBTransportStop;
}

bool FBPlayerControl::Play(bool) {
    SdkGuard g(SdkLock());
    // A second Play while playing must not restart playStart, or the position would jump back to
    // localBase.
    if (!S().playing) {
        S().playStart = std::chrono::steady_clock::now();
        S().playing = true;
    }
    return true;
}

bool FBPlayerControl::Stop() {
    SdkGuard g(SdkLock());
    if (S().playing) {
        // The position has to be stored before playing is cleared, since CurrentLocalTime returns
        // the old base once stopped. With a base of 2 s and 3 s played this stores 5 s; in the
        // other order it would stay at 2 s.
        S().localBase = CurrentLocalTime();
        S().playing = false;
    }
    // Recording ends even if the transport was not playing.
    S().recording = false;
    return true;
}

bool FBPlayerControl::Record(bool, bool) {
    SdkGuard g(SdkLock());
    // Sets the flag alone; playback is started separately through Play.
    S().recording = true;
    return true;
}

bool FBPlayerControl::IsRecording() const {
    SdkGuard g(SdkLock());
    return S().recording;
}

bool FBPlayerControl::IsPlaying() const {
    SdkGuard g(SdkLock());
    return S().playing;
}

bool FBPlayerControl::Goto(const FBTime& time) {
    SdkGuard g(SdkLock());
    S().localBase = time;
    // Elapsed time restarts from here, so a running transport continues from the new position.
    // When stopped this has no effect, because Play sets playStart again.
    S().playStart = std::chrono::steady_clock::now();
    return true;
}

int FBReferenceTime::Add(const char* name) {
    SdkGuard g(SdkLock());
    // The counter is not lowered by Remove, so a removed index is not handed out again.
    int i = S().nextRef++;
    S().refs[i].name = name ? name : "";
    return i;
}

void FBReferenceTime::Remove(int index) {
    SdkGuard g(SdkLock());
    S().refs.erase(index);
}

void FBReferenceTime::SetTime(int index, const FBTime& referenceTime, const FBTime& systemTime) {
    SdkGuard g(SdkLock());
    // Uses find rather than refs[index], which would create an entry for an unknown index.
    auto it = S().refs.find(index);
    if (it != S().refs.end()) {
        it->second.reference = referenceTime;
        it->second.system = systemTime;
    }
}

bool FBReferenceTime::GetTime(int index, FBTime* referenceTime, FBTime* systemTime) const {
    SdkGuard g(SdkLock());
    // Index 0 is the built-in local clock, computed on demand and not stored in refs.
    if (index == 0) {
        if (referenceTime)
            *referenceTime = CurrentLocalTime();
        if (systemTime)
            *systemTime = CurrentSystemTime();
        return true;
    }
    auto it = S().refs.find(index);
    if (it == S().refs.end()) {
        return false;
    }
    if (referenceTime)
        *referenceTime = it->second.reference;
    if (systemTime)
        *systemTime = it->second.system;
    return true;
}

int FBReferenceTime::GetCount() const {
    SdkGuard g(SdkLock());
    // The extra one is the built-in clock at index 0. Indices can have gaps: with 1 and 3 in refs
    // the count is 3, so it is not an upper bound for indices.
    return static_cast<int>(S().refs.size()) + 1;
}

FBString FBReferenceTime::GetName(int index) const {
    SdkGuard g(SdkLock());
    if (index == 0) {
        return FBString("Local");
    }
    auto it = S().refs.find(index);
    return it == S().refs.end() ? FBString("") : FBString(it->second.name);
}

// ---------------------------------------------------------------------------------------------
// Models

FBModel::FBModel(const char* name, HIObject object)
    : FBBox(name, object),
      Children(this),
      Parent(this),
      Translation(this, "Lcl Translation", "Lcl Translation"),
      Rotation(this, "Lcl Rotation", "Lcl Rotation"),
      RotationActive(this, "RotationActive"),
      PreRotation(this, "PreRotation"),
      PostRotation(this, "PostRotation"),
      RotationOrder(this, "RotationOrder"),
      Selected(this, "Selected"),
      Show(this, "Show"),
      AnimationNode([this] { return GetAnimationNode(nullptr); }) {
    SdkGuard g(SdkLock());
    if (S().buildingScene) {
        return;  // the scene's own root model
    }
    // Every model's node has its "Lcl Translation" and "Lcl Rotation" children; they drive
    // nothing until they are keyed or connected.
    Translation.SetAnimated(true);
    Rotation.SetAnimated(true);
    FBScene* scene = TheScene();
    // The model goes into the flat list behind GetModels and also becomes a child of the root. No
    // AddChild event is fired for this first link, unlike a later move through FBModelList::Add.
    S().models.push_back(this);
    mParent = scene->RootModel;
    scene->RootModel->mChildren.push_back(this);
}

void FBModel::FBDelete() {
    // Fired before delete, while an object of a derived class is still whole. The flag stops the
    // destructor from announcing the same model twice.
    if (!mDestroyFired) {
        mDestroyFired = true;
        FireScene(kFBSceneChangeDestroy, TheScene(), this);
    }
    delete this;
}

FBModel::~FBModel() {
    bool sceneRoot = false;
    {
        SdkGuard g(SdkLock());
        // True for the root model and also when there is no scene; in both cases no event is fired
        // and the children have no root to move to.
        sceneRoot = S().scene == nullptr || S().scene->RootModel == this;
    }
    if (!sceneRoot && !mDestroyFired) {
        mDestroyFired = true;
        FireScene(kFBSceneChangeDestroy, TheScene(), this);
    }
    std::map<FBTake*, FBAnimationNode*> nodes;
    {
        SdkGuard g(SdkLock());
        if (mParent != nullptr) {
            auto& c = mParent->mChildren;
            c.erase(std::remove(c.begin(), c.end(), this), c.end());
            mParent = nullptr;
        }
        // Children survive their parent: they move to the scene root, or are left without a parent
        // when sceneRoot is true.
        FBModel* root = sceneRoot ? nullptr : S().scene->RootModel;
        for (FBModel* c : mChildren) {
            c->mParent = root;
            if (root) {
                root->mChildren.push_back(c);
            }
        }
        mChildren.clear();
        // Models are deleted newest first more often than not (clearing a scene, undoing an
        // import): searching from the back keeps that constant per model.
        auto& m = S().models;
        auto it = std::find(m.rbegin(), m.rend(), this);
        if (it != m.rend()) {
            // A reverse iterator's base() is one past its element. For a model at index 4,
            // it.base() is index 5 and std::next(it).base() is index 4, the one to erase.
            m.erase(std::next(it).base());
        }
        // The nodes are taken out under the lock and deleted after this block has released it.
        nodes.swap(mTakeNodes);
    }
    for (auto& n : nodes) {
        delete n.second;
    }
}

FBModel* FBModel::GetParent() const {
    SdkGuard g(SdkLock());
    if (mParent != nullptr && S().scene != nullptr && mParent == S().scene->RootModel) {
        return mParent;
    }
    return mParent;
}

// Returns the model's node for a take, building it on first request together with the nodes of the
// properties animated at that moment. A null take means the current one.
FBAnimationNode* FBModel::GetAnimationNode(FBTake* take) {
    std::vector<FBPropertyAnimatable*> animated;
    FBAnimationNode* node = nullptr;
    {
        SdkGuard g(SdkLock());
        if (take == nullptr) {
            take = HostSDK::CurrentTake();
        }
        auto it = mTakeNodes.find(take);
        if (it != mTakeNodes.end()) {
            return it->second;
        }
        node = new FBAnimationNode(LongName.AsString(), "", 0, this, nullptr);
        // Stored before the properties are asked for their nodes, so a call back into this
        // function for the same take finds this node instead of building another.
        mTakeNodes[take] = node;
        int n = PropertyList.GetCount();
        for (int i = 0; i < n; ++i) {
            FBProperty* p = PropertyList[i];
            if (p->IsAnimatable() && p->IsAnimated()) {
                // Collected first and asked afterwards, so PropertyList is not being walked while
                // nodes are created.
                animated.push_back(static_cast<FBPropertyAnimatable*>(p));
            }
        }
        for (FBPropertyAnimatable* p : animated) {
            p->GetAnimationNode(take);
        }
    }
    return node;
}

int FBModelList::GetCount() const {
    SdkGuard g(SdkLock());
    return static_cast<int>(FBSceneAccess::Children(mModel).size());
}

FBModel* FBModelList::operator[](int index) const {
    SdkGuard g(SdkLock());
    auto& c = FBSceneAccess::Children(mModel);
    return index >= 0 && index < static_cast<int>(c.size()) ? c[index] : nullptr;
}

int FBModelList::Find(FBModel* model) const {
    SdkGuard g(SdkLock());
    auto& c = FBSceneAccess::Children(mModel);
    auto it = std::find(c.begin(), c.end(), model);
    return it == c.end() ? -1 : static_cast<int>(it - c.begin());
}

// Moves a model under mModel and returns its index there. Null, mModel itself or one of its
// ancestors gives -1; a model that is already a child keeps its place, and its index is returned
// without events.
int FBModelList::Add(FBModel* model) {
    if (model == nullptr || model == mModel) {
        return -1;
    }
    FBModel* old = nullptr;
    int index = -1;
    {
        SdkGuard g(SdkLock());
        // A model cannot become a child of its own descendant. A model without children
        // has none, which spares the walk up a deep hierarchy for every joint it gains.
        if (!FBSceneAccess::Children(model).empty()) {
            // Climbs from the new parent towards the root. With A over B over C, adding A to C's
            // children visits C, B and then A, and is refused.
            for (FBModel* p = mModel; p != nullptr; p = FBSceneAccess::Parent(p)) {
                if (p == model) {
                    return -1;
                }
            }
        }
        old = FBSceneAccess::Parent(model);
        if (old == mModel) {
            return Find(model);
        }
        if (old != nullptr) {
            auto& c = FBSceneAccess::Children(old);
            c.erase(std::remove(c.begin(), c.end(), model), c.end());
        }
        FBSceneAccess::Parent(model) = mModel;
        FBSceneAccess::Children(mModel).push_back(model);
        index = static_cast<int>(FBSceneAccess::Children(mModel).size()) - 1;
    }
    // Both events follow the finished move, so a handler for RemoveChild already sees the model
    // under its new parent.
    if (old != nullptr) {
        FireScene(kFBSceneChangeRemoveChild, old, model);
    }
    FireScene(kFBSceneChangeAddChild, mModel, model);
    return index;
}

int FBModelList::Remove(FBModel* model) {
    int i = Find(model);
    if (i < 0) {
        return -1;
    }
    FBModel* root = TheScene()->RootModel;
    if (mModel == root) {
        // Returns the index although nothing was removed, since the root is where removed models
        // go.
        return i;  // top-level models stay in the scene
    }
    // Add does the unlinking and fires the events; the value returned is the index the model had
    // before.
    root->Children.Add(model);
    return i;
}

FBModelParent::operator FBModel*() const {
    return mModel->GetParent();
}

FBModelParent& FBModelParent::operator=(FBModel* parent) {
    if (parent == nullptr) {
        // Assigning null therefore makes the model top-level instead of leaving it without a
        // parent.
        parent = TheScene()->RootModel;
    }
    parent->Children.Add(mModel);
    return *this;
}

FBModel* FBFindModelByLabelName(const char* fullName) {
    if (fullName == nullptr) {
        return nullptr;
    }
    SdkGuard g(SdkLock());
    std::vector<FBModel*> stack;
    FBModel* root = TheScene()->RootModel;
    auto& top = FBSceneAccess::Children(root);
    // Children are pushed in reverse so that the first is popped first. If the root has a and b,
    // and a has c, the order is a, c, b, and the first match wins among equal names. The root
    // itself is not compared.
    stack.assign(top.rbegin(), top.rend());
    while (!stack.empty()) {
        FBModel* m = stack.back();
        stack.pop_back();
        if (m->LongName.AsString() == fullName) {
            return m;
        }
        auto& c = FBSceneAccess::Children(m);
        stack.insert(stack.end(), c.rbegin(), c.rend());
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Transforms

FBMatrix FBHostEulerMatrix(const FBVector3d& degrees, FBModelRotationOrder order) {
    return EulerMatrix(degrees.mValue, order);
}

FBVector3d FBHostEulerAngles(const FBMatrix& m, FBModelRotationOrder order) {
    FBVector3d r;
    EulerAngles(m, order, r.mValue);
    return r;
}

namespace {

// The factors of a local transform, kept apart so that SetVector can solve for the rotation
// between pre and postInverse.
struct LocalParts {
    FBMatrix pre, rot, postInverse;
    double t[3];
};

LocalParts Parts(const FBModel* cm) {
    FBModel* m = const_cast<FBModel*>(cm);
    LocalParts p;
    FBVector3d t = m->Translation, r = m->Rotation, pre = m->PreRotation, post = m->PostRotation;
    int order = static_cast<int>(static_cast<FBModelRotationOrder>(m->RotationOrder));
    p.t[0] = t[0];
    p.t[1] = t[1];
    p.t[2] = t[2];
    // Pre- and post-rotation use order 0; the model's RotationOrder applies to Rotation alone.
    p.pre = EulerMatrix(pre.mValue, 0);
    p.rot = EulerMatrix(r.mValue, order);
    // The inverse of a rotation is its transpose.
    FBMatrix q = EulerMatrix(post.mValue, 0);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            p.postInverse(i, j) = q(j, i);
        }
    }
    return p;
}

}  // namespace

FBMatrix FBHostLocalTransform(FBModel* model) {
    if (model == nullptr) {
        return FBMatrix();
    }
    LocalParts p = Parts(model);
    // Points are column vectors, so the rightmost factor acts first: inverse post-rotation,
    // rotation, pre-rotation, then translation.
    return TranslationMatrix(p.t) * p.pre * p.rot * p.postInverse;
}

FBMatrix FBHostWorldTransform(FBModel* model) {
    std::vector<FBModel*> chain;
    {
        SdkGuard g(SdkLock());
        FBModel* root = TheScene()->RootModel;
        // Stops below the scene root, so the root's own transform does not count. A null model or
        // the root leaves the chain empty, and the initial matrix is returned.
        for (FBModel* m = model; m != nullptr && m != root; m = m->GetParent()) {
            chain.push_back(m);
        }
    }
    FBMatrix w;
    // The chain runs from the model upwards; walking it backwards puts the topmost ancestor
    // leftmost in the product.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        w = w * FBHostLocalTransform(*it);
    }
    return w;
}

FBVector3d FBHostWorldPosition(FBModel* model) {
    return FBHostWorldTransform(model).Translation();
}

void FBModel::GetMatrix(FBMatrix& matrix, FBModelTransformationType what, bool global) const {
    FBModel* self = const_cast<FBModel*>(this);
    FBMatrix m = global ? FBHostWorldTransform(self) : FBHostLocalTransform(self);
    if (what == kModelRotation) {
        // Elements 12 to 14 hold the translation; clearing them leaves the rotation part.
        m[12] = m[13] = m[14] = 0;
    } else if (what == kModelTranslation) {
        FBVector3d t = m.Translation();
        m = TranslationMatrix(t.mValue);
    }
    matrix = m;
}

void FBModel::GetVector(FBVector3d& vector, FBModelTransformationType what, bool global) const {
    FBModel* self = const_cast<FBModel*>(this);
    if (what == kModelRotation) {
        if (!global) {
            vector = self->Rotation;
            return;
        }
        FBMatrix w = FBHostWorldTransform(self);
        // The world rotation is expressed as angles in the model's own RotationOrder, not the
        // parent's.
        EulerAngles(w, static_cast<int>(static_cast<FBModelRotationOrder>(self->RotationOrder)),
                    vector.mValue);
        return;
    }
    // Any kind other than kModelRotation is answered with the translation.
    if (!global) {
        vector = self->Translation;
        return;
    }
    vector = FBHostWorldTransform(self).Translation();
}

void FBModel::SetVector(const FBVector3d& vector, FBModelTransformationType what, bool global,
                        bool) {
    FBModel* parent = GetParent();
    FBMatrix parentWorld = FBHostWorldTransform(parent);
    if (what == kModelRotation) {
        if (!global) {
            Rotation = vector;
            return;
        }
        int order = static_cast<int>(static_cast<FBModelRotationOrder>(RotationOrder));
        LocalParts p = Parts(this);
        FBMatrix parentRot = parentWorld;
        // The parent's position must not enter the rotation equation below.
        parentRot[12] = parentRot[13] = parentRot[14] = 0;
        FBMatrix desired = EulerMatrix(vector.mValue, order);
        // pre * R * post^-1 = parent^-1 * desired.
        FBMatrix preInv = p.pre.Inverse(), post = p.postInverse.Inverse();
        // With pre- and post-rotation zero, a parent turned 30 degrees about Z and a wanted world
        // angle of 90 about Z, this leaves 60 for the local rotation.
        FBMatrix r = preInv * parentRot.Inverse() * desired * post;
        FBVector3d angles;
        EulerAngles(r, order, angles.mValue);
        Rotation = angles;
        return;
    }
    // Other kinds are ignored and change no property.
    if (what != kModelTranslation) {
        return;
    }
    if (!global) {
        Translation = vector;
        return;
    }
    FBMatrix inv = parentWorld.Inverse();
    FBVector3d local;
    for (int i = 0; i < 3; ++i) {
        // Applies the inverse parent matrix to a point; column 3 adds its translation. For an
        // unrotated parent at (10, 0, 0), the world point (12, 0, 0) becomes (2, 0, 0).
        local[i] =
            inv(i, 0) * vector[0] + inv(i, 1) * vector[1] + inv(i, 2) * vector[2] + inv(i, 3);
    }
    Translation = local;
}

}  // namespace HostSDK
