// The few host calls the device makes on scene models and properties, in one
// place so that the device logic reads in its own terms.
#ifndef KVRN_DEVICE_DEVICEKVRN_HOST_H
#define KVRN_DEVICE_DEVICEKVRN_HOST_H

#include <fbsdk/fbsdk.h>

#include "base/btstr.h"

using namespace HostSDK;

inline BtStr HostFullName(FBComponent* c) {
    return c != nullptr ? BtStr(c->GetFullName().Buffer()) : BtStr("");
}

inline FBModel* HostSceneRoot() {
    return FBSystem::TheOne().SceneRootModel;
}

inline int HostChildCount(FBModel* m) {
    return m != nullptr ? m->Children.GetCount() : 0;
}

inline FBModel* HostChild(FBModel* m, int i) {
    return m->Children[i];
}

inline bool HostSelected(FBModel* m) {
    return m->Selected.Get();
}

inline void HostSetShow(FBModel* m, bool on) {
    m->Show = on;
}

inline void HostAddChild(FBModel* parent, FBModel* child) {
    parent->Children.Add(child);
}

inline FBModel* HostCreateModel(const BtStr& name, bool root) {
    if (root) {
        return new FBModelRoot(name);
    }
    return new FBModelSkeleton(name);
}

inline void HostSetLocalTranslation(FBModel* m, const double (&v)[3]) {
    m->SetVector(FBVector3d(v[0], v[1], v[2]), kModelTranslation, false);
}

inline FBProperty* HostFindProperty(FBComponent* c, const char* name) {
    return c->PropertyList.Find(name);
}

inline void HostGetVectorProperty(FBComponent* c, const char* name, double (&out)[3]) {
    FBProperty* p = HostFindProperty(c, name);
    if (p != nullptr && p->GetDataDimension() == 3) {
        p->GetDoubles(out);
    }
}

inline void HostSetVectorProperty(FBComponent* c, const char* name, const double (&v)[3]) {
    FBProperty* p = HostFindProperty(c, name);
    if (p != nullptr && p->GetDataDimension() == 3) {
        p->SetDoubles(v);
    }
}

inline int HostGetIntProperty(FBComponent* c, const char* name) {
    FBProperty* p = HostFindProperty(c, name);
    if (p == nullptr || p->GetDataDimension() != 1) {
        return 0;
    }
    double v = 0;
    p->GetDoubles(&v);
    return static_cast<int>(v);
}

inline void HostSetIntProperty(FBComponent* c, const char* name, int value) {
    FBProperty* p = HostFindProperty(c, name);
    if (p != nullptr && p->GetDataDimension() == 1) {
        double v = value;
        p->SetDoubles(&v);
    }
}

inline void HostSetBoolProperty(FBComponent* c, const char* name, bool value) {
    HostSetIntProperty(c, name, value ? 1 : 0);
}

// The child node of a model's animation node for one of its animatable
// properties ("Lcl Translation", "Lcl Rotation"), made animated first.
inline FBAnimationNode* HostModelNode(FBModel* m, const char* property, bool animate) {
    // The property's node is looked up under the model's own node, so that what
    // the device connects to is the node the model evaluates.
    FBAnimationNode* node = m->GetAnimationNode();
    FBProperty* p = HostFindProperty(m, property);
    FBPropertyAnimatable* a = dynamic_cast<FBPropertyAnimatable*>(p);
    if (a != nullptr && animate) {
        a->SetAnimated(true, false);
    }
    return node != nullptr ? node->Nodes.Find(property) : nullptr;
}

inline bool HostIsUserProperty(FBProperty* p) {
    return p->IsUserProperty();
}

inline bool HostIsTextProperty(FBProperty* p) {
    return p->GetPropertyType() == kFBPT_charptr;
}

inline void HostRemoveProperty(FBComponent* c, FBProperty* p) {
    c->PropertyRemove(p);
}

inline FBProperty* HostCreateTextProperty(FBComponent* c, const char* name, bool animatable,
                                          bool user) {
    return c->PropertyCreate(name, kFBPT_charptr, "String", animatable, user, nullptr);
}

inline void HostSetText(FBProperty* p, const char* text) {
    p->SetString(text);
}

inline FBProperty* HostCreateObjectListProperty(FBComponent* c, const char* name, bool single) {
    FBProperty* p = c->PropertyCreate(name, kFBPT_object, "Object", false, false, nullptr);
    if (FBPropertyListObject* list = dynamic_cast<FBPropertyListObject*>(p)) {
        list->SetSingleConnect(single);
    }
    return p;
}

inline int HostPropertyCount(FBComponent* c) {
    return c->PropertyList.GetCount();
}

inline FBProperty* HostPropertyAt(FBComponent* c, int i) {
    return c->PropertyList[i];
}

inline BtStr HostPropertyName(FBProperty* p) {
    return BtStr(p->GetName());
}

inline FBPropertyListObject* HostList(FBProperty* p) {
    return dynamic_cast<FBPropertyListObject*>(p);
}

inline void HostObjectListClear(FBProperty* p) {
    if (FBPropertyListObject* l = HostList(p)) {
        l->Clear();
    }
}

inline void HostObjectListAdd(FBProperty* p, FBComponent* c) {
    if (FBPropertyListObject* l = HostList(p)) {
        l->Add(c);
    }
}

inline void HostObjectListRemove(FBProperty* p, FBComponent* c) {
    if (FBPropertyListObject* l = HostList(p)) {
        l->Remove(c);
    }
}

inline int HostObjectListCount(FBProperty* p) {
    FBPropertyListObject* l = HostList(p);
    return l != nullptr ? l->GetCount() : 0;
}

inline FBComponent* HostObjectListAt(FBProperty* p, int i) {
    FBPropertyListObject* l = HostList(p);
    return l != nullptr ? l->GetAt(i) : nullptr;
}

inline FBModel* HostAsModel(FBComponent* c) {
    return dynamic_cast<FBModel*>(c);
}

inline bool HostSamePlug(FBPlug* a, FBPlug* b) {
    return a == b || (a != nullptr && b != nullptr && a->GetHIObject() == b->GetHIObject());
}

inline void HostSetBool(FBProperty* p, bool value) {
    p->SetData(&value);
}

// The value of a boolean property as the data-change notification sees it: the
// byte of its internal value when it exposes one, else false.
inline bool HostGetBool(FBProperty* p) {
    if (p->IsInternal() && p->GetInternalValue() != nullptr) {
        bool v = false;
        p->GetData(&v, sizeof v);
        return v;
    }
    return false;
}

// The model of a scene-change event and its change type.
inline FBModel* HostSceneChangeModel(HKEvent event, int* type) {
    FBEventSceneChange change(event);
    *type = static_cast<int>(change.Type);
    return dynamic_cast<FBModel*>(change.ChildComponent);
}

#endif
