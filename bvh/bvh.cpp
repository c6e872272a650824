/*
 * Stores motion frames, checks and writes clips as BVH text, and computes and compares joint
 * positions. FrameTable keeps the values in one array, and each joint finds its own through
 * firstChannel. Validate establishes the rules that the rest relies on, above all that parents
 * precede their children and that channel indexes run on without gaps; WriteFile calls it before
 * WriteString, while the kinematics functions leave that to the caller. Positions come from one
 * path: ChannelRotation feeds LocalTransform, Worlds chains the results down the hierarchy, and
 * the height and comparison functions work on what comes out.
 */
#include "bvh/bvh.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace bvh {

// Compares by value, so 0.0 equals -0.0, and a frame holding a NaN is unequal even to itself.
bool operator==(ConstFrameRef a, ConstFrameRef b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

ConstFrameRef FrameTable::at(std::size_t f) const {
    if (f >= _count) {
        throw std::out_of_range("bvh::FrameTable::at: frame " + std::to_string(f) + " of " +
                                std::to_string(_count));
    }
    return (*this)[f];
}

// A width of 0 is valid for a skeleton without channels, so a separate flag records that the width
// is settled. For the same reason _count is stored: it cannot be derived from the number of values
// when each frame has none.
void FrameTable::setWidth(std::size_t width) {
    _width = width;
    _widthSet = true;
}

// Settles the width as it stands, even at 0. Growing the array may move it, so references to
// earlier frames must not be used afterwards.
FrameRef FrameTable::append() {
    _widthSet = true;
    _values.resize(_values.size() + _width, 0.0);
    ++_count;
    return back();
}

// VALUES must not refer to a frame of this same table, because vector::insert does not accept a
// range from the vector itself. The count goes up last, so an insert that throws leaves it
// unchanged.
void FrameTable::push_back(ConstFrameRef values) {
    if (!_widthSet) {
        setWidth(values.size());
    } else if (values.size() != _width) {
        throw std::invalid_argument("bvh::FrameTable: a frame of " + std::to_string(values.size()) +
                                    " values in a table of " + std::to_string(_width));
    }
    _values.insert(_values.end(), values.begin(), values.end());
    ++_count;
}

// Does nothing on an empty table. The count drops first because the new array size is computed
// from it.
void FrameTable::pop_back() {
    if (_count > 0) {
        --_count;
        _values.resize(_count * _width);
    }
}

void FrameTable::resize(std::size_t n) {
    _values.resize(n * _width, 0.0);
    _count = n;
}

// Needs the width to be set first; while it is 0 this reserves nothing.
void FrameTable::reserve(std::size_t frames) {
    _values.reserve(frames * _width);
}

void FrameTable::clear() {
    _values.clear();
    // clear() alone keeps the capacity; this asks the vector to give the memory back.
    _values.shrink_to_fit();
    _count = 0;
    _width = 0;
    _widthSet = false;
}

const char* ChannelName(Channel c) {
    switch (c) {
        case Channel::Xposition:
            return "Xposition";
        case Channel::Yposition:
            return "Yposition";
        case Channel::Zposition:
            return "Zposition";
        case Channel::Xrotation:
            return "Xrotation";
        case Channel::Yrotation:
            return "Yrotation";
        case Channel::Zrotation:
            return "Zrotation";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

int Clip::channelCount() const {
    int n = 0;
    for (const Joint& j : joints) {
        n += static_cast<int>(j.channels.size());
    }
    return n;
}

// With duplicate names the lowest index wins, and CompareWorldPositions resolves candidate names
// the same way.
int Clip::findJoint(std::string_view name) const {
    for (std::size_t i = 0; i < joints.size(); ++i) {
        if (joints[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

Mat3 operator*(const Mat3& a, const Mat3& b) {
    Mat3 r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
        }
    }
    return r;
}

Vec3 operator*(const Mat3& a, const Vec3& v) {
    return {a.m[0][0] * v.x + a.m[0][1] * v.y + a.m[0][2] * v.z,
            a.m[1][0] * v.x + a.m[1][1] * v.y + a.m[1][2] * v.z,
            a.m[2][0] * v.x + a.m[2][1] * v.y + a.m[2][2] * v.z};
}

// AXIS must be 0, 1 or 2. The matrix starts as the identity, so the row and column of the axis
// itself need no writing. For axis 1 (Y), a is 2 and b is 0, so 90 degrees turns +Z into +X.
Mat3 AxisRotation(int axis, double degrees) {
    const double r = degrees * (3.14159265358979323846 / 180.0);
    const double c = std::cos(r), s = std::sin(r);
    Mat3 m;
    // The two axes the rotation moves, in right-handed order.
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    m.m[a][a] = c;
    m.m[a][b] = -s;
    m.m[b][a] = s;
    m.m[b][b] = c;
    return m;
}

// The product applies b first and then a, which is why b's translation is rotated by a before a's
// is added. A parent therefore goes on the left.
Transform operator*(const Transform& a, const Transform& b) {
    Transform r;
    r.rotation = a.rotation * b.rotation;
    Vec3 t = a.rotation * b.translation;
    r.translation = {t.x + a.translation.x, t.y + a.translation.y, t.z + a.translation.z};
    return r;
}

// Returns the first problem found. The running channel count is what each firstChannel must equal:
// after a root with 6 channels and a child with 3, the next joint needs 9. This holds for End
// Sites too, though they add nothing.
std::string Validate(const Clip& clip) {
    int channel = 0;
    for (std::size_t i = 0; i < clip.joints.size(); ++i) {
        const Joint& j = clip.joints[i];
        const std::string who = "joint " + std::to_string(i) + " (" + j.name + ")";
        if (j.name.empty()) {
            return "joint " + std::to_string(i) + " has no name";
        }
        for (char c : j.name) {
            // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 names,
            // would be negative and count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                return who + " has a control character in its name";
            }
        }
        // Comes before the End Site test, which uses the parent as an index. It also rules out
        // cycles.
        if (j.parent < -1 || j.parent >= static_cast<int>(i)) {
            return who + " has a parent that does not come before it";
        }
        if (j.parent >= 0 && clip.joints[static_cast<std::size_t>(j.parent)].endSite) {
            return who + " is the child of an End Site";
        }
        if (j.endSite && (j.parent < 0 || !j.channels.empty())) {
            return who + " is an End Site with channels or without a parent";
        }
        if (j.channels.size() > 6) {
            return who + " has more than 6 channels";
        }
        if (j.firstChannel != channel) {
            return who + " has firstChannel " + std::to_string(j.firstChannel) + ", expected " +
                   std::to_string(channel);
        }
        channel += static_cast<int>(j.channels.size());
    }
    // Written as a negation so that NaN fails as well; infinity is caught by the second test.
    if (!(clip.frameTime > 0) || !std::isfinite(clip.frameTime)) {
        return "the frame time must be greater than 0";
    }
    // Every frame has the table's width.
    if (!clip.frames.empty() && clip.frames.width() != static_cast<std::size_t>(channel)) {
        return "frame 0 has " + std::to_string(clip.frames.width()) + " values, expected " +
               std::to_string(channel);
    }
    return "";
}

namespace {

// Fixed-point with trailing zeros dropped; never "-0".
void AppendNumber(std::string* out, double v, int decimals) {
    // Large enough for the biggest double with 17 decimals: a sign, 309 digits, the point and 17
    // more make 328 characters. The %.17g form covers output that would not fit.
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) {
        n = std::snprintf(buf, sizeof buf, "%.17g", v);
    }
    std::string s(buf, static_cast<std::size_t>(std::max(n, 0)));
    // Zeros are cut only behind a point, so 1.500000 becomes 1.5 and 2.000000 becomes 2, while 10
    // written with 0 decimals stays 10. Text with an exponent is left alone, as its last zero may
    // belong to the exponent.
    if (s.find('.') != std::string::npos && s.find('e') == std::string::npos) {
        while (!s.empty() && s.back() == '0') {
            s.pop_back();
        }
        if (!s.empty() && s.back() == '.') {
            s.pop_back();
        }
    }
    // A small negative value such as -0.0000001 prints as -0.000000 with 6 decimals and arrives
    // here as -0.
    if (s == "-0") {
        s = "0";
    }
    *out += s;
}

}  // namespace

std::string WriteString(const Clip& clip, const WriteOptions& options) {
    const int decimals = std::clamp(options.decimals, 0, 17);
    std::string out = "HIERARCHY\n";
    std::vector<std::vector<int>> children(clip.joints.size());
    for (std::size_t i = 0; i < clip.joints.size(); ++i) {
        if (clip.joints[i].parent >= 0) {
            children[static_cast<std::size_t>(clip.joints[i].parent)].push_back(
                static_cast<int>(i));
        }
    }
    // Depth-first with an explicit stack; a negative entry closes joint ~entry.
    std::vector<int> stack;
    // Pushed last to first, so the first root is popped first and the roots keep their order.
    for (std::size_t r = clip.joints.size(); r-- > 0;) {
        if (clip.joints[r].parent < 0) {
            stack.push_back(static_cast<int>(r));
        }
    }
    int depth = 0;
    while (!stack.empty()) {
        int e = stack.back();
        stack.pop_back();
        if (e < 0) {
            // Lowered before indenting, so the brace lines up with the one that opened the joint.
            --depth;
            out.append(static_cast<std::size_t>(depth), '\t');
            out += "}\n";
            continue;
        }
        const Joint& j = clip.joints[static_cast<std::size_t>(e)];
        std::string indent(static_cast<std::size_t>(depth), '\t');
        if (j.endSite) {
            out += indent + "End Site\n";
        } else {
            out += indent + (j.parent < 0 ? "ROOT " : "JOINT ") + j.name + "\n";
        }
        out += indent + "{\n" + indent + "\tOFFSET ";
        AppendNumber(&out, j.offset.x, decimals);
        out += ' ';
        AppendNumber(&out, j.offset.y, decimals);
        out += ' ';
        AppendNumber(&out, j.offset.z, decimals);
        out += '\n';
        if (!j.endSite) {
            out += indent + "\tCHANNELS " + std::to_string(j.channels.size());
            for (Channel c : j.channels) {
                out += ' ';
                out += ChannelName(c);
            }
            out += '\n';
        }
        ++depth;
        // Pushed below the children, so it is popped once they are all written. ~e is negative
        // even for joint 0, where -e would be 0 and look like a joint to open. For joint 0 with
        // children 1 and 2 the stack becomes -1, 2, 1, and joint 1 comes next.
        stack.push_back(~e);
        const auto& kids = children[static_cast<std::size_t>(e)];
        for (auto k = kids.rbegin(); k != kids.rend(); ++k) {
            stack.push_back(*k);
        }
    }
    out += "MOTION\nFrames: " + std::to_string(clip.frames.size()) + "\n";
    char buf[64];
    // Uses its own precision instead of the decimals option: 1/30 is written as 0.03333333333,
    // where 6 decimals would let the timing drift over a long clip.
    std::snprintf(buf, sizeof buf, "Frame Time: %.10g\n", clip.frameTime);
    out += buf;
    for (const auto& frame : clip.frames) {
        for (std::size_t i = 0; i < frame.size(); ++i) {
            if (i) {
                out += ' ';
            }
            AppendNumber(&out, frame[i], decimals);
        }
        // Written for a frame without values too, so the number of lines matches the Frames count.
        out += '\n';
    }
    return out;
}

bool WriteFile(const std::string& path, const Clip& clip, std::string* error,
               const WriteOptions& options) {
    auto failWith = [&](const std::string& m) {
        if (error) {
            *error = path + ": " + m;
        }
        return false;
    };
    std::string problem = Validate(clip);
    if (!problem.empty()) {
        return failWith("not a valid clip: " + problem);
    }
    const std::string text = WriteString(clip, options);
    // Beside the target, so the rename does not have to cross file systems. Until that rename
    // succeeds, an existing file at PATH keeps its contents.
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            return failWith("cannot create the file");
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closed before the test because buffered data may only reach the disk here, and a failure
        // then shows in the stream state.
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            return failWith("cannot write the file");
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return failWith("cannot replace the file");
    }
    return true;
}

std::string RotationAxes(const Joint& joint) {
    std::string axes;
    for (Channel c : joint.channels) {
        if (IsRotation(c)) {
            axes += static_cast<char>('X' + ChannelAxis(c));
        }
    }
    return axes;
}

Mat3 ChannelRotation(const Joint& joint, const double* values) {
    Mat3 r;
    for (std::size_t i = 0; i < joint.channels.size(); ++i) {
        if (IsRotation(joint.channels[i])) {
            // Multiplying on the right keeps file order: channels Z, Y, X give Rz * Ry * Rx, so a
            // point is turned about X first. The index i counts position channels too, so after
            // three of them the first angle is values[3].
            r = r * AxisRotation(ChannelAxis(joint.channels[i]), values[i]);
        }
    }
    return r;
}

// FRAME must reach at least to firstChannel plus the joint's channel count; the size is not
// checked here.
Transform LocalTransform(const Clip& clip, int joint, ConstFrameRef frame) {
    const Joint& j = clip.joints[static_cast<std::size_t>(joint)];
    Transform t;
    t.translation = j.offset;
    // Leaves before the frame is touched, so a clip without channels works with an empty frame.
    if (j.channels.empty()) {
        return t;
    }
    const double* values = frame.data() + j.firstChannel;
    // Indexed by ChannelAxis. Position values add to the offset and do not replace it: an offset
    // of 90 and a Yposition of 2 give 92.
    double* axis[3] = {&t.translation.x, &t.translation.y, &t.translation.z};
    for (std::size_t i = 0; i < j.channels.size(); ++i) {
        if (IsPosition(j.channels[i])) {
            *axis[ChannelAxis(j.channels[i])] += values[i];
        }
    }
    t.rotation = ChannelRotation(j, values);
    return t;
}

namespace {

// One forward pass is enough because a parent's index is smaller than its child's, so its world
// transform is already there.
std::vector<Transform> Worlds(const Clip& clip, ConstFrameRef frame) {
    std::vector<Transform> world(clip.joints.size());
    for (std::size_t i = 0; i < clip.joints.size(); ++i) {
        Transform local = LocalTransform(clip, static_cast<int>(i), frame);
        int p = clip.joints[i].parent;
        world[i] = p >= 0 ? world[static_cast<std::size_t>(p)] * local : local;
    }
    return world;
}

std::vector<Vec3> Positions(const std::vector<Transform>& world) {
    std::vector<Vec3> out;
    out.reserve(world.size());
    for (const Transform& t : world) {
        out.push_back(t.translation);
    }
    return out;
}

}  // namespace

std::vector<Transform> WorldTransforms(const Clip& clip, std::size_t frame) {
    return Worlds(clip, clip.frames.at(frame));
}

std::vector<Vec3> WorldPositions(const Clip& clip, std::size_t frame) {
    return Positions(WorldTransforms(clip, frame));
}

std::vector<Vec3> WorldPositionsFor(const Clip& clip, ConstFrameRef values) {
    return Positions(Worlds(clip, values));
}

std::vector<Vec3> RestPositions(const Clip& clip) {
    // The vector starts as zeros, so each rotation is the identity and each joint sits at the sum
    // of the offsets above it.
    const std::vector<double> rest(static_cast<std::size_t>(clip.channelCount()));
    return Positions(Worlds(clip, ConstFrameRef(rest.data(), rest.size())));
}

double Height(const Clip& clip) {
    std::vector<Vec3> rest = RestPositions(clip);
    if (rest.empty()) {
        return 0;
    }
    Vec3 lo = rest[0], hi = rest[0];
    for (const Vec3& p : rest) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    double y = hi.y - lo.y;
    if (y > 0) {
        return y;
    }
    // Y has no extent here, so only X and Z are left to compare.
    return std::max({hi.x - lo.x, hi.z - lo.z});
}

Comparison CompareWorldPositions(const Clip& source, const Clip& candidate,
                                 const CompareOptions& options) {
    Comparison c;
    c.sourceFrames = source.frameCount();
    c.candidateFrames = candidate.frameCount();
    c.comparedFrames = std::min(c.sourceFrames, c.candidateFrames);
    std::unordered_map<std::string, int> byName;
    for (std::size_t i = candidate.joints.size(); i-- > 0;) {
        byName[candidate.joints[i].name] = static_cast<int>(i);  // first one wins
    }
    std::vector<std::pair<int, int>> pairs;
    for (std::size_t i = 0; i < source.joints.size(); ++i) {
        auto it = byName.find(options.prefix + source.joints[i].name);
        if (it == byName.end()) {
            c.unmatched.push_back(source.joints[i].name);
        } else {
            pairs.emplace_back(static_cast<int>(i), it->second);
        }
    }
    c.matchedJoints = pairs.size();
    double sum = 0;
    std::size_t count = 0;
    // Without a matched pair the loop is skipped, which saves computing positions that nobody
    // would compare.
    for (std::size_t f = 0; f < c.comparedFrames && !pairs.empty(); ++f) {
        std::vector<Vec3> a = WorldPositions(source, f);
        std::vector<Vec3> b = WorldPositions(candidate, f);
        for (auto [s, k] : pairs) {
            const Vec3& p = a[static_cast<std::size_t>(s)];
            const Vec3& q = b[static_cast<std::size_t>(k)];
            // The scale applies to the source: with a scale of 100, a source x of 1.5 is expected
            // at 150 in the candidate.
            double dx = q.x - options.scale * p.x, dy = q.y - options.scale * p.y,
                   dz = q.z - options.scale * p.z;
            double d2 = dx * dx + dy * dy + dz * dz;
            double d = std::sqrt(d2);
            sum += d2;
            ++count;
            // The empty name lets the first pair in even at distance 0, so identical clips still
            // report a frame and a joint. Among equal errors the earliest stays.
            if (d > c.maxError || c.maxJoint.empty()) {
                c.maxError = d;
                c.maxFrame = f;
                c.maxJoint = source.joints[static_cast<std::size_t>(s)].name;
            }
        }
    }
    // Distances of 3 and 4 give sqrt(25 / 2), about 3.54. With nothing compared the result is 0 as
    // well, so matchedJoints and comparedFrames must be read to tell that from a perfect match.
    c.rmsError = count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
    return c;
}

}  // namespace bvh
