// BVH import into scene models and export of a take of a model hierarchy.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "bvh/bvh.h"
#include "internal.h"

namespace HostSDK {

namespace {

const char* const kOrderNames[6] = {"XYZ", "XZY", "YZX", "YXZ", "ZXY", "ZYX"};

// The host rotation order of a BVH joint. BVH composes its rotation channels left to right in
// file order, so the last channel is applied first: the application order is the reverse.
int OrderOfJoint(const bvh::Joint& j) {
    std::string axes = bvh::RotationAxes(j);
    std::string applied(axes.rbegin(), axes.rend());
    for (char c : std::string("XYZ")) {
        if (applied.find(c) == std::string::npos) {
            applied += c;  // an axis without a channel stays at zero: any place will do
        }
    }
    for (int i = 0; i < 6; ++i) {
        if (applied == kOrderNames[i]) {
            return i;
        }
    }
    return 0;
}

// The local translation and rotation (degrees by axis) of a joint in a frame.
void JointValues(const bvh::Clip& clip, int j, bvh::ConstFrameRef frame, double t[3], double r[3]) {
    const bvh::Joint& joint = clip.joints[j];
    t[0] = joint.offset.x;
    t[1] = joint.offset.y;
    t[2] = joint.offset.z;
    r[0] = r[1] = r[2] = 0;
    for (std::size_t c = 0; c < joint.channels.size(); ++c) {
        double v = frame.empty() ? 0.0 : frame[joint.firstChannel + c];
        int axis = bvh::ChannelAxis(joint.channels[c]);
        if (bvh::IsPosition(joint.channels[c])) {
            t[axis] += v;
        } else {
            r[axis] = v;
        }
    }
}

bool HasPosition(const bvh::Joint& j) {
    return std::any_of(j.channels.begin(), j.channels.end(), bvh::IsPosition);
}
bool HasRotation(const bvh::Joint& j) {
    return std::any_of(j.channels.begin(), j.channels.end(), bvh::IsRotation);
}

}  // namespace

bool FBHostImportBvh(const std::string& path, const std::string& nameSpace, bool motion,
                     FBBvhImport* result, std::string* error) {
    bvh::Clip clip;
    std::string err;
    if (!bvh::ReadFile(path, &clip, &err)) {
        if (error)
            *error = err;
        return false;
    }
    if (clip.joints.empty()) {
        if (error)
            *error = path + ": no joints";
        return false;
    }
    std::string ns = nameSpace;
    if (!ns.empty() && ns.back() != ':') {
        ns += ':';
    }
    struct ImportInProgress {
        ImportInProgress() { ++S().imports; }
        ~ImportInProgress() { --S().imports; }
    } importing;
    FBBvhImport r;
    r.frames = static_cast<int>(clip.frameCount());
    r.frameTime = clip.frameTime;
    std::vector<double> rest;
    for (std::size_t i = 0; i < clip.joints.size(); ++i) {
        const bvh::Joint& j = clip.joints[i];
        std::string name = ns + j.name;
        FBModel* m = j.parent < 0 ? static_cast<FBModel*>(new FBModelRoot(name.c_str()))
                                  : static_cast<FBModel*>(new FBModelSkeleton(name.c_str()));
        m->RotationOrder = static_cast<FBModelRotationOrder>(OrderOfJoint(j));
        double t[3], rot[3];
        JointValues(
            clip, static_cast<int>(i),
            clip.frames.empty() ? bvh::ConstFrameRef(rest.data(), rest.size()) : clip.frames[0], t,
            rot);
        m->Translation = FBVector3d(t);
        m->Rotation = FBVector3d(rot);
        if (j.parent >= 0) {
            r.models[j.parent]->Children.Add(m);
        } else if (r.root == nullptr) {
            r.root = m;
        }
        m->Show = true;
        r.models.push_back(m);
    }
    if (motion && !clip.frames.empty()) {
        for (std::size_t i = 0; i < clip.joints.size(); ++i) {
            const bvh::Joint& j = clip.joints[i];
            FBModel* m = r.models[i];
            bool pos = HasPosition(j), rot = HasRotation(j);
            if (!pos && !rot) {
                continue;
            }
            FBAnimationNode* tn = nullptr;
            FBAnimationNode* rn = nullptr;
            if (pos) {
                m->Translation.SetAnimated(true);
                tn = m->Translation.GetAnimationNode();
            }
            if (rot) {
                m->Rotation.SetAnimated(true);
                rn = m->Rotation.GetAnimationNode();
            }
            for (std::size_t f = 0; f < clip.frames.size(); ++f) {
                FBTime time;
                time.SetSecondDouble(static_cast<double>(f) * clip.frameTime);
                double t[3], a[3];
                JointValues(clip, static_cast<int>(i), clip.frames[f], t, a);
                if (tn) {
                    tn->KeyAdd(time, t, kFBInterpolationLinear);
                }
                if (rn) {
                    rn->KeyAdd(time, a, kFBInterpolationLinear);
                }
            }
        }
    }
    if (result) {
        *result = r;
    }
    return true;
}

namespace {

struct Sample {
    FBMatrix local;
};

// The value of an animatable vector property at time from its keys (the take, not a live
// source), else its current value.
FBVector3d KeyedVector(FBPropertyAnimatableVector3d& p, const FBTime& time) {
    FBVector3d v = p;
    if (!p.IsAnimated()) {
        return v;
    }
    FBAnimationNode* n = p.GetAnimationNode();
    if (n == nullptr) {
        return v;
    }
    for (FBAnimationNode* c : n->GetChildren()) {
        int axis = c->Name.AsString() == "X" ? 0 : c->Name.AsString() == "Y" ? 1 : 2;
        FBFCurve* curve = c->GetFCurve();
        if (curve != nullptr && curve->KeyGetCount() > 0) {
            v[axis] = curve->Evaluate(time);
        }
    }
    return v;
}

void CollectKeyTimes(FBPropertyAnimatableVector3d& p, std::set<kLongLong>* times) {
    if (!p.IsAnimated()) {
        return;
    }
    FBAnimationNode* n = p.GetAnimationNode();
    if (n == nullptr) {
        return;
    }
    for (FBAnimationNode* c : n->GetChildren()) {
        if (FBFCurve* curve = c->GetFCurve()) {
            for (const auto& k : curve->GetKeys()) {
                times->insert(k.time.Get());
            }
        }
    }
}

// The keys of the take's "Frame" channel (frame id by time, in time order): on the first model
// of the hierarchy, root first, that has one. Empty when none does.
std::vector<std::pair<double, long long>> FrameIdKeys(const std::vector<FBModel*>& models) {
    std::vector<std::pair<double, long long>> keys;
    for (FBModel* m : models) {
        auto* p = dynamic_cast<FBPropertyAnimatable*>(m->PropertyList.Find("Frame"));
        if (p == nullptr || !p->IsAnimated() || p->GetAnimationNode() == nullptr) {
            continue;
        }
        FBFCurve* curve = p->GetAnimationNode()->GetFCurve();
        if (curve == nullptr || curve->KeyGetCount() < 2) {
            continue;
        }
        for (const auto& k : curve->GetKeys()) {
            keys.emplace_back(k.time.GetSecondDouble(),
                              static_cast<long long>(static_cast<float>(k.value)));
        }
        break;
    }
    return keys;
}

// The frame times of a take on a uniform grid of frame ids: each run of ids (keyed one per id,
// rising with time; a new one begins where an id does not rise) spans its lowest to its highest id,
// one frame per id, at the period its first and last keys give; the runs follow one another. False
// when the keys give no period, or when the grid would be absurdly larger than the take.
bool GridTimes(const std::vector<std::pair<double, long long>>& keys, std::vector<FBTime>* times,
               double* frameTime) {
    struct Run {
        std::size_t first = 0, last = 0;  // key indexes
        long long lo = 0, hi = 0;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        long long id = keys[i].second;
        if (runs.empty() || id <= keys[i - 1].second) {
            runs.push_back(Run{i, i, id, id});
        }
        Run& r = runs.back();
        r.last = i;
        r.lo = std::min(r.lo, id);
        r.hi = std::max(r.hi, id);
    }
    double period = 0;
    long long total = 0;
    for (const Run& r : runs) {
        long long span = keys[r.last].second - keys[r.first].second;
        if (period == 0 && span > 0) {
            period = (keys[r.last].first - keys[r.first].first) / static_cast<double>(span);
        }
        total += r.hi - r.lo + 1;
    }
    const long long limit = std::max<long long>(1000000, 100 * static_cast<long long>(keys.size()));
    if (!(period > 0) || total > limit) {
        return false;
    }
    times->clear();
    for (const Run& r : runs) {
        long long span = keys[r.last].second - keys[r.first].second;
        double p = span > 0 ? (keys[r.last].first - keys[r.first].first) / static_cast<double>(span)
                            : period;
        for (long long id = r.lo; id <= r.hi; ++id) {
            FBTime t;
            t.SetSecondDouble(keys[r.first].first +
                              static_cast<double>(id - keys[r.first].second) * p);
            times->push_back(t);
        }
    }
    *frameTime = period;
    return true;
}

FBMatrix LocalAt(FBModel* m, const FBTime& time) {
    FBVector3d t = KeyedVector(m->Translation, time);
    FBVector3d r = KeyedVector(m->Rotation, time);
    FBVector3d pre = m->PreRotation, post = m->PostRotation;
    int order = static_cast<int>(static_cast<FBModelRotationOrder>(m->RotationOrder));
    FBMatrix q = EulerMatrix(post.mValue, 0), qi;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            qi(i, j) = q(j, i);
        }
    }
    return TranslationMatrix(t.mValue) * EulerMatrix(pre.mValue, 0) * EulerMatrix(r.mValue, order) *
           qi;
}

bool SameMatrix(const FBMatrix& a, const FBMatrix& b) {
    for (int i = 0; i < 16; ++i) {
        if (std::fabs(a[i] - b[i]) > 1e-9) {
            return false;
        }
    }
    return true;
}

bvh::Channel RotationChannel(int axis) {
    return axis == 0   ? bvh::Channel::Xrotation
           : axis == 1 ? bvh::Channel::Yrotation
                       : bvh::Channel::Zrotation;
}

const int kApplied[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}};

}  // namespace

bool FBHostExportBvh(const std::string& path, FBModel* root, std::string* error) {
    if (root == nullptr) {
        if (error)
            *error = "no root model";
        return false;
    }
    // The hierarchy, depth first, parents before children.
    std::vector<FBModel*> models;
    std::vector<int> parents;
    {
        std::vector<std::pair<FBModel*, int>> stack{{root, -1}};
        while (!stack.empty()) {
            auto [m, parent] = stack.back();
            stack.pop_back();
            int index = static_cast<int>(models.size());
            models.push_back(m);
            parents.push_back(parent);
            for (int i = m->Children.GetCount() - 1; i >= 0; --i) {
                stack.emplace_back(m->Children[i], index);
            }
        }
    }
    std::set<kLongLong> tickSet;
    for (FBModel* m : models) {
        CollectKeyTimes(m->Translation, &tickSet);
        CollectKeyTimes(m->Rotation, &tickSet);
    }
    std::vector<FBTime> times;
    for (kLongLong t : tickSet) {
        times.push_back(FBTime(t));
    }
    bool keyed = !times.empty();
    if (!keyed) {
        times.push_back(CurrentLocalTime());
    }
    double frameTime = 1.0 / 30.0;
    // A take keyed by frame id is written one frame per id, sampled from the curves: a lost
    // frame becomes the curves' interpolation instead of shifting every frame after it.
    // Without frame ids, one frame per distinct key time.
    if (!keyed || !GridTimes(FrameIdKeys(models), &times, &frameTime)) {
        if (times.size() >= 2) {
            frameTime = (times.back().GetSecondDouble() - times.front().GetSecondDouble()) /
                        static_cast<double>(times.size() - 1);
        }
    }
    // Local transforms of every model in every frame; the root carries its parent's world
    // transform so that world positions survive.
    std::size_t n = models.size(), frames = times.size();
    std::vector<std::vector<FBMatrix>> local(n, std::vector<FBMatrix>(frames));
    FBModel* above = root->GetParent();
    std::vector<FBModel*> chain;
    for (FBModel* p = above; p != nullptr && p != TheScene()->RootModel; p = p->GetParent()) {
        chain.push_back(p);
    }
    for (std::size_t f = 0; f < frames; ++f) {
        FBMatrix parentWorld;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            parentWorld = parentWorld * LocalAt(*it, times[f]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            local[i][f] = LocalAt(models[i], times[f]);
        }
        local[0][f] = parentWorld * local[0][f];
    }
    bvh::Clip clip;
    clip.frameTime = frameTime > 0 ? frameTime : 1.0 / 30.0;
    struct Plan {
        bool endSite = false, position = false;
        int order = 0;
    };
    std::vector<Plan> plans(n);
    std::vector<int> clipIndex(n, -1);
    int channel = 0;
    for (std::size_t i = 0; i < n; ++i) {
        FBModel* m = models[i];
        bool constant = true, constantT = true;
        for (std::size_t f = 1; f < frames && (constant || constantT); ++f) {
            if (!SameMatrix(local[i][f], local[i][0])) {
                constant = false;
            }
            for (int k = 12; k < 15; ++k) {
                if (std::fabs(local[i][f][k] - local[i][0][k]) > 1e-9) {
                    constantT = false;
                }
            }
        }
        Plan& p = plans[i];
        p.endSite = i != 0 && m->Children.GetCount() == 0 && constant;
        p.position = i == 0 || !constantT;
        p.order = static_cast<int>(static_cast<FBModelRotationOrder>(m->RotationOrder));
        if (p.order < 0 || p.order > 5) {
            p.order = 0;
        }
        bvh::Joint j;
        j.parent = parents[i] >= 0 ? clipIndex[parents[i]] : -1;
        j.endSite = p.endSite;
        std::string name = m->Name.AsString().str();
        j.name = p.endSite && j.parent >= 0 ? clip.joints[j.parent].name + "_End" : name;
        if (p.endSite || !p.position) {
            j.offset = {local[i][0][12], local[i][0][13], local[i][0][14]};
        }
        if (!p.endSite) {
            if (p.position) {
                j.channels = {bvh::Channel::Xposition, bvh::Channel::Yposition,
                              bvh::Channel::Zposition};
            }
            // File order is the reverse of the application order.
            for (int k = 2; k >= 0; --k) {
                j.channels.push_back(RotationChannel(kApplied[p.order][k]));
            }
        }
        j.firstChannel = channel;
        channel += static_cast<int>(j.channels.size());
        clip.joints.push_back(j);
        clipIndex[i] = static_cast<int>(clip.joints.size()) - 1;
        if (!p.endSite && m->Children.GetCount() == 0) {
            // A moving leaf still ends in an End Site, as BVH readers expect of every branch.
            bvh::Joint end;
            end.parent = clipIndex[i];
            end.endSite = true;
            end.name = j.name + "_End";
            end.firstChannel = channel;
            clip.joints.push_back(end);
        }
    }
    std::vector<std::array<double, 3>> previous(n, {0, 0, 0});
    for (std::size_t f = 0; f < frames; ++f) {
        std::vector<double> values;
        values.reserve(channel);
        for (std::size_t i = 0; i < n; ++i) {
            const Plan& p = plans[i];
            if (p.endSite) {
                continue;
            }
            const FBMatrix& m = local[i][f];
            if (p.position) {
                values.push_back(m[12]);
                values.push_back(m[13]);
                values.push_back(m[14]);
            }
            double a[3];
            EulerAngles(m, p.order, a);
            // Keep each angle within half a turn of the previous frame's.
            for (int k = 0; k < 3; ++k) {
                if (f > 0) {
                    while (a[k] - previous[i][k] > 180.0)
                        a[k] -= 360.0;
                    while (a[k] - previous[i][k] < -180.0)
                        a[k] += 360.0;
                }
                previous[i][k] = a[k];
            }
            for (int k = 2; k >= 0; --k) {
                values.push_back(a[kApplied[p.order][k]]);
            }
        }
        clip.frames.push_back(values);
    }
    std::string invalid = bvh::Validate(clip);
    if (!invalid.empty()) {
        if (error)
            *error = "cannot export: " + invalid;
        return false;
    }
    bvh::WriteOptions options;
    options.decimals = 8;
    return bvh::WriteFile(path, clip, error, options);
}

}  // namespace HostSDK
