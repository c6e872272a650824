// KVRN streaming protocol: the values that travel, the bytes they travel as,
// one connection's framing, and the client and server ends.
#ifndef KVRN_PROTOCOL_KVRN_H
#define KVRN_PROTOCOL_KVRN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net/btsocket.h"
#include "net/nonblockingwriter.h"

// ---------------------------------------------------------------------------
// Packet grammar
//
// All integers are big-endian; u16 is unsigned, i32 two's complement; a float
// is its IEEE-754 single-precision bit pattern sent as a u32; a str is its bytes
// followed by one zero byte (so it cannot hold a zero byte); an axis is one
// byte: 'x', 'y', 'z', or 0 for "no axis" (any other byte reads as 0).
//
//   stream       := header packet*            header: the four bytes "kvrn",
//                                             sent once by the accepting side
//   packet       := size:u16 body[size]       size 1..65535; 0 is invalid
//   body         := code:u8 fields...         trailing bytes are ignored
//
//   'a' animation  := 'a' channels:u16 n:u16 joint[n] total:u16
//                     (a reader accepts a missing total and takes n)
//   'A' more       := 'A' n:u16 joint[n]      continues the last 'a'
//   joint          := len:u16 record[len]     extra record bytes are skipped
//   record         := name:str order:axis[3] t:u16 (t <= 6) xform[t]
//                     rest_offset:float[3] rest_rotation:float[3] parent:str
//   xform          := ('t' | 'r') axis channel:u16
//   'f' frame      := 'f' id:i32 value:float[channels of the description]
//                     (0 | 4 hh:u8 mm:u8 ss:u8 ff:u8)
//                     (hh 255 also means "no timecode"; a reader accepts a
//                     missing length byte, and lengths 5..127 whose bytes
//                     past the four are ignored)
//   'F' ack        := 'F' id:i32
//   'm' mark       := 'm' ('s' | 'e') id:i32 name:str
//   'p' property   := 'p' joint:str property:str value:str
//   'j' attach     := 'j' joint:str model:str   (empty model: detach)
//   's' save       := 's' name:str
//   simple         := 'b' | 'e' | 'r' | '1' | '0' | 'R'
//
// A joint record takes kJointRecordOverhead + name + parent + 4 * t bytes with
// its length field. Descriptions too big for one packet are split into one 'a'
// and as many 'A' as needed, every body at most kMaxBody bytes. A sender refuses
// a body above kMaxBody (its size would wrap) and a description holding a joint
// whose record cannot fit even an otherwise empty 'A'.
// ---------------------------------------------------------------------------

// Namespace of the protocol's value types; base class of KVRNClient and
// KVRNServer so that they name the types unqualified.
class KVRNClass {
  public:
    enum Axis : int32_t { NoAxis = 0, XAxis = 1, YAxis = 2, ZAxis = 3 };

    enum TransformType : int32_t { Translation = 1, Rotation = 2 };

    // One channel: one float that every frame carries for the joint.
    struct Transform {
        int32_t type = 0;  // TransformType
        Axis axis = NoAxis;
        int16_t channel = 0;  // index into every frame's values
    };

    struct JointData {
        std::string name;
        std::vector<Axis> rotation_order = std::vector<Axis>(3, NoAxis);  // always 3
        std::vector<Transform> transforms;                                // at most 6
        std::vector<float> rest_offset = std::vector<float>(3, 0.0f);     // always 3
        std::vector<float> rest_rotation = std::vector<float>(3, 0.0f);   // degrees, always 3
        std::string parent_name;                                          // empty for a root
    };

    // A skeleton description; joints in the sender's order, linked by parent name.
    struct AnimationData {
        std::vector<JointData> joints;
        int32_t channel_count = 0;
    };

    // All four bytes 255 means "no timecode"; present while hours < 255.
    struct Timecode {
        uint8_t hours = 255;
        uint8_t minutes = 255;
        uint8_t seconds = 255;
        uint8_t frames = 255;
        bool isPresent() const { return hours < 255; }
        static Timecode absent() { return Timecode(); }
    };

    enum MarkType : int32_t { MarkStart = 1, MarkEnd = 2 };

    struct MarkData {
        MarkType type = static_cast<MarkType>(0);
        int32_t frame_id = 0;
        std::string name;
    };

    struct JointPropertyValue {
        std::string joint_name;
        std::string property_name;
        std::string value;
    };

    // joint name -> attached scene model name
    typedef std::map<std::string, std::string> JointAttachments;
    // joint name -> (property name -> value)
    typedef std::map<std::string, std::map<std::string, std::string>> JointPropertyValues;

    // 'x', 'y', 'z' for 1..3, the zero character for anything else.
    static char axisChar(Axis a);
    // 1..3 for 'x', 'y', 'z' (lower case only), 0 for anything else.
    static Axis charAxis(char c);

    // Text a peer sent, safe to print on one log line: a backslash, control
    // bytes and DEL become \\, \n, \r, \t or \xHH; longer text is cut
    // after maxBytes input bytes and ends in "...".
    static std::string printable(const std::string& text, size_t maxBytes = 200);
};

// The owned bytes of one packet body. Invariant: begin() <= end(); both are
// null when empty. Readers walk it with their own cursor, always bounded by
// end(). Not copyable; movable.
class BtBinaryBuffer {
  public:
    BtBinaryBuffer() = default;
    explicit BtBinaryBuffer(size_t n) { allocate(n); }
    BtBinaryBuffer(const void* data, size_t n);
    ~BtBinaryBuffer() { release(); }
    BtBinaryBuffer(const BtBinaryBuffer&) = delete;
    BtBinaryBuffer& operator=(const BtBinaryBuffer&) = delete;
    BtBinaryBuffer(BtBinaryBuffer&& other) noexcept;
    BtBinaryBuffer& operator=(BtBinaryBuffer&& other) noexcept;

    // Replaces the contents by n zero bytes (none when n is 0); an array of
    // exactly n bytes already held is reused.
    void allocate(size_t n);
    void release();

    unsigned char* begin() { return _begin; }
    unsigned char* end() { return _end; }
    const unsigned char* begin() const { return _begin; }
    const unsigned char* end() const { return _end; }
    size_t size() const { return static_cast<size_t>(_end - _begin); }
    bool empty() const { return _begin == _end; }

    // Reads a zero-terminated string that ends before end(). Without a zero
    // byte (also at end()) returns false and leaves cursor and out alone.
    bool getString(const unsigned char** cursor, std::string* out) const {
        return getString(cursor, _end, out);
    }
    static bool getString(const unsigned char** cursor, const unsigned char* end, std::string* out);

    // Bounded fixed-width readers: false, cursor unchanged, when fewer bytes
    // than the width remain before end. Inline: frames read one per channel.
    static bool getU8(const unsigned char** cursor, const unsigned char* end, uint8_t* out) {
        if (end - *cursor < 1)
            return false;
        *out = *(*cursor)++;
        return true;
    }
    static bool getU16(const unsigned char** cursor, const unsigned char* end, uint16_t* out) {
        if (end - *cursor < 2)
            return false;
        *out = load16(*cursor);
        *cursor += 2;
        return true;
    }
    static bool getU32(const unsigned char** cursor, const unsigned char* end, uint32_t* out) {
        if (end - *cursor < 4)
            return false;
        *out = load32(*cursor);
        *cursor += 4;
        return true;
    }
    static bool getI32(const unsigned char** cursor, const unsigned char* end, int32_t* out) {
        uint32_t u;
        if (!getU32(cursor, end, &u))
            return false;
        *out = static_cast<int32_t>(u);
        return true;
    }
    static bool getFloat(const unsigned char** cursor, const unsigned char* end, float* out) {
        uint32_t u;
        if (!getU32(cursor, end, &u))
            return false;
        memcpy(out, &u, sizeof u);
        return true;
    }
    // Big-endian loads from bytes the caller has checked.
    static uint16_t load16(const unsigned char* p) {
        return static_cast<uint16_t>((p[0] << 8) | p[1]);
    }
    static uint32_t load32(const unsigned char* p) {
        uint32_t v;
        memcpy(&v, p, 4);
        return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? __builtin_bswap32(v) : v;
    }

    // One swap and one store: the byte-wise form defeats the vectoriser.
    static void store32(unsigned char* p, uint32_t v) {
        if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
            v = __builtin_bswap32(v);
        memcpy(p, &v, 4);
    }

    // Writers at a writing cursor; the caller sized the buffer exactly.
    static void putU8(unsigned char** cursor, uint8_t v) { *(*cursor)++ = v; }
    static void putU16(unsigned char** cursor, uint16_t v) {
        unsigned char* p = *cursor;
        p[0] = static_cast<unsigned char>(v >> 8);
        p[1] = static_cast<unsigned char>(v);
        *cursor = p + 2;
    }
    static void putU32(unsigned char** cursor, uint32_t v) {
        store32(*cursor, v);
        *cursor += 4;
    }
    static void putI32(unsigned char** cursor, int32_t v) {
        putU32(cursor, static_cast<uint32_t>(v));
    }
    static void putFloat(unsigned char** cursor, float v) {
        uint32_t u;
        memcpy(&u, &v, sizeof u);
        putU32(cursor, u);
    }
    // The bytes of s and one zero byte.
    static void putString(unsigned char** cursor, const std::string& s);

  private:
    unsigned char* _begin = nullptr;
    unsigned char* _end = nullptr;
};

// One end of one KVRN TCP connection: owns the socket, sends the header and
// whole packets without blocking, reads the header and whole packets. Gives
// packets no meaning. Not copyable.
//
// Failures are recorded in theExceptObj by the socket layer. Connecting and
// sending leave them recorded for the caller (unless an error handler took
// them); reads always clear them behind results 3 and 7.
//
// Reads never wait for a silent peer without limit unless asked to (wait ==
// true waits for the first byte): once the first byte of a header or packet is
// readable, the rest must arrive within readTimeoutMs(), else the read fails
// as a read error (3 or 7) and the stream position is lost.
class KVRNConnection {
  public:
    typedef KVRNClass::Axis Axis;
    typedef KVRNClass::Transform Transform;
    typedef KVRNClass::JointData JointData;
    typedef KVRNClass::AnimationData AnimationData;
    typedef KVRNClass::Timecode Timecode;
    typedef KVRNClass::MarkType MarkType;
    typedef KVRNClass::MarkData MarkData;
    typedef KVRNClass::JointPropertyValue JointPropertyValue;

    // Told when sending a packet failed, before the socket is closed.
    class ErrorHandler {
      public:
        virtual ~ErrorHandler();
        virtual void sendErrorOccurred(const std::string& message) = 0;
    };

    // The non-blocking writer bound to a connection's socket. Bytes queued for
    // one opening of the socket never reach the next, even when the owner
    // closes the socket behind the connection's back.
    using Writer = BtSocketWriter;

    // checkForHeader results
    enum { kNoHeaderYet = 0, kHeaderValid = 1, kHeaderInvalid = 2, kHeaderReadError = 3 };
    // checkForPacket results
    enum { kPacketInvalid = 4, kPacketRead = 5, kNoPacketYet = 6, kPacketEOF = 7 };

    static const char header_chars[4];  // "kvrn", no terminator on the wire
    static const int kDefaultPort = 4161;
    static const size_t kMaxBody = 65535;
    // Record size of a joint without its strings and transforms, length field included.
    static const size_t kJointRecordOverhead = 33;
    // What the count fields can carry: joints in a description (its u16
    // total), channels in a frame (the largest 'f' body that still fits one
    // packet with a timecode) and transforms of a joint (every reader's limit).
    static const size_t kMaxJoints = 65535;
    static const int kMaxChannels = 16381;
    static const size_t kMaxTransforms = 6;
    static const int kDefaultReadTimeoutMs = 2000;
    static const int kDefaultConnectTimeoutMs = 5000;

    KVRNConnection();
    ~KVRNConnection();
    KVRNConnection(const KVRNConnection&) = delete;
    KVRNConnection& operator=(const KVRNConnection&) = delete;

    void setErrorHandler(ErrorHandler* handler) { _error_handler = handler; }
    ErrorHandler* errorHandler() const { return _error_handler; }

    // How long the rest of a header or packet may take once its first byte is
    // readable; past it the read fails as a read error. Milliseconds, > 0.
    void setReadTimeoutMs(int ms) { _read_timeout_ms = ms > 0 ? ms : 1; }
    int readTimeoutMs() const { return _read_timeout_ms; }
    // How long connectTo may wait for the server to answer, so that a host that
    // drops the connection attempt cannot freeze the caller. Milliseconds, > 0.
    void setConnectTimeoutMs(int ms) { _connect_timeout_ms = ms > 0 ? ms : 1; }
    int connectTimeoutMs() const { return _connect_timeout_ms; }

    BtSocket& socket() { return _socket; }
    const BtSocket& socket() const { return _socket; }
    bool isOpen() const { return _socket.isValid(); }
    // Closes a valid socket and drops the bytes still queued for it.
    void close();
    // The longest a deliberate close waits for queued bytes to leave, in ms.
    static const int kCloseFlushMs = 200;
    // A deliberate close: first sends what is still queued (the last marks of a
    // take, say), waiting at most budgetMs for the peer to take it, then closes.
    // A failed send ends the wait; no error is left recorded.
    void closeAfterSending(int budgetMs = kCloseFlushMs);

    // host is a name or dotted address, optionally ":port" (default 4161).
    // On failure the socket is closed and the error stays recorded.
    bool connectTo(const char* host);
    // The same without waiting for the server: the attempt goes on while the
    // caller does other work and ends in a later checkConnect.
    //   kConnectInProgress  started; ask checkConnect;
    //   kConnectFailed      failed at once (e.g. refused): closed, error recorded;
    //   kConnectBadAddress  malformed address or unknown name: closed, error
    //                       recorded (trying again will not help).
    enum { kConnectInProgress = 8, kConnectMade = 9, kConnectFailed = 10, kConnectBadAddress = 11 };
    int beginConnect(const char* host);
    // One look at the attempt, never waiting: kConnectInProgress, kConnectMade
    // (the socket set up as connectTo leaves it), or kConnectFailed (closed,
    // error recorded; also once connectTimeoutMs has passed, "Error connecting
    // to HOST on port PORT: Connection timed out"). kConnectFailed without an
    // error when no attempt is under way.
    int checkConnect();
    bool isConnecting() const { return _connecting; }
    // Accepts one pending connection of a listening socket. On failure the
    // error stays recorded.
    bool acceptFrom(BtSocket& listening);

    bool sendHeader();
    // 0 nothing to read yet, 1 valid header, 2 invalid or short header, 3 read error.
    int checkForHeader(bool wait);
    // 4 size field 0, 5 packet read into *packet (body only), 6 nothing to read
    // yet, 7 peer closed or read error (including a stalled peer).
    int checkForPacket(BtBinaryBuffer* packet, bool wait);

    int sendBufferedData();
    bool writeBufferIsEmpty() const;
    // Bytes queued because the peer has not taken them yet.
    size_t queuedBytes() const;
    // Bytes handed to the writer (sent or queued) over the object's life; the
    // difference across a step is what that step wrote.
    unsigned long long bytesWritten() const { return _bytes_written; }
    // At most this many bytes may wait for a peer that does not read (0, the
    // default: no limit). A send that would queue more, while bytes are
    // queued already, fails as a failed send does: "Peer does not read: ..."
    // reaches the error handler and the socket is closed.
    void setQueueLimit(size_t bytes) { _queue_limit = bytes; }
    size_t queueLimit() const { return _queue_limit; }

    // Each sends one packet (sendAnimationData: one 'a' and enough 'A'); false
    // when the send failed, after "packet send error", the error handler (which
    // takes the recorded error) and closing the socket. They also fail that
    // way, before sending anything, for what the wire cannot carry:
    // sendAnimationData when descriptionProblem is not "", the string senders
    // for a string with a zero byte, sendMarkPacket for a type other than 1
    // or 2, sendFramePacket for more than kMaxChannels values.
    bool sendAnimationData(const AnimationData& data);
    bool sendFramePacket(int frameId, const std::vector<float>& values, const Timecode& timecode);
    bool sendFrameAckPacket(int frameId);
    bool sendMarkPacket(MarkType type, int frameId, const char* name);
    bool sendJointPropertyPacket(const std::string& joint, const std::string& property,
                                 const std::string& value);
    bool sendJointAttachPacket(const std::string& joint, const std::string& model);
    bool sendSavePacket(const std::string& name);
    bool sendBeginStreamingPacket() { return _sendSimplePacket('b'); }
    bool sendEndStreamingPacket() { return _sendSimplePacket('e'); }
    bool sendBeginRetrievePacket() { return _sendSimplePacket('r'); }
    bool sendOnLinePacket() { return _sendSimplePacket('1'); }
    bool sendOffLinePacket() { return _sendSimplePacket('0'); }
    bool sendFlushPacket() { return _sendSimplePacket('R'); }

    // Frames one body (size field, then body). Bodies above kMaxBody are refused.
    bool _sendPacket(const BtBinaryBuffer& body);

    // ---- encoders and decoders (no connection state) ----
    // Decoders start at *cursor, never read at or past buffer.end(), advance
    // *cursor past what they consumed and return false on malformed input
    // (cursor and output then partly advanced; callers discard both). Work and
    // memory are bounded by the bytes present, not by the counts announced.
    // Failures of the joint record and description decoders print their line
    // on the standard error stream; the others fail silently.

    // Size of a joint's record including its length field.
    static size_t jointRecordSize(const JointData& joint);

    // Checks before sending: "" when the wire carries the value unchanged
    // (the decoder returns exactly what was encoded, except that a transform
    // type other than Translation arrives as Rotation), else one line saying
    // why not. A description fails for more than kMaxJoints joints, a channel
    // count outside 0..kMaxChannels, and any joint with more than
    // kMaxTransforms transforms, an unknown axis, other than 3 rotation axes
    // or rest values, a zero byte in a name, or a record too large for a
    // packet. A string fails when it holds a zero byte (what
    // names it in the message).
    static std::string descriptionProblem(const AnimationData& data);
    static std::string stringProblem(const char* what, const std::string& s);
    static void _putJointData(const BtBinaryBuffer& buffer, unsigned char** cursor,
                              const JointData& joint);
    static bool _getJointData(const BtBinaryBuffer& buffer, const unsigned char** cursor,
                              JointData* out);
    // Record decoder bounded by an explicit end (used by the two above).
    static bool _getJointData(const unsigned char** cursor, const unsigned char* end,
                              JointData* out);

    // 'a' with the leading joints that fit; *jointsPut = how many.
    static void putAnimationData(BtBinaryBuffer* buffer, const AnimationData& data,
                                 size_t* jointsPut);
    // 'A' with the joints from *jointsSent on that fit; adds their number.
    static void putAdditionalJoints(BtBinaryBuffer* buffer, const AnimationData& data,
                                    size_t* jointsSent);
    static bool getAnimationData(const BtBinaryBuffer& buffer, const unsigned char** cursor,
                                 AnimationData* out, size_t* total);
    static bool getAdditionalJoints(const BtBinaryBuffer& buffer, const unsigned char** cursor,
                                    AnimationData* out);

    static void putFrame(BtBinaryBuffer* buffer, int frameId, const std::vector<float>& values,
                         const Timecode& timecode);
    // Resizes *values to count; an absent timecode comes back all 255.
    static bool getFrame(const BtBinaryBuffer& buffer, const unsigned char** cursor, int* frameId,
                         std::vector<float>* values, int count, Timecode* timecode);

    static bool getMarkData(const BtBinaryBuffer& buffer, const unsigned char** cursor,
                            MarkData* out);
    static bool getJointPropertyValueData(const BtBinaryBuffer& buffer,
                                          const unsigned char** cursor, JointPropertyValue* out);
    static bool getJointAttachData(const BtBinaryBuffer& buffer, const unsigned char** cursor,
                                   std::string* joint, std::string* model);

  private:
    void _configureSocket();
    bool _read(BtBinaryBuffer& into);
    // Prints the short-read line unless got == wanted.
    bool _gotAll(int got, int wanted);
    int _readFromSocket(unsigned char* data, unsigned n);
    // Reads the first n bytes of a header or packet under a new read bound:
    // the count (as BtSocket::receive), or BtSocket::kNothingReadable when
    // !wait and nothing is readable yet.
    int _beginRead(unsigned char* data, unsigned n, bool wait);
    // Waits without limit until something is readable (wait == true reads).
    void _waitReadable();
    // Starts the read bound of the header or packet now beginning.
    void _startDeadline();
    int _writeToSocket(const void* data, size_t n);
    bool _sendAdditionalJoints(const AnimationData& data, size_t* jointsSent);
    bool _sendSimplePacket(char code);
    void _packetSendError();
    // A send refused for problem (see descriptionProblem): fails it as a
    // failed send does and returns true; false, doing nothing, for "".
    bool _refuse(const std::string& problem);

    ErrorHandler* _error_handler = nullptr;
    BtSocket _socket;
    Writer _writer;
    int _read_timeout_ms = kDefaultReadTimeoutMs;
    int _connect_timeout_ms = kDefaultConnectTimeoutMs;
    long long _deadline_ms = 0;          // steady clock, milliseconds
    size_t _queue_limit = 0;
    unsigned long long _bytes_written = 0;
    bool _connecting = false;            // an attempt of beginConnect is under way
    long long _connect_deadline_ms = 0;  // when that attempt gives up
    std::string _connect_target;         // "HOST on port PORT", for its time-out
    BtBinaryBuffer _frame_body;          // reused: frames of one description have one size
    // Size field and body of a small packet, so that it leaves in one write.
    std::vector<unsigned char> _packet_bytes;
};

// ---------------------------------------------------------------------------
// The client and server ends
// ---------------------------------------------------------------------------

// The client end. Connects to a server, reads its header, then turns every
// packet into one call of an event operation (the pure virtuals below). It
// never waits unless asked to: the owner polls checkForEvent(false), typically
// until it returns false. Not copyable.
//
// Events run on the caller's thread inside checkForEvent, disconnect and the
// failing requests; they may call the client's requests, and disconnect.
// Every wait on a peer that stalls inside a header or packet is bounded by the
// connection's read time-out (KVRNConnection::setReadTimeoutMs).
class KVRNClient : public KVRNClass {
  public:
    KVRNClient();
    // Closes a valid socket; raises no event.
    virtual ~KVRNClient();
    KVRNClient(const KVRNClient&) = delete;
    KVRNClient& operator=(const KVRNClient&) = delete;

    // Opens the connection to host ("name", "a.b.c.d", optionally ":port";
    // port 4161 by default). Nothing is read yet: later checkForEvent calls
    // read the header. On failure raises _error with the reason and returns
    // false. Connecting while connected drops the old connection silently.
    bool connect(const char* host);
    // The same without waiting for the server, so that a caller on a host
    // thread is never held: the attempt completes in later checkForEvent
    // calls, which then read the header as after connect. False only for an
    // address that is malformed or does not resolve (raises _error). An
    // attempt that fails (refused, unreachable, timed out after the
    // connection's connect time-out) is reported by a later checkForEvent:
    // _error with the reason, then _connectFailed.
    bool beginConnect(const char* host);
    // An attempt of beginConnect is under way (the header step follows it).
    bool isConnecting() const { return _connection.isConnecting(); }
    // Closes the socket, clears the connected, on-line, streaming and
    // retrieving flags and raises _connectionClosed. The last complete
    // description's channel count and any pending description stay.
    void disconnect();
    // One step of the receive loop: reads the header or one packet and raises
    // its event. True when something was handled (a packet, the header, the
    // end of the stream); false when nothing was there to read. With wait
    // true it waits for the next packet instead of returning false.
    bool checkForEvent(bool wait);

    bool isConnected() const { return _header_received; }
    bool isOnLine() const { return _on_line; }
    bool isStreaming() const { return _streaming; }
    bool isRetrieving() const { return _retrieving; }
    // Channel count of the last complete description: every frame's length.
    int channelCount() const { return _channel_count; }

    // Requests. Each sends one packet and changes no client state: the state
    // follows the server's notices. A failed send raises _error with the
    // send error, prints a line and disconnects (raising _connectionClosed);
    // the result is then false.
    bool beginStreaming();
    bool endStreaming();
    bool beginRetrieving();
    bool endRetrieving();  // the same packet as endStreaming
    bool goOnLine();
    bool goOffLine();
    bool flush();
    bool save(const char* name);
    // Type 1 or 2; any other type is refused (false) without sending.
    bool sendMark(MarkType type, int frameId, const char* name);
    // These two only report a failed send by their result (no event); the
    // client then notices the closed connection at the next checkForEvent and
    // disconnects. An empty model name reports a detach. A joint or model name
    // with a zero byte is refused: false, nothing sent, one _error, and the
    // connection stays.
    bool jointAttached(const std::string& joint, const std::string& model);
    bool ackFrame(int frameId);

    // The connection, e.g. to wait on its descriptor or to tune its read
    // time-out. Reading or writing through it bypasses the client's state.
    KVRNConnection& connection() { return _connection; }

  protected:
    // ---- events: an owner derives from KVRNClient and implements all ----
    // The server's header has been read.
    virtual void _connectionEstablished() = 0;
    // disconnect ran (by the owner, after end of stream, or after a failed send).
    virtual void _connectionClosed() = 0;
    // A connection attempt ended without a connection: beginConnect's attempt
    // failed, or the connection closed before a valid header arrived. Follows
    // the _error that gives the reason. The socket is closed; nothing else
    // changes. Owners that retry override it; by default nothing happens.
    virtual void _connectFailed() {}
    // An error; the text is valid only during the call.
    virtual void _error(const char* message) = 0;
    // A description is complete. data is emptied right after the call: copy
    // what is kept.
    virtual void _animationChanged(const AnimationData& data) = 0;
    // An on-line or off-line notice arrived (also when nothing changed).
    virtual void _onLineChanged() = 0;
    // Streaming changed, or a begin-streaming notice arrived.
    virtual void _streamingChanged() = 0;
    // Retrieving changed, or a begin-retrieve notice arrived.
    virtual void _retrievingChanged() = 0;
    // The server attached model to joint; an empty model detaches the joint.
    virtual void _attachJoint(const std::string& joint, const std::string& model) = 0;
    virtual void _setJointPropertyValue(const JointPropertyValue& value) = 0;
    // values holds channelCount() values; timecode is all 255 when absent.
    // Frames arrive whatever the streaming and retrieving flags say.
    virtual void _frameReceived(int frameId, const std::vector<float>& values,
                                const Timecode& timecode) = 0;
    virtual void _markReceived(const MarkData& mark) = 0;

    // Reports the recorded send error through _error, clears it, prints
    // "Disconnecting client because the send failed" and disconnects.
    void _sendFail();
    // The result of a request with failure handling.
    bool _checkSend(bool sent);
    void _checkForHeader(bool wait);
    // Reports an attempt that has failed (true), or false while it is under
    // way, made, or when none was started.
    bool _checkConnecting();
    void _handlePacket(const BtBinaryBuffer& packet);
    void _checkAnimationComplete();

    bool _header_received;
    KVRNConnection _connection;
    bool _on_line;
    bool _streaming;
    bool _retrieving;
    int32_t _channel_count;
    AnimationData _pending_animation_data;
    uint64_t _expected_joints;
    // The reason of an attempt refused inside beginConnect, reported by the
    // next checkForEvent; empty otherwise.
    std::string _failed_attempt;
    // The last frame's values: its storage is reused, so a frame allocates nothing.
    std::vector<float> _frame_values;
};

// The server end. Listens on TCP port 4161, accepts any number of clients,
// greets each (header, current description, attachments, property values,
// on-line notice), streams frames to the clients that asked for them and turns
// the clients' requests into calls of the pure virtuals below. Not copyable.
//
// A concrete server derives from KVRNServer, implements every pure virtual
// (where descriptions, frames, marks, attachments and properties come from,
// and what streaming, retrieving, saving and flushing mean to it) and drives
// the base from one thread: checkForEvent in its loop (or a wait of its own on
// socketFDs() first), and setIsOnLine, setIsRetrieving, sendFrame, sendMark,
// updateAnimationData, sendJointPropertyValues and sendJointAttachments when
// its own state changes.
//
// Sending never blocks: a client that does not read loses frames ("KVRN:
// client busy -- not sending frame N") instead of slowing the others, and once
// more than clientOutputLimit() bytes would wait for it, it is dropped. Each
// client's requests are collected piecewise as their bytes arrive, so no
// client ever makes the loop wait for it; a client whose request stays
// incomplete for its connection's read time-out is dropped.
//
// What the wire cannot carry is never sent: such a send is refused (false,
// nothing sent, one line through _error) and the clients stay connected.
// Attachment requests are kept only for joints of the description the
// client was sent, with model names of at most kMaxModelName bytes, one per
// joint, and only while the client is connected.
class KVRNServer : public KVRNClass {
  public:
    struct ClientData;

    class ClientVisitor {
      public:
        virtual ~ClientVisitor() {}
        virtual void visit(ClientData& client) = 0;
    };
    class ConstClientVisitor {
      public:
        virtual ~ConstClientVisitor() {}
        virtual void visit(const ClientData& client) = 0;
    };

    // One accepted client; owned by the server.
    struct ClientData : public KVRNConnection::ErrorHandler {
        explicit ClientData(KVRNServer* owner) : server(owner) {}
        ClientData(const ClientData&) = delete;
        ClientData& operator=(const ClientData&) = delete;
        // Passes the message to the server's _error.
        void sendErrorOccurred(const std::string& message) override;

        KVRNConnection connection;  // its error handler is this record once accepted
        bool wants_streaming = false;
        bool streaming = false;              // frames are sent to this client
        AnimationData animation_data;        // the last description sent
        JointAttachments joint_attachments;  // reported since that description
        KVRNServer* server;
        // Distinct for every client a server accepts, never reused.
        unsigned long long serial = 0;
        // Request bytes received but not handled yet; the next packet starts
        // at input_at.
        std::vector<unsigned char> input;
        size_t input_at = 0;
        // Steady-clock milliseconds when the first byte of the incomplete
        // packet arrived; -1 when no packet is begun.
        long long packet_began_ms = -1;
        bool input_ended = false;  // end of stream or a read error seen
        int refusals = 0;          // requests refused, for bounding their lines
    };

    KVRNServer();
    // Closes and deletes every client, the last one first; raises no event.
    virtual ~KVRNServer();
    KVRNServer(const KVRNServer&) = delete;
    KVRNServer& operator=(const KVRNServer&) = delete;

    // Starts listening on port 4161 or stops (closing the listening socket);
    // true when there was nothing to do. Failing to listen raises _error and
    // returns false.
    bool setIsListening(bool on);
    bool isListening() const { return _listen_socket.isValid(); }
    // The local port of the listening socket, or -1 when not listening.
    int listeningPort() const;

    // One step of the server loop: accepts one client, handles one packet,
    // drops one client, or moves a client's queued bytes. True when something
    // was handled. Reads only the clients that are readable and never waits
    // for the rest of a request. With wait true it waits, without limit, until
    // something was handled (a readable socket, a writable one with bytes
    // queued, or an incomplete request's time running out); it returns false
    // at once when there is no socket to wait on.
    bool checkForEvent(bool wait);
    // The listening socket's descriptor, then every client's, in list order;
    // closed sockets are left out.
    std::vector<int> socketFDs() const;

    bool isStreaming() const;  // some client is being sent frames
    bool isRetrieving() const { return _retrieving; }
    bool isOnLine() const { return _on_line; }
    int lastFrameAcked() const { return _last_frame_acked; }
    size_t clientCount() const { return _clients.size(); }

    // The read time-out of every client's connection (see
    // KVRNConnection::setReadTimeoutMs), for the clients connected now and
    // those accepted later. The loop reads one client at a time, so this is
    // how long a client stalling inside a request may hold up every other
    // client's frames. Milliseconds, > 0; the connection's default until set.
    void setClientReadTimeoutMs(int ms);
    int clientReadTimeoutMs() const { return _client_read_timeout_ms; }

    // Bytes that may wait for one client that does not read (see
    // KVRNConnection::setQueueLimit), on top of its greeting (or the last
    // description resent to it), which always fits. At least 64 KiB.
    static const size_t kDefaultClientOutputLimit = size_t(4) << 20;
    static const size_t kMinClientOutputLimit = size_t(64) << 10;
    void setClientOutputLimit(size_t bytes);
    size_t clientOutputLimit() const { return _client_output_limit; }
    // Longest model name an attachment request may carry.
    static const size_t kMaxModelName = 1024;

    // Descriptors to wait on for writing: the clients that have bytes queued.
    // A loop that waits on its own (instead of checkForEvent(true)) adds them
    // so that checkForEvent(false) can move the bytes when they may leave.
    std::vector<int> writeFDs() const;
    // Whole requests (or a client's end) have been read but not handled yet:
    // a loop that waits on its own must not wait before checkForEvent.
    bool hasPendingInput() const;

    // Going on line sends '1' to every client, and 'b' to those that want
    // streaming (they start receiving frames); going off line sends 'e' to
    // those and '0' to all. Clients whose send fails stay in the list.
    void setIsOnLine(bool on);
    // Sends 'r' (on) or 'e' (off) to the retrieving client; switching off
    // forgets that client. Without a retrieving client only switching off has
    // an effect (it just clears the flag).
    void setIsRetrieving(bool on);

    // Sends the frame to every streaming client that has nothing queued; a
    // busy client skips this frame, a failed send drops the client. True;
    // false, sending nothing, when the number of values differs from the
    // channel count of the description a streaming client was sent.
    bool sendFrame(int frameId, const std::vector<float>& values, const Timecode& timecode);
    // Sends the mark to every client; a failed send drops the client. True;
    // false, sending nothing, for a type other than 1 or 2.
    bool sendMark(MarkType type, int frameId, const char* name);
    // Sends the current scene state (_getAnimationData) again to every client;
    // a client for which a send fails is dropped.
    void updateAnimationData();
    // Send the map to every client; failures drop nobody. False, sending
    // nothing, for a map holding a string the wire cannot carry.
    bool sendJointPropertyValues(const JointPropertyValues& values);
    bool sendJointAttachments(const JointAttachments& attachments);

  protected:
    // ---- operations a concrete server implements (all of them) ----
    // A client was accepted while no other was connected.
    virtual void _firstClientConnected() = 0;
    // The last client was removed (its record goes when the running
    // operation returns).
    virtual void _lastClientDisconnected() = 0;
    // Listening failed, or a send to a client failed. Valid during the call.
    virtual void _error(const char* message) = 0;
    // Fill the current scene state; all three are empty on entry. A
    // description with fewer than 1 channel is not sent; one the wire cannot
    // carry is reported through _error (once while it stays the same) and
    // not sent, and the clients keep the description they had.
    virtual void _getAnimationData(AnimationData& data, JointAttachments& attachments,
                                   JointPropertyValues& properties) = 0;
    // A client began streaming while no other was streaming.
    virtual void _startStreaming() = 0;
    // The last streaming client ended streaming, or a retrieve request came in
    // while clients were streaming.
    virtual void _stopStreaming() = 0;
    // A client asked to retrieve; it is _retrieving_client now. The concrete
    // server answers with setIsRetrieving(true), delivers the frames, and ends
    // with setIsRetrieving(false).
    virtual void _startRetrieving() = 0;
    // The retrieving client asked to stream, or an end request arrived while a
    // retrieval was requested or running.
    virtual void _stopRetrieving() = 0;
    virtual void _markReceived(const MarkData& mark) = 0;
    // Some client's joint_attachments changed (see _masterClient).
    virtual void _jointAttachmentsChanged() = 0;
    // A client asked to go on line (true) or off line (false).
    virtual void _onLineRequested(bool on) = 0;
    // _requesting_client says whose request it is.
    virtual void _save(const std::string& name) = 0;
    virtual void _flush() = 0;

    // The first client with reported attachments, else the first client, else
    // null.
    ClientData* _masterClient();

    // Listens on port (0 picks a free one, see listeningPort) at every local
    // address, or at localAddress only (e.g. "127.0.0.1"). Failing raises
    // _error and returns false. A concrete server may call it instead of
    // setIsListening(true) to use another port.
    bool _startListeningOnPort(int port, const char* localAddress = nullptr);
    void _stopListening();
    void _acceptClient();
    // Greets a client whose socket is connected already (accepted, or one end
    // of a socket pair) and adds it; null, the socket closed, when the greeting
    // failed.
    ClientData* _addConnectedClient(BtSocket&& socket);
    // Takes bytes as if the client had sent them (the socket path reads into
    // the same place); checkForEvent then handles the packets they complete.
    void _receiveBytes(ClientData* client, const unsigned char* data, size_t n);
    // Closes the client and removes it from _clients; the record is deleted
    // when the running public operation returns. Does nothing for a record
    // that is no longer in the list.
    void _disconnect(ClientData* client);
    bool _hasClient(const ClientData* client) const;
    // False (and the client dropped) when a failed send closed its socket
    // earlier: such a client is dropped the next time the server sends to it.
    bool _dropIfClosed(ClientData* client);
    void _handlePacket(const BtBinaryBuffer& packet, ClientData* client);
    void _handleBeginStreaming(ClientData* client);
    void _handleEndStreaming(ClientData* client);
    bool _sendAnimationData(ClientData* client);
    bool _sendAnimationData(AnimationData& data, ClientData* client);
    bool _sendJointAttachments(const JointAttachments& attachments, ClientData* client);
    bool _sendJointPropertyValues(const JointPropertyValues& values, ClientData* client);
    void _sendErrorOccurred(ClientData* client, const std::string& message);
    // Reports an error left recorded by a client's connection (a flush of its
    // queued bytes that failed) and drops the client. True if it did.
    bool _dropOnRecordedError(ClientData* client);
    void _closeConnections();

    // Both visit a copy of the client list in list order, skipping clients
    // that an earlier visit removed.
    void _visitClients(ClientVisitor& visitor);
    void _visitClients(ConstClientVisitor& visitor) const;

    class IsStreamingVisitor : public ConstClientVisitor {
      public:
        void visit(const ClientData& client) override;
        bool result = false;
    };
    class SetIsOnLineVisitor : public ClientVisitor {
      public:
        SetIsOnLineVisitor(KVRNServer* s, bool o) : server(s), on(o) {}
        void visit(ClientData& client) override;
        KVRNServer* server;
        bool on;
    };
    class SendJointPropertiesVisitor : public ClientVisitor {
      public:
        SendJointPropertiesVisitor(KVRNServer* s, const JointPropertyValues& v)
            : server(s), values(v) {}
        void visit(ClientData& client) override;
        KVRNServer* server;
        const JointPropertyValues& values;
    };
    class SendJointAttachmentsVisitor : public ClientVisitor {
      public:
        SendJointAttachmentsVisitor(KVRNServer* s, const JointAttachments& a)
            : server(s), attachments(a) {}
        void visit(ClientData& client) override;
        KVRNServer* server;
        const JointAttachments& attachments;
    };

    std::vector<ClientData*> _clients;  // in order of acceptance; owned
    // The client whose request is being handled, else null.
    ClientData* _requesting_client = nullptr;
    bool _on_line;
    ClientData* _retrieving_client;
    bool _retrieving;
    int32_t _last_frame_acked;
    BtSocket _listen_socket;

  private:
    class Operation;
    void _deleteDropped();
    // Reports a refused send through _error unless it was the last one
    // reported.
    void _reportRefusal(const std::string& problem);
    // Logs a refused request of the client (a bounded number per client).
    void _refuseRequest(ClientData* client, const std::string& why);
    bool _acceptAttachment(ClientData* client, const std::string& joint, const std::string& model);
    // The limit of a client's queue after a greeting or description of n bytes.
    void _limitOutput(ClientData* client, unsigned long long n);
    // The steps of checkForEvent.
    bool _handleBufferedPacket();
    bool _dropStalled(long long now);
    // Milliseconds until the first incomplete request runs out of time; -1: none.
    int _msUntilStall(long long now) const;
    bool _pollSockets(int timeoutMs);
    bool _serviceReady();
    // Reads what client has sent now; false when it was dropped.
    bool _readInput(ClientData* client);
    // Whether client's input holds a whole packet; then *size is its body size.
    static bool _packetComplete(const ClientData* client, size_t* size);

    struct Ready {
        ClientData* client;  // null for the listening socket
        short events;
    };
    // What the last poll found ready and nothing has handled yet; cleared
    // whenever a client goes, so that it never names a deleted record.
    std::vector<Ready> _ready;
    size_t _next_client = 0;  // where the next search for a whole packet starts
    unsigned long long _next_serial = 1;
    std::string _last_refusal;
    size_t _client_output_limit = kDefaultClientOutputLimit;

    // Dropped clients whose records wait for the running operation to end.
    std::vector<ClientData*> _dropped;
    int _operation_depth = 0;
    int _client_read_timeout_ms = KVRNConnection::kDefaultReadTimeoutMs;
};

#endif  // KVRN_PROTOCOL_KVRN_H
