// The few host calls the device makes on scene models and properties, in one
// place so that the device logic reads in its own terms.
#ifndef KVRN_DEVICE_DEVICEKVRN_HOST_H
#define KVRN_DEVICE_DEVICEKVRN_HOST_H

#include <fbsdk/fbsdk.h>

#include "base/btstr.h"

// Thin inline wrappers around the host SDK for walking and building the model tree, reading and
// writing properties by name, and keeping object lists. The property helpers look the name up and
// check the dimension before touching data, so a missing or differently shaped property is passed
// over without an error. The list helpers share one cast in the same way and treat another kind of
// property as an empty list. Several of the plain wrappers use their pointer unchecked, so callers
// must pass a valid one there.
inline BtStr HostFullName(HostSDK::FBComponent* c) {
    return c != nullptr ? BtStr(c->GetFullName().Buffer()) : BtStr("");
}

inline HostSDK::FBModel* HostSceneRoot() {
    return HostSDK::FBSystem::TheOne().SceneRootModel;
}

// A null model has no children, so a loop bounded by this count never reaches HostChild() with
// null.
inline int HostChildCount(HostSDK::FBModel* m) {
    return m != nullptr ? m->Children.GetCount() : 0;
}

// Needs a valid model and an index from 0 to HostChildCount() - 1.
inline HostSDK::FBModel* HostChild(HostSDK::FBModel* m, int i) {
    return m->Children[i];
}

inline bool HostSelected(HostSDK::FBModel* m) {
    return m->Selected.Get();
}

inline void HostSetShow(HostSDK::FBModel* m, bool on) {
    m->Show = on;
}

inline void HostAddChild(HostSDK::FBModel* parent, HostSDK::FBModel* child) {
    parent->Children.Add(child);
}

// The new model has no parent yet; HostAddChild() puts it under one.
inline HostSDK::FBModel* HostCreateModel(const BtStr& name, bool root) {
    if (root) {
        return new HostSDK::FBModelRoot(name);
    }
    return new HostSDK::FBModelSkeleton(name);
}

inline void HostSetLocalTranslation(HostSDK::FBModel* m, const double (&v)[3]) {
    // The last argument selects the local transform; with true the vector would be taken as a
    // global position.
    m->SetVector(HostSDK::FBVector3d(v[0], v[1], v[2]), HostSDK::kModelTranslation, false);
}

inline HostSDK::FBProperty* HostFindProperty(HostSDK::FBComponent* c, const char* name) {
    return c->PropertyList.Find(name);
}

// out is left as it was when the property is missing or has another dimension, so the caller
// should fill it with a default first.
inline void HostGetVectorProperty(HostSDK::FBComponent* c, const char* name, double (&out)[3]) {
    HostSDK::FBProperty* p = HostFindProperty(c, name);
    // GetDoubles() writes as many values as the property has dimensions, so this test also keeps
    // it within the three elements of out.
    if (p != nullptr && p->GetDataDimension() == 3) {
        p->GetDoubles(out);
    }
}

inline void HostSetVectorProperty(HostSDK::FBComponent* c, const char* name, const double (&v)[3]) {
    HostSDK::FBProperty* p = HostFindProperty(c, name);
    if (p != nullptr && p->GetDataDimension() == 3) {
        p->SetDoubles(v);
    }
}

// A result of 0 can mean a stored zero, a missing property or one of another dimension.
inline int HostGetIntProperty(HostSDK::FBComponent* c, const char* name) {
    HostSDK::FBProperty* p = HostFindProperty(c, name);
    if (p == nullptr || p->GetDataDimension() != 1) {
        return 0;
    }
    double v = 0;
    p->GetDoubles(&v);
    // The fraction is dropped towards zero: 2.9 reads as 2 and -2.9 as -2.
    return static_cast<int>(v);
}

inline void HostSetIntProperty(HostSDK::FBComponent* c, const char* name, int value) {
    HostSDK::FBProperty* p = HostFindProperty(c, name);
    if (p != nullptr && p->GetDataDimension() == 1) {
        // The host takes numbers as doubles, and a 32-bit int converts to one exactly.
        double v = value;
        p->SetDoubles(&v);
    }
}

// Stores true as 1 and false as 0 through the integer path, so it too needs a property of one
// dimension.
inline void HostSetBoolProperty(HostSDK::FBComponent* c, const char* name, bool value) {
    HostSetIntProperty(c, name, value ? 1 : 0);
}

// The child node of a model's animation node for one of its animatable
// properties ("Lcl Translation", "Lcl Rotation"), made animated first.
inline HostSDK::FBAnimationNode* HostModelNode(HostSDK::FBModel* m, const char* property,
                                               bool animate) {
    // The property's node is looked up under the model's own node, so that what
    // the device connects to is the node the model evaluates.
    HostSDK::FBAnimationNode* node = m->GetAnimationNode();
    HostSDK::FBProperty* p = HostFindProperty(m, property);
    // Gives null both for a missing property and for one that cannot be animated, so the test
    // below covers both.
    HostSDK::FBPropertyAnimatable* a = dynamic_cast<HostSDK::FBPropertyAnimatable*>(p);
    if (a != nullptr && animate) {
        a->SetAnimated(true, false);
    }
    // The caller must expect null: the model may have no node, or no child node of this name.
    return node != nullptr ? node->Nodes.Find(property) : nullptr;
}

inline bool HostIsUserProperty(HostSDK::FBProperty* p) {
    return p->IsUserProperty();
}

inline bool HostIsTextProperty(HostSDK::FBProperty* p) {
    return p->GetPropertyType() == HostSDK::kFBPT_charptr;
}

// The list gets shorter, so a loop using HostPropertyAt() should run from the last index down, or
// it skips the property after the removed one. Don't use p afterwards.
inline void HostRemoveProperty(HostSDK::FBComponent* c, HostSDK::FBProperty* p) {
    c->PropertyRemove(p);
}

// Uses the same type that HostIsTextProperty() tests for, so a property made here is recognised
// there.
inline HostSDK::FBProperty* HostCreateTextProperty(HostSDK::FBComponent* c, const char* name,
                                                   bool animatable, bool user) {
    return c->PropertyCreate(name, HostSDK::kFBPT_charptr, "String", animatable, user, nullptr);
}

inline void HostSetText(HostSDK::FBProperty* p, const char* text) {
    p->SetString(text);
}

// With single set, the list holds at most one object, as for a reference to one model.
inline HostSDK::FBProperty* HostCreateObjectListProperty(HostSDK::FBComponent* c, const char* name,
                                                         bool single) {
    HostSDK::FBProperty* p =
        c->PropertyCreate(name, HostSDK::kFBPT_object, "Object", false, false, nullptr);
    // The cast also yields null if creation returned null, so the option is set only on a real
    // list and p is returned either way.
    if (HostSDK::FBPropertyListObject* list = dynamic_cast<HostSDK::FBPropertyListObject*>(p)) {
        list->SetSingleConnect(single);
    }
    return p;
}

inline int HostPropertyCount(HostSDK::FBComponent* c) {
    return c->PropertyList.GetCount();
}

inline HostSDK::FBProperty* HostPropertyAt(HostSDK::FBComponent* c, int i) {
    return c->PropertyList[i];
}

inline BtStr HostPropertyName(HostSDK::FBProperty* p) {
    return BtStr(p->GetName());
}

// Null comes back for a null property as well as for one that is not an object list; the list
// helpers below rely on this.
inline HostSDK::FBPropertyListObject* HostList(HostSDK::FBProperty* p) {
    return dynamic_cast<HostSDK::FBPropertyListObject*>(p);
}

inline void HostObjectListClear(HostSDK::FBProperty* p) {
    if (HostSDK::FBPropertyListObject* l = HostList(p)) {
        l->Clear();
    }
}

inline void HostObjectListAdd(HostSDK::FBProperty* p, HostSDK::FBComponent* c) {
    if (HostSDK::FBPropertyListObject* l = HostList(p)) {
        l->Add(c);
    }
}

inline void HostObjectListRemove(HostSDK::FBProperty* p, HostSDK::FBComponent* c) {
    if (HostSDK::FBPropertyListObject* l = HostList(p)) {
        l->Remove(c);
    }
}

// Zero for a property that is not a list, so loops over HostObjectListAt() end at once.
inline int HostObjectListCount(HostSDK::FBProperty* p) {
    HostSDK::FBPropertyListObject* l = HostList(p);
    return l != nullptr ? l->GetCount() : 0;
}

// The index is passed on unchecked; keep it below HostObjectListCount().
inline HostSDK::FBComponent* HostObjectListAt(HostSDK::FBProperty* p, int i) {
    HostSDK::FBPropertyListObject* l = HostList(p);
    return l != nullptr ? l->GetAt(i) : nullptr;
}

// Null when the component is not a model, which lets callers filter mixed lists.
inline HostSDK::FBModel* HostAsModel(HostSDK::FBComponent* c) {
    return dynamic_cast<HostSDK::FBModel*>(c);
}

// Two SDK wrapper objects can stand for the same host object, so differing pointers are compared
// by the object behind them. Two nulls are the same; null and a plug are not.
inline bool HostSamePlug(HostSDK::FBPlug* a, HostSDK::FBPlug* b) {
    return a == b || (a != nullptr && b != nullptr && a->GetHIObject() == b->GetHIObject());
}

inline void HostSetBool(HostSDK::FBProperty* p, bool value) {
    p->SetData(&value);
}

// The value of a boolean property as the data-change notification sees it: the
// byte of its internal value when it exposes one, else false.
inline bool HostGetBool(HostSDK::FBProperty* p) {
    if (p->IsInternal() && p->GetInternalValue() != nullptr) {
        // Starts as false so that the result is defined even if GetData() writes nothing.
        bool v = false;
        p->GetData(&v, sizeof v);
        return v;
    }
    return false;
}

// The model of a scene-change event and its change type.
inline HostSDK::FBModel* HostSceneChangeModel(HostSDK::HKEvent event, int* type) {
    HostSDK::FBEventSceneChange change(event);
    *type = static_cast<int>(change.Type);
    // Null when the changed child is not a model; type has been written by then, so test the
    // result before acting on it.
    return dynamic_cast<HostSDK::FBModel*>(change.ChildComponent);
}

#endif  // KVRN_DEVICE_DEVICEKVRN_HOST_H
