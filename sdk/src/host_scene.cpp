// Scene helpers of the host: selection, evaluation of animated properties, JSON dumps.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal.h"

namespace HostSDK {

// Works on the scene from the host's side: it finds, selects and deletes models, writes animated
// values into their properties, and turns the scene into JSON text or a file. Evaluation reads
// each animation node for a given time and stores the result in its property without notification.
// The dump goes from scene to models and devices, then to their properties, nodes and curves, with
// small helpers appending to one stream. Shared lists are reached under SdkLock, and deletion runs
// outside it.
FBModel* FBHostFindModel(const char* fullName) {
    return FBFindModelByLabelName(fullName);
}

// Makes the given model the only selected one; null just clears the selection.
void FBHostSelectModel(FBModel* model) {
    for (FBModel* m : TheScene()->GetModels()) {
        // Only models that are selected now are written, so the others see no needless property
        // change.
        if (m != model && static_cast<bool>(m->Selected)) {
            m->Selected = false;
        }
    }
    if (model != nullptr) {
        model->Selected = true;
    }
}

void FBHostClearScene() {
    for (;;) {
        FBModel* newest = nullptr;
        {
            SdkGuard g(SdkLock());
            if (S().models.empty()) {
                return;
            }
            // The last entry is fetched anew on each pass because a deletion may change the list.
            // The loop ends only when the list is empty, so FBDelete has to take the model out of
            // it.
            newest = S().models.back();
        }
        // Outside the lock: deletion tells the scene's listeners.
        newest->FBDelete();
    }
}

void FBHostEvaluateScene(const FBTime& localTime) {
    // Each evaluation walks every model; during an import that walk grows with every model
    // added and took the lock from the importer at each of its steps, so that importing
    // became quadratic. The scene is evaluated again once the import is done.
    if (S().imports.load() > 0) {
        return;
    }
    // Held for the whole walk, so models and properties cannot leave the lists between two steps.
    SdkGuard g(SdkLock());
    FBTake* take = CurrentTake();
    for (FBModel* m : S().models) {
        int n = m->PropertyList.GetCount();
        for (int i = 0; i < n; ++i) {
            FBProperty* p = m->PropertyList[i];
            // Text and object properties have dimension 0 and are skipped. The cast below relies
            // on the animatable and animated tests having passed.
            if (!p->IsAnimatable() || !p->IsAnimated() || p->GetDataDimension() == 0) {
                continue;
            }
            FBAnimationNode* node = static_cast<FBPropertyAnimatable*>(p)->GetAnimationNode(take);
            if (node == nullptr) {
                continue;
            }
            double d[4] = {0, 0, 0, 0};
            // The buffer starts from the current value, so a component that ReadData leaves
            // untouched keeps what it had.
            p->GetDoubles(d);
            // A node with neither a source nor keys has nothing to drive the property, so a value
            // set by hand stays.
            if (node->GetSrcCount() > 0 || node->IsKeyed()) {
                if (node->ReadData(d, localTime)) {
                    // SetDoubles would notify the owner and its listeners while the lock is held;
                    // the quiet write only stores the bytes.
                    SetDoublesQuiet(p, d);
                }
            }
        }
    }
}

namespace {

std::string Num(double v) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) {
        return "null";
    }
    char b[64];
    // Seventeen significant digits let a double be read back exactly; 0.1 is written as
    // 0.10000000000000001.
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

std::string Str(const std::string& s) {
    return "\"" + JsonEscape(s) + "\"";
}

// Climbs to the root and puts each parent's name in front, so X under Translation under Root gives
// Root/Translation/X.
std::string NodePath(FBAnimationNode* n) {
    std::string path = n->Name.AsString().str();
    for (FBAnimationNode* p = n->GetParentNode(); p != nullptr; p = p->GetParentNode()) {
        path = p->Name.AsString().str() + "/" + path;
    }
    return path;
}

// Builds the text by which a connection's end is named in the dump: component#path for a node,
// component.property for a property, the full name for a component, and the class name otherwise.
std::string PlugLabel(FBPlug* p) {
    if (p == nullptr) {
        return "";
    }
    if (auto* n = dynamic_cast<FBAnimationNode*>(p)) {
        FBPlug* owner = n->GetOwner();
        auto* c = dynamic_cast<FBComponent*>(owner);
        // The prefix is left out when the owner is no component or is the node itself.
        std::string prefix = c != nullptr && owner != n ? c->GetFullName().str() + "#" : "";
        return prefix + NodePath(n);
    }
    if (auto* pr = dynamic_cast<FBProperty*>(p)) {
        FBComponent* c = pr->GetOwnerComponent();
        return (c ? c->GetFullName().str() : std::string()) + "." + pr->GetName();
    }
    if (auto* c = dynamic_cast<FBComponent*>(p)) {
        return c->GetFullName().str();
    }
    return p->ClassName();
}

std::string ValueJson(FBProperty* p) {
    // Text and object lists are handled before the dimension test, since their dimension is 0 and
    // they would come out as null.
    if (p->GetPropertyType() == kFBPT_charptr) {
        return Str(p->AsString().str());
    }
    if (auto* l = dynamic_cast<FBPropertyListObject*>(p)) {
        std::string r = "[";
        for (int i = 0; i < l->GetCount(); ++i) {
            r += (i ? "," : "") + Str(PlugLabel(l->GetAt(i)));
        }
        return r + "]";
    }
    int dim = p->GetDataDimension();
    if (dim == 0) {
        return "null";
    }
    double d[4];
    p->GetDoubles(d);
    // One component is written as a bare number, several as an array: a bool gives 1, a Vector3D
    // gives [1,2,3].
    if (dim == 1) {
        return Num(d[0]);
    }
    std::string r = "[";
    for (int i = 0; i < dim; ++i) {
        r += (i ? "," : "") + Num(d[i]);
    }
    return r + "]";
}

void CurveJson(std::ostringstream& o, FBFCurve* c) {
    o << "[";
    bool first = true;
    for (const auto& k : c->GetKeys()) {
        o << (first ? "" : ",") << "{\"time\":" << Num(k.time.GetSecondDouble())
          << ",\"value\":" << Num(k.value) << ",\"interpolation\":" << k.interpolation
          << ",\"constantMode\":" << k.constantMode << "}";
        first = false;
    }
    o << "]";
}

// The node, its connections, and its curves (its own or its children's).
void NodeJson(std::ostringstream& o, FBAnimationNode* n) {
    o << "{\"name\":" << Str(n->Name.AsString().str())
      << ",\"dataType\":" << Str(n->GetDataTypeName());
    o << ",\"sources\":[";
    for (int i = 0; i < n->GetSrcCount(); ++i) {
        o << (i ? "," : "") << Str(PlugLabel(n->GetSrc(i)));
    }
    o << "],\"destinations\":[";
    for (int i = 0; i < n->GetDstCount(); ++i) {
        o << (i ? "," : "") << Str(PlugLabel(n->GetDst(i)));
    }
    o << "]";
    double d[4];
    // Without stored data the lastData key is left out altogether.
    if (n->GetDataDoubleArrayCount() > 0 && n->ReadLastData(d)) {
        o << ",\"lastData\":[";
        for (int i = 0; i < n->GetDataDoubleArrayCount(); ++i) {
            o << (i ? "," : "") << Num(d[i]);
        }
        o << "]";
    }
    o << ",\"curves\":{";
    bool first = true;
    // The node's own curve goes under the key "value", those of its direct children under their
    // names. Deeper descendants are not visited.
    if (FBFCurve* c = n->GetFCurve()) {
        o << "\""
          << "value"
          << "\":";
        CurveJson(o, c);
        first = false;
    }
    for (FBAnimationNode* child : n->GetChildren()) {
        if (FBFCurve* c = child->GetFCurve()) {
            o << (first ? "" : ",") << Str(child->Name.AsString().str()) << ":";
            CurveJson(o, c);
            first = false;
        }
    }
    o << "}}";
}

// Writes a bare "properties" member without enclosing braces, so the caller must have an object
// open and must write the comma before it.
void PropertiesJson(std::ostringstream& o, FBComponent* c) {
    o << "\"properties\":[";
    int n = c->PropertyList.GetCount();
    for (int i = 0; i < n; ++i) {
        FBProperty* p = c->PropertyList[i];
        o << (i ? "," : "") << "{\"name\":" << Str(p->GetName())
          << ",\"type\":" << p->GetPropertyType()
          << ",\"dataType\":" << Str(p->GetPropertyTypeName())
          << ",\"animatable\":" << (p->IsAnimatable() ? "true" : "false")
          << ",\"animated\":" << (p->IsAnimated() ? "true" : "false")
          << ",\"user\":" << (p->IsUserProperty() ? "true" : "false")
          << ",\"value\":" << ValueJson(p);
        if (p->IsAnimated()) {
            // GetAnimationNode makes a missing node on demand, so dumping an animated property can
            // add a node to it.
            FBAnimationNode* node = static_cast<FBPropertyAnimatable*>(p)->GetAnimationNode();
            if (node != nullptr) {
                o << ",\"node\":";
                NodeJson(o, node);
            }
        }
        o << "}";
    }
    o << "]";
}

}  // namespace

std::string FBHostSceneJson() {
    std::ostringstream o;
    FBScene* scene = TheScene();
    FBTake* take = CurrentTake();
    o << "{\n\"take\":" << Str(take ? take->Name.AsString().str() : std::string())
      << ",\n\"localTime\":" << Num(CurrentLocalTime().GetSecondDouble()) << ",\n\"models\":[";
    bool first = true;
    for (FBModel* m : scene->GetModels()) {
        // A model directly under the scene's root is reported with parent null, just like one that
        // has no parent.
        FBModel* parent = m->GetParent();
        o << (first ? "\n" : ",\n") << "{\"name\":" << Str(m->GetFullName().str())
          << ",\"class\":" << Str(m->ClassName()) << ",\"parent\":"
          << (parent == nullptr || parent == scene->RootModel ? std::string("null")
                                                              : Str(parent->GetFullName().str()))
          << ",\"children\":[";
        for (int i = 0; i < m->Children.GetCount(); ++i) {
            o << (i ? "," : "") << Str(m->Children[i]->GetFullName().str());
        }
        o << "],";
        PropertiesJson(o, m);
        FBVector3d w = FBHostWorldPosition(m);
        o << ",\"worldPosition\":[" << Num(w[0]) << "," << Num(w[1]) << "," << Num(w[2]) << "]}";
        first = false;
    }
    o << "\n],\n\"devices\":[";
    std::vector<FBDevice*> devices;
    {
        // The device list is copied under the lock, and the lock is released before the devices'
        // own methods are called.
        SdkGuard g(SdkLock());
        devices = S().devices;
    }
    first = true;
    for (FBDevice* d : devices) {
        o << (first ? "\n" : ",\n") << "{\"name\":" << Str(d->GetFullName().str())
          << ",\"class\":" << Str(d->ClassName()) << ",";
        PropertiesJson(o, d);
        o << ",\"outputs\":[";
        bool f2 = true;
        for (FBAnimationNode* n : d->GetOutputNodes()) {
            o << (f2 ? "" : ",");
            NodeJson(o, n);
            f2 = false;
        }
        o << "]}";
        first = false;
    }
    o << "\n],\n\"referenceTimes\":[";
    {
        // Only plain stored data is read here, so the lock can stay held; the map yields the
        // entries by ascending index.
        SdkGuard g(SdkLock());
        bool f3 = true;
        for (auto& r : S().refs) {
            o << (f3 ? "" : ",") << "{\"index\":" << r.first << ",\"name\":" << Str(r.second.name)
              << ",\"reference\":" << Num(r.second.reference.GetSecondDouble())
              << ",\"system\":" << Num(r.second.system.GetSecondDouble()) << "}";
            f3 = false;
        }
    }
    o << "]\n}\n";
    return o.str();
}

// Writes the text to a temporary file next to the target and then renames it, so a failed write
// leaves the old file at path as it was. On failure it removes the temporary file, fills error if
// given and returns false.
bool FBHostDumpScene(const std::string& path, std::string* error) {
    std::string text = FBHostSceneJson();
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing before the test brings out errors of data still in the buffer, such as a full
        // disk.
        out.flush();
        if (!out) {
            if (error)
                *error = "cannot write " + tmp;
            std::remove(tmp.c_str());
            return false;
        }
    }
    // The stream's scope has ended, so the file is closed before it is renamed.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error)
            *error = "cannot write " + path;
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace HostSDK
