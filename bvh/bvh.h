// BVH motion clips: reader, writer, forward kinematics and comparison.
//
// Standalone (standard library only) so that the server, the host and the
// tests can all use it without pulling in the rest of the project.
//
// Conventions used throughout, the ones BVH readers use:
//  - column vectors: a point p maps to M * p;
//  - a joint's local transform is T(offset + position channels) * R, where R
//    is the product, left to right in file order, of the joint's rotation
//    channels, each a rotation about its axis by the channel value in degrees;
//  - a joint's world transform is its parent's world transform times its
//    local transform.
#ifndef KVRN_BVH_BVH_H
#define KVRN_BVH_BVH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bvh {

enum class Channel : std::uint8_t {
    Xposition,
    Yposition,
    Zposition,
    Xrotation,
    Yrotation,
    Zrotation
};

// "Xposition", ..., "Zrotation".
const char* ChannelName(Channel c);
inline bool IsRotation(Channel c) {
    return c >= Channel::Xrotation;
}
inline bool IsPosition(Channel c) {
    return c <= Channel::Zposition;
}
// 0 for X, 1 for Y, 2 for Z.
inline int ChannelAxis(Channel c) {
    return static_cast<int>(c) % 3;
}

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

// Row-major 3x3 matrix acting on column vectors: m[row][col].
struct Mat3 {
    double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

Mat3 operator*(const Mat3& a, const Mat3& b);
Vec3 operator*(const Mat3& a, const Vec3& v);

// Rotation about axis 0/1/2 (X/Y/Z) by DEGREES, right-handed.
Mat3 AxisRotation(int axis, double degrees);

// A rigid transform: p -> rotation * p + translation.
struct Transform {
    Mat3 rotation;
    Vec3 translation;
};

Transform operator*(const Transform& a, const Transform& b);

struct Joint {
    std::string name;  // an End Site is named after its parent with the suffix "_End"
    int parent = -1;   // index into Clip::joints, always smaller than this joint's index
    Vec3 offset;
    std::vector<Channel> channels;  // in file order
    bool endSite = false;           // an End Site: no channels, no children
    int firstChannel = 0;           // index of channels[0] within a frame
};

// One frame's values inside a FrameTable: valid until the table changes size.
// Converts to a std::vector<double> (a copy) where one is wanted.
template <class T>
class BasicFrameRef {
  public:
    BasicFrameRef() = default;
    BasicFrameRef(T* data, std::size_t size) : _data(data), _size(size) {}
    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    T* data() const { return _data; }
    T* begin() const { return _data; }
    T* end() const { return _data + _size; }
    T& operator[](std::size_t i) const { return _data[i]; }
    operator std::vector<double>() const { return std::vector<double>(begin(), end()); }
    operator BasicFrameRef<const T>() const { return {_data, _size}; }

  private:
    T* _data = nullptr;
    std::size_t _size = 0;
};
using FrameRef = BasicFrameRef<double>;
using ConstFrameRef = BasicFrameRef<const double>;

bool operator==(ConstFrameRef a, ConstFrameRef b);
inline bool operator!=(ConstFrameRef a, ConstFrameRef b) {
    return !(a == b);
}

// A clip's frames in one contiguous array of width() values per frame, so that a
// frame costs its values and nothing more. The first frame added sets the width
// (clear() forgets it); every later frame must have as many values.
class FrameTable {
  public:
    template <class Ref>
    class Iterator {
      public:
        Iterator(const FrameTable* table, std::size_t index) : _table(table), _index(index) {}
        // The frame at this position; the reference lives as long as the iterator.
        Ref& operator*() {
            _ref = Ref(const_cast<double*>(_table->_values.data()) + _index * _table->_width,
                       _table->_width);
            return _ref;
        }
        Iterator& operator++() {
            ++_index;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return _index != other._index; }
        bool operator==(const Iterator& other) const { return _index == other._index; }

      private:
        const FrameTable* _table;
        std::size_t _index;
        Ref _ref;
    };

    std::size_t size() const { return _count; }
    bool empty() const { return _count == 0; }
    std::size_t width() const { return _width; }

    FrameRef operator[](std::size_t f) { return {_values.data() + f * _width, _width}; }
    ConstFrameRef operator[](std::size_t f) const { return {_values.data() + f * _width, _width}; }
    // Throws std::out_of_range past the last frame.
    ConstFrameRef at(std::size_t f) const;
    FrameRef front() { return (*this)[0]; }
    FrameRef back() { return (*this)[_count - 1]; }
    ConstFrameRef front() const { return (*this)[0]; }
    ConstFrameRef back() const { return (*this)[_count - 1]; }

    Iterator<FrameRef> begin() { return {this, 0}; }
    Iterator<FrameRef> end() { return {this, _count}; }
    Iterator<ConstFrameRef> begin() const { return {this, 0}; }
    Iterator<ConstFrameRef> end() const { return {this, _count}; }

    // Sets the width of an empty table; REQUIRES: empty().
    void setWidth(std::size_t width);
    // Appends a frame of zeros and returns it. Throws std::bad_alloc like vector.
    FrameRef append();
    // Appends a copy; throws std::invalid_argument when the width differs.
    void push_back(ConstFrameRef values);
    void push_back(FrameRef values) { push_back(ConstFrameRef(values)); }
    void push_back(const std::vector<double>& values) {
        push_back(ConstFrameRef(values.data(), values.size()));
    }
    template <class It>
    void emplace_back(It first, It last) {
        std::vector<double> v(first, last);
        push_back(v);
    }
    void pop_back();
    // Keeps the first n frames, or adds frames of zeros up to n.
    void resize(std::size_t n);
    void reserve(std::size_t frames);
    void clear();

  private:
    std::vector<double> _values;
    std::size_t _width = 0;
    std::size_t _count = 0;
    bool _widthSet = false;
};

struct Clip {
    // Depth-first in file order: every parent comes before its children. A file
    // may hold several roots.
    std::vector<Joint> joints;
    double frameTime = 0;  // seconds, > 0 once read
    // The line of the frame time in the text it was read from; 0 otherwise.
    long long frameTimeLine = 0;
    // frames.size() is the frame count; each frame has channelCount() values,
    // the joints' channels one after another in joint order.
    FrameTable frames;

    std::size_t frameCount() const { return frames.size(); }
    int channelCount() const;
    double frameRate() const { return frameTime > 0 ? 1.0 / frameTime : 0.0; }
    // Index of the joint named NAME, or -1.
    int findJoint(std::string_view name) const;
};

// Parsing. On failure these return false, leave *clip unspecified and set
// *error to "SOURCE:LINE: message" (SOURCE is the path, or SOURCE_NAME for
// text). Any input is safe: malformed, truncated, binary or deeply nested.
// CRLF and CR line ends are accepted. Numbers must be finite. ReadFile
// refuses folders and files over 1 GiB (before reading them). Memory running
// out while reading is an error like the others ("not enough memory ...").
// The frames take 8 bytes per value in one block, reserved from what the
// text can hold, beside the text itself.
bool ReadString(std::string_view text, Clip* clip, std::string* error,
                const std::string& sourceName = "<string>");
bool ReadFile(const std::string& path, Clip* clip, std::string* error);

// Checks what a reader relies on (parents before children, channel indexes,
// every frame the right length, frameTime > 0); returns "" or a message.
// Used by the writer and handy for clips built in code.
std::string Validate(const Clip& clip);

struct WriteOptions {
    int decimals = 6;  // digits after the point for OFFSET and frame values
};

// The clip as BVH text (tabs, one frame per line, "\n" line ends). A joint
// flagged endSite is written as "End Site". REQUIRES: Validate(clip) is "".
std::string WriteString(const Clip& clip, const WriteOptions& options = {});
// Writes via a temporary file renamed into place; false and *error on failure
// (an invalid clip included).
bool WriteFile(const std::string& path, const Clip& clip, std::string* error,
               const WriteOptions& options = {});

// The axis letters of the joint's rotation channels in file order,
// e.g. "ZYX" for Zrotation Yrotation Xrotation; "" when it has none.
std::string RotationAxes(const Joint& joint);

// The rotation that the joint's rotation channels build from VALUES, which
// holds one value per channel of the joint (position values are skipped).
Mat3 ChannelRotation(const Joint& joint, const double* values);
// T(offset + position channels) * R for the joint in FRAME (channelCount() values).
Transform LocalTransform(const Clip& clip, int joint, ConstFrameRef frame);
inline Transform LocalTransform(const Clip& clip, int joint, const std::vector<double>& frame) {
    return LocalTransform(clip, joint, ConstFrameRef(frame.data(), frame.size()));
}
// World transforms of every joint for FRAME (REQUIRES: frame < frameCount()).
std::vector<Transform> WorldTransforms(const Clip& clip, std::size_t frame);
// World positions of every joint for FRAME.
std::vector<Vec3> WorldPositions(const Clip& clip, std::size_t frame);
// World positions of every joint for VALUES, one frame's channelCount()
// values that need not be stored in the clip (a frame that arrives live).
std::vector<Vec3> WorldPositionsFor(const Clip& clip, ConstFrameRef values);
// World positions of the rest pose (all channels zero).
std::vector<Vec3> RestPositions(const Clip& clip);

// The skeleton's height: the vertical (Y) extent of the rest pose, or its
// largest extent on any axis when the Y extent is zero (a Z-up clip or a flat
// one). 0 only for a skeleton whose joints all coincide. Meant for
// tolerances, e.g. 1e-4 * Height(clip).
double Height(const Clip& clip);

struct CompareOptions {
    // The candidate joint matching source joint "Hips" is named prefix + "Hips".
    std::string prefix;
    // Candidate positions are compared with scale * source positions.
    double scale = 1.0;
};

struct Comparison {
    std::size_t sourceFrames = 0;
    std::size_t candidateFrames = 0;
    std::size_t comparedFrames = 0;  // min of the two
    std::size_t matchedJoints = 0;
    std::vector<std::string> unmatched;  // source joints with no candidate joint
    double maxError = 0;                 // largest distance, in candidate units
    double rmsError = 0;                 // over every matched joint of every compared frame
    std::size_t maxFrame = 0;            // frame (0-based) of the largest error
    std::string maxJoint;                // source joint name of the largest error
};

// World positions of SOURCE and CANDIDATE, frame by frame over the frames they
// both have, for every source joint that has a candidate joint by name.
Comparison CompareWorldPositions(const Clip& source, const Clip& candidate,
                                 const CompareOptions& options = {});

}  // namespace bvh

#endif  // KVRN_BVH_BVH_H
