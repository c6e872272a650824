// The byte format: value types, packet bodies and the bounded readers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "protocol/kvrn.h"

namespace {

// Yields 0 when the cursor stands at or beyond the end, so the subtraction cannot go negative and
// wrap to a huge size_t.
size_t remaining(const unsigned char* cursor, const unsigned char* end) {
    return cursor < end ? static_cast<size_t>(end - cursor) : 0;
}

void complain(const char* text) {
    fputs(text, stderr);
}

// Type byte of a transform on the wire: only type 1 is a translation.
unsigned char transformChar(int32_t type) {
    return type == KVRNClass::Translation ? 't' : 'r';
}

// Joints from index first on whose records fit after `used` bytes.
size_t jointsThatFit(const KVRNClass::AnimationData& data, size_t first, size_t used,
                     size_t* bodySize) {
    size_t n = 0;
    // Stops at the first record that does not fit instead of trying smaller ones behind it. The
    // joints taken are thus one unbroken run, which lets putAdditionalJoints resume from a plain
    // index.
    for (size_t i = first; i < data.joints.size(); ++i) {
        size_t r = KVRNConnection::jointRecordSize(data.joints[i]);
        if (used + r > KVRNConnection::kMaxBody)
            break;
        used += r;
        ++n;
    }
    *bodySize = used;
    return n;
}

// Appends n decoded records. Joints are added as they are decoded, so a count
// that the bytes cannot back costs nothing; after a failure the joints decoded
// so far (and the failed one) are left behind.
bool getJoints(const unsigned char** cursor, const unsigned char* end, uint16_t n,
               std::vector<KVRNClass::JointData>* joints) {
    // The reservation is capped by how many minimal records the remaining bytes could hold. A
    // count of 65535 with 330 bytes left and 33 bytes per minimal record reserves room for 10 more
    // joints.
    joints->reserve(joints->size() + std::min<size_t>(n, remaining(*cursor, end) /
                                                             KVRNConnection::kJointRecordOverhead));
    for (uint16_t i = 0; i < n; ++i) {
        joints->emplace_back();
        if (!KVRNConnection::_getJointData(cursor, end, &joints->back())) {
            complain("Couldn't get joint data.\n");
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- KVRNClass ----

char KVRNClass::axisChar(Axis a) {
    // Indexing with a - 1 needs XAxis, YAxis and ZAxis to be the consecutive values 1 to 3. NoAxis
    // and out-of-range values become a zero byte, which charAxis turns back into NoAxis.
    static const char table[] = "xyz";
    return a >= XAxis && a <= ZAxis ? table[a - 1] : '\0';
}

// Makes text fit for a one-line message. maxBytes limits the input bytes examined, not the result:
// a control byte grows to four characters, and the "..." comes on top.
std::string KVRNClass::printable(const std::string& text, size_t maxBytes) {
    std::string out;
    size_t n = std::min(text.size(), maxBytes);
    out.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
        // would be taken for control characters. As it is they pass through unchanged, so a cut at
        // maxBytes may split a UTF-8 sequence.
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // An escape such as \x1b takes four characters plus the terminator, so 8 bytes
                    // suffice.
                    char hex[8];
                    snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    if (n < text.size())
        out += "...";
    return out;
}

// Unknown bytes become NoAxis rather than an error, so a record with an odd axis byte is still
// accepted by _getJointData.
KVRNClass::Axis KVRNClass::charAxis(char c) {
    switch (c) {
        case 'x':
            return XAxis;
        case 'y':
            return YAxis;
        case 'z':
            return ZAxis;
        default:
            return NoAxis;
    }
}

// ---- BtBinaryBuffer ----

BtBinaryBuffer::BtBinaryBuffer(const void* data, size_t n) {
    // allocate looks at size() and frees the old array, so both pointers must already be null when
    // this body starts. For n == 0 they stay null, hence the test before memcpy.
    allocate(n);
    if (n)
        memcpy(_begin, data, n);
}

BtBinaryBuffer::BtBinaryBuffer(BtBinaryBuffer&& other) noexcept
    : _begin(other._begin), _end(other._end) {
    // Ownership moves with the pointers; leaving them in both objects would free the array twice.
    other._begin = other._end = nullptr;
}

BtBinaryBuffer& BtBinaryBuffer::operator=(BtBinaryBuffer&& other) noexcept {
    // Without this test, a self-move would free the buffer's own data. After release both members
    // are null, so the swaps hand the array over and leave other empty.
    if (this != &other) {
        release();
        std::swap(_begin, other._begin);
        std::swap(_end, other._end);
    }
    return *this;
}

// Leaves exactly n zeroed bytes on either path, or null pointers for n == 0. Earlier contents are
// lost, and pointers into the old array are invalid once the size changes.
void BtBinaryBuffer::allocate(size_t n) {
    if (n != 0 && n == size()) {
        // Same exact size: the array is reused, so a writer that fills
        // bodies of one size (frames) allocates once.
        memset(_begin, 0, n);
        return;
    }
    // Freeing first also nulls the members, so if new throws, the buffer is empty rather than
    // pointing at freed memory.
    release();
    if (n == 0)
        return;
    _begin = new unsigned char[n]();
    _end = _begin + n;
}

void BtBinaryBuffer::release() {
    delete[] _begin;
    _begin = _end = nullptr;
}

// Reads up to a zero byte that must lie before end, and leaves the cursor just behind it. If there
// is none, cursor and out are both unchanged. A zero byte right at the cursor is a valid empty
// string and consumes one byte.
bool BtBinaryBuffer::getString(const unsigned char** cursor, const unsigned char* end,
                               std::string* out) {
    const unsigned char* p = *cursor;
    size_t n = remaining(p, end);
    const void* zero = n ? memchr(p, 0, n) : nullptr;
    if (!zero)
        return false;
    const unsigned char* z = static_cast<const unsigned char*>(zero);
    out->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(z - p));
    *cursor = z + 1;
    return true;
}

// Writes s.size() + 1 bytes with no bounds check; the caller must have sized the buffer for them,
// as the joint writers do through jointRecordSize.
void BtBinaryBuffer::putString(unsigned char** cursor, const std::string& s) {
    if (!s.empty())
        memcpy(*cursor, s.data(), s.size());
    *cursor += s.size();
    *(*cursor)++ = 0;
}

// ---- joint records ----

size_t KVRNConnection::jointRecordSize(const JointData& joint) {
    // Must match what _putJointData writes byte for byte, since both the body allocation and the
    // length prefix come from it. A transform takes 4 bytes: type, axis and a 2-byte channel. The
    // fixed parts are length 2, two string terminators, rotation order 3, transform count 2 and
    // six floats 24, so 33. "hip" under "root" with 6 transforms gives 3 + 24 + 4 + 33 = 64.
    return joint.name.size() + 4 * joint.transforms.size() + joint.parent_name.size() +
           kJointRecordOverhead;
}

// An empty result means no problem was found; jointProblem and descriptionProblem follow the same
// convention.
std::string KVRNConnection::stringProblem(const char* what, const std::string& s) {
    if (s.find('\0') == std::string::npos)
        return std::string();
    // The receiver would stop at the zero byte and read the rest as the next
    // field: "hip\0ignored" would name "ignored" as the model.
    return std::string(what) + " \"" + KVRNClass::printable(s.substr(0, s.find('\0')), 80) +
           "\" holds a zero byte, which the wire cannot carry";
}

namespace {

// NoAxis is accepted as well, because it has its own form on the wire, the zero byte. The range
// test relies on the four enum values being contiguous.
bool validAxis(KVRNClass::Axis a) {
    return a >= KVRNClass::NoAxis && a <= KVRNClass::ZAxis;
}

// Reports the first problem found. The writers run no such checks themselves, so a description has
// to pass here before it is encoded.
std::string jointProblem(const KVRNClass::JointData& joint) {
    const std::string name = "joint \"" + KVRNClass::printable(joint.name, 80) + "\"";
    std::string p = KVRNConnection::stringProblem("joint name", joint.name);
    if (p.empty())
        p = KVRNConnection::stringProblem("parent name", joint.parent_name);
    if (!p.empty())
        return p;
    // _getJointData refuses a count above 6, so raising kMaxTransforms past that needs the reader
    // changed too.
    if (joint.transforms.size() > KVRNConnection::kMaxTransforms)
        return name + " has " + std::to_string(joint.transforms.size()) + " transforms, at most " +
               std::to_string(KVRNConnection::kMaxTransforms) + " can be sent";
    // Any type but a translation travels as a rotation, as senders rely on.
    for (const KVRNClass::Transform& t : joint.transforms) {
        if (!validAxis(t.axis))
            return name + " has a transform on unknown axis " + std::to_string(t.axis);
    }
    // _putJointData would pad a short list with zero bytes and drop entries beyond the third, so a
    // wrong length is refused here instead of being sent altered.
    if (joint.rotation_order.size() != 3)
        return name + " has " + std::to_string(joint.rotation_order.size()) +
               " rotation axes instead of 3";
    for (KVRNClass::Axis a : joint.rotation_order)
        if (!validAxis(a))
            return name + " has unknown rotation axis " + std::to_string(a);
    if (joint.rest_offset.size() != 3 || joint.rest_rotation.size() != 3)
        return name + " needs 3 rest offset and 3 rest rotation values";
    // The 3 bytes are the header of an 'A' body. A joint that passes therefore fits at least alone
    // in one, which guarantees that putAdditionalJoints advances.
    size_t r = KVRNConnection::jointRecordSize(joint);
    if (r > KVRNConnection::kMaxBody - 3)
        return name + " needs " + std::to_string(r) + " bytes, more than a packet can hold";
    return std::string();
}

}  // namespace

std::string KVRNConnection::descriptionProblem(const AnimationData& data) {
    if (data.joints.size() > kMaxJoints)
        return "description not sent: " + std::to_string(data.joints.size()) + " joints, at most " +
               std::to_string(kMaxJoints) + " can be sent";
    // The channel count is cast to 16 unsigned bits when written, so a negative value has to be
    // caught before that.
    if (data.channel_count < 0 || data.channel_count > kMaxChannels)
        return "description not sent: " + std::to_string(data.channel_count) + " channels, 0 to " +
               std::to_string(kMaxChannels) + " can be sent (a frame must fit one packet)";
    for (const JointData& joint : data.joints) {
        std::string p = jointProblem(joint);
        if (!p.empty())
            return "description not sent: " + p;
    }
    return std::string();
}

void KVRNConnection::_putJointData(const BtBinaryBuffer&, unsigned char** cursor,
                                   const JointData& joint) {
    typedef BtBinaryBuffer B;
    // The length field does not count itself: a record of 64 bytes carries 62.
    B::putU16(cursor, static_cast<uint16_t>(jointRecordSize(joint) - 2));
    B::putString(cursor, joint.name);
    // Exactly three bytes must go out whatever the vector holds, because the reader expects a
    // fixed width. The same goes for the two loops of floats below.
    for (size_t i = 0; i < 3; ++i)
        B::putU8(cursor, static_cast<uint8_t>(KVRNClass::axisChar(i < joint.rotation_order.size()
                                                                      ? joint.rotation_order[i]
                                                                      : KVRNClass::NoAxis)));
    B::putU16(cursor, static_cast<uint16_t>(joint.transforms.size()));
    for (const Transform& t : joint.transforms) {
        B::putU8(cursor, transformChar(t.type));
        B::putU8(cursor, static_cast<uint8_t>(KVRNClass::axisChar(t.axis)));
        B::putU16(cursor, static_cast<uint16_t>(t.channel));
    }
    for (size_t i = 0; i < 3; ++i)
        B::putFloat(cursor, i < joint.rest_offset.size() ? joint.rest_offset[i] : 0.0f);
    for (size_t i = 0; i < 3; ++i)
        B::putFloat(cursor, i < joint.rest_rotation.size() ? joint.rest_rotation[i] : 0.0f);
    B::putString(cursor, joint.parent_name);
}

bool KVRNConnection::_getJointData(const BtBinaryBuffer& buffer, const unsigned char** cursor,
                                   JointData* out) {
    return _getJointData(cursor, buffer.end(), out);
}

// Takes the record's length first and moves the caller's cursor past the whole record before
// decoding any field. The fields are then read through p, so a damaged record cannot run into its
// neighbour.
bool KVRNConnection::_getJointData(const unsigned char** cursor, const unsigned char* end,
                                   JointData* out) {
    typedef BtBinaryBuffer B;
    uint16_t len;
    // The length is compared with the bytes left before p + len is formed, which keeps recEnd
    // inside the buffer.
    if (!B::getU16(cursor, end, &len) || remaining(*cursor, end) < len) {
        complain("Couldn't read joint data buffer.\n");
        return false;
    }
    // The record is read within its own bounds; whatever it holds past the
    // fields is skipped with it.
    const unsigned char* p = *cursor;
    const unsigned char* recEnd = p + len;
    *cursor = recEnd;

    *out = JointData();
    if (!B::getString(&p, recEnd, &out->name)) {
        complain("Couldn't read joint name.\n");
        return false;
    }
    if (remaining(p, recEnd) < 3) {
        complain("Couldn't read rotation order.\n");
        return false;
    }
    // Assigns by index, so a default JointData must already hold three rotation axes; the rest
    // offset and rest rotation below need the same.
    for (size_t i = 0; i < 3; ++i)
        out->rotation_order[i] = KVRNClass::charAxis(char(*p++));
    uint16_t count;
    if (!B::getU16(&p, recEnd, &count)) {
        complain("Couldn't read transform count.\n");
        return false;
    }
    if (count > 6)
        return false;
    out->transforms.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t type, axis;
        uint16_t channel;
        if (!B::getU8(&p, recEnd, &type) || !B::getU8(&p, recEnd, &axis) ||
            !B::getU16(&p, recEnd, &channel))
            return false;
        Transform t;
        // Unlike an unknown axis, an unknown type byte fails the record.
        if (type == 't')
            t.type = KVRNClass::Translation;
        else if (type == 'r')
            t.type = KVRNClass::Rotation;
        else
            return false;
        t.axis = KVRNClass::charAxis(char(axis));
        // Going through int16_t restores the sign: a channel of -1 is written as 0xFFFF and comes
        // back as -1.
        t.channel = static_cast<int16_t>(channel);
        out->transforms.push_back(t);
    }
    for (size_t i = 0; i < 3; ++i)
        if (!B::getFloat(&p, recEnd, &out->rest_offset[i]))
            return false;
    for (size_t i = 0; i < 3; ++i)
        if (!B::getFloat(&p, recEnd, &out->rest_rotation[i]))
            return false;
    return B::getString(&p, recEnd, &out->parent_name);
}

// ---- 'a' and 'A' ----

void KVRNConnection::putAnimationData(BtBinaryBuffer* buffer, const AnimationData& data,
                                      size_t* jointsPut) {
    size_t bodySize;
    // The 7 bytes are the type, the channel count, the count of joints in this body and the total
    // behind the records, 1 + 2 + 2 + 2. A joint too large for the space left gives n == 0 here
    // and travels in an 'A' body.
    size_t n = jointsThatFit(data, 0, 7, &bodySize);
    buffer->allocate(bodySize);
    unsigned char* p = buffer->begin();
    BtBinaryBuffer::putU8(&p, 'a');
    BtBinaryBuffer::putU16(&p, static_cast<uint16_t>(data.channel_count));
    BtBinaryBuffer::putU16(&p, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i)
        _putJointData(*buffer, &p, data.joints[i]);
    // The total covers the whole description, not just this body, so the receiver can tell whether
    // more joints will follow.
    BtBinaryBuffer::putU16(&p, static_cast<uint16_t>(data.joints.size()));
    *jointsPut = n;
}

// jointsSent is both input and output: it starts as the count from putAnimationData and grows with
// each call. With 100 joints and 40 already sent, a body holding 35 leaves it at 75; the
// description is complete once it equals data.joints.size().
void KVRNConnection::putAdditionalJoints(BtBinaryBuffer* buffer, const AnimationData& data,
                                         size_t* jointsSent) {
    size_t bodySize;
    size_t first = *jointsSent;
    // Only the type byte and the joint count precede the records, hence 3.
    size_t n = jointsThatFit(data, first, 3, &bodySize);
    buffer->allocate(bodySize);
    unsigned char* p = buffer->begin();
    BtBinaryBuffer::putU8(&p, 'A');
    BtBinaryBuffer::putU16(&p, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i)
        _putJointData(*buffer, &p, data.joints[first + i]);
    *jointsSent = first + n;
}

// The type byte is not read here, so the cursor must already be past it. On failure out may be
// partly filled.
bool KVRNConnection::getAnimationData(const BtBinaryBuffer& buffer, const unsigned char** cursor,
                                      AnimationData* out, size_t* total) {
    const unsigned char* end = buffer.end();
    uint16_t channels, n;
    if (!BtBinaryBuffer::getU16(cursor, end, &channels)) {
        complain("Couldn't get channel count\n");
        return false;
    }
    out->channel_count = channels;
    if (!BtBinaryBuffer::getU16(cursor, end, &n)) {
        complain("Couldn't get joint count\n");
        return false;
    }
    // getJoints appends, so joints of an earlier description have to go first. getAdditionalJoints
    // leaves this step out because its joints continue the list.
    out->joints.clear();
    if (!getJoints(cursor, end, n, &out->joints))
        return false;
    uint16_t announced;
    if (!BtBinaryBuffer::getU16(cursor, end, &announced)) {
        *total = n;  // senders may leave the total out
        return true;
    }
    // A total equal to n means the description is complete, a larger one that 'A' bodies are to
    // follow. A smaller one contradicts the joints just read.
    if (announced < n) {
        complain("Invalid total joints.\n");
        return false;
    }
    *total = announced;
    return true;
}

bool KVRNConnection::getAdditionalJoints(const BtBinaryBuffer& buffer, const unsigned char** cursor,
                                         AnimationData* out) {
    const unsigned char* end = buffer.end();
    uint16_t n;
    if (!BtBinaryBuffer::getU16(cursor, end, &n)) {
        complain("Couldn't get joint count\n");
        return false;
    }
    // The total from getAnimationData is not known here, so comparing the grown list with it is up
    // to the caller.
    return getJoints(cursor, end, n, &out->joints);
}

// ---- 'f' ----

void KVRNConnection::putFrame(BtBinaryBuffer* buffer, int frameId, const std::vector<float>& values,
                              const Timecode& timecode) {
    bool hasTimecode = timecode.isPresent();
    // Six bytes are the type, the 4-byte id and the timecode length; a timecode adds four. Three
    // values thus take 18 bytes, or 22 with a timecode. The number of values is not written, so
    // the receiver has to know it from the description.
    buffer->allocate(4 * values.size() + (hasTimecode ? 10 : 6));
    unsigned char* p = buffer->begin();
    BtBinaryBuffer::putU8(&p, 'f');
    BtBinaryBuffer::putI32(&p, frameId);
    // Plain locals, so that the byte stores (which may alias anything) need
    // not reload a cursor or the vector's bounds.
    unsigned char* q = p;
    const float* src = values.data();
    const size_t n = values.size();
    for (size_t i = 0; i < n; ++i, q += 4) {
        uint32_t u;
        // Copying the bits into an integer avoids reading a float through a pointer of another
        // type; store32 then fixes the byte layout, and load32 in getFrame reverses it.
        memcpy(&u, &src[i], 4);
        BtBinaryBuffer::store32(q, u);
    }
    p = q;
    if (hasTimecode) {
        // This byte gives the length of what follows; 0 in the other branch stands for no
        // timecode.
        BtBinaryBuffer::putU8(&p, 4);
        BtBinaryBuffer::putU8(&p, timecode.hours);
        BtBinaryBuffer::putU8(&p, timecode.minutes);
        BtBinaryBuffer::putU8(&p, timecode.seconds);
        BtBinaryBuffer::putU8(&p, timecode.frames);
    } else {
        BtBinaryBuffer::putU8(&p, 0);
    }
}

bool KVRNConnection::getFrame(const BtBinaryBuffer& buffer, const unsigned char** cursor,
                              int* frameId, std::vector<float>* values, int count,
                              Timecode* timecode) {
    const unsigned char* end = buffer.end();
    int32_t id;
    // A negative count is refused first, since the casts to size_t below would make it enormous.
    if (count < 0 || !BtBinaryBuffer::getI32(cursor, end, &id))
        return false;
    *frameId = id;
    // The resize comes before the length check, so after a short body values has count elements
    // although none were read from it.
    values->resize(static_cast<size_t>(count));
    if (remaining(*cursor, end) < 4 * static_cast<size_t>(count))
        return false;
    // Checked once for all values above.
    const unsigned char* p = *cursor;
    float* v = values->data();
    for (int i = 0; i < count; ++i, p += 4) {
        uint32_t u = BtBinaryBuffer::load32(p);
        memcpy(&v[i], &u, 4);
    }
    *cursor = p;

    *timecode = Timecode::absent();
    uint8_t length;
    // A body that ends right after the values is accepted like a zero length, and the timecode
    // stays absent.
    if (!BtBinaryBuffer::getU8(cursor, end, &length) || length == 0)
        return true;
    // The length is taken as signed: 1 to 3 are too short, and 128 to 255 turn negative and fail
    // too. With a length of 6 the four known bytes are read and the cursor stops before the other
    // two.
    if (static_cast<int8_t>(length) < 4)
        return false;
    // Decoded into a local so that a body cut off in the middle leaves *timecode absent rather
    // than half filled.
    Timecode tc;
    if (!BtBinaryBuffer::getU8(cursor, end, &tc.hours) ||
        !BtBinaryBuffer::getU8(cursor, end, &tc.minutes) ||
        !BtBinaryBuffer::getU8(cursor, end, &tc.seconds) ||
        !BtBinaryBuffer::getU8(cursor, end, &tc.frames))
        return false;
    *timecode = tc;
    return true;
}

// ---- 'm', 'p', 'j' ----

bool KVRNConnection::getMarkData(const BtBinaryBuffer& buffer, const unsigned char** cursor,
                                 MarkData* out) {
    const unsigned char* end = buffer.end();
    uint8_t type;
    int32_t id;
    if (!BtBinaryBuffer::getU8(cursor, end, &type) || !BtBinaryBuffer::getI32(cursor, end, &id) ||
        !buffer.getString(cursor, &out->name))
        return false;
    // The type byte is judged after the name has been read, so a rejected mark has already
    // overwritten out->name, while type and frame_id keep their old values.
    if (type == 's')
        out->type = KVRNClass::MarkStart;
    else if (type == 'e')
        out->type = KVRNClass::MarkEnd;
    else
        return false;
    out->frame_id = id;
    return true;
}

bool KVRNConnection::getJointPropertyValueData(const BtBinaryBuffer& buffer,
                                               const unsigned char** cursor,
                                               JointPropertyValue* out) {
    // The && chain fixes the wire order of joint, property and value, and stops at the first
    // string without a terminator. Strings read before that remain in out.
    return buffer.getString(cursor, &out->joint_name) &&
           buffer.getString(cursor, &out->property_name) && buffer.getString(cursor, &out->value);
}

bool KVRNConnection::getJointAttachData(const BtBinaryBuffer& buffer, const unsigned char** cursor,
                                        std::string* joint, std::string* model) {
    // The two strings are told apart by their zero bytes alone, so the joint has to come first and
    // each needs its terminator, the last one included.
    return buffer.getString(cursor, joint) && buffer.getString(cursor, model);
}
