// The BVH reader: a streaming tokenizer that tracks line numbers, and an
// iterative parser (no recursion, so nesting depth cannot exhaust the stack).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "bvh/bvh.h"

namespace bvh {
namespace {

// The text is a view into the parsed input, so a token stays valid for as long as that input does,
// even after the lexer moves on. The line is the one the token starts on, counted from 1.
struct Token {
    std::string_view text;  // empty at the end of the input
    long long line = 0;
};

// Splits the text at white space with one token of lookahead. _pos and _line mark what has been
// consumed; peek() scans ahead without moving them, and next() commits the scan. Tokens end at
// white space and nowhere else, so "Hips {" is two tokens and "Hips{" is one.
class Lexer {
  public:
    explicit Lexer(std::string_view text) : _text(text) {}

    Token next() {
        Token t = peek();
        _pos = _peekEnd;
        _line = _peekEndLine;
        _havePeek = false;
        return t;
    }

    // Scans once and keeps the result until next() takes it. The returned reference points at that
    // cache, so its contents change at the first peek() after a next().
    const Token& peek() {
        if (!_havePeek) {
            std::size_t p = _pos;
            long long line = _line;
            while (p < _text.size() && isSpace(_text[p])) {
                line += newlineAt(p);
                ++p;
            }
            std::size_t start = p;
            while (p < _text.size() && !isSpace(_text[p])) {
                ++p;
            }
            _peeked = Token{_text.substr(start, p - start), line};
            _peekEnd = p;
            _peekEndLine = line;
            _havePeek = true;
        }
        return _peeked;
    }

    // Characters not read yet.
    std::size_t remaining() const { return _text.size() - _pos; }

    // The line where the input ends, for errors about missing input.
    long long lastLine() const {
        long long line = _line;
        for (std::size_t p = _pos; p < _text.size(); ++p) {
            line += newlineAt(p);
        }
        return line;
    }

  private:
    static bool isSpace(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    }
    // A line ends at "\n", "\r\n" (counted at the "\n") or a lone "\r".
    int newlineAt(std::size_t p) const {
        if (_text[p] == '\n') {
            return 1;
        }
        // In "a\r\nb" the "\r" gives 0 and the "\n" gives 1, one line end in total; in "a\rb" the
        // "\r" gives 1.
        if (_text[p] == '\r') {
            return (p + 1 < _text.size() && _text[p + 1] == '\n') ? 0 : 1;
        }
        return 0;
    }

    std::string_view _text;
    std::size_t _pos = 0;
    long long _line = 1;
    bool _havePeek = false;
    Token _peeked;
    std::size_t _peekEnd = 0;
    long long _peekEndLine = 1;
};

// Accepts a token only as a whole: "1.5x" is refused because from_chars stops before the "x",
// "1e999" because it is out of range, and "nan" and "inf" because they are not finite. On failure
// *out keeps its old value.
bool ParseDouble(std::string_view s, double* out) {
    // from_chars takes a leading minus but no plus, so one plus is removed here. What follows must
    // not be another sign, or "+-5" would read as -5.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            return false;
        }
    }
    if (s.empty()) {
        return false;
    }
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) {
        return false;
    }
    *out = v;
    return true;
}

// Reads plain decimal digits. For an unsigned type from_chars refuses a sign, so "-3" fails
// instead of wrapping round, and a number too large for the type fails too. Unlike ParseDouble,
// this may change *out and still return false: "12x" stores 12.
bool ParseCount(std::string_view s, unsigned long long* out) {
    if (s.empty()) {
        return false;
    }
    auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseChannel(std::string_view s, Channel* out) {
    static const Channel all[] = {Channel::Xposition, Channel::Yposition, Channel::Zposition,
                                  Channel::Xrotation, Channel::Yrotation, Channel::Zrotation};
    for (Channel c : all) {
        if (s == ChannelName(c)) {
            *out = c;
            return true;
        }
    }
    return false;
}

// Shows a token in a message without flooding it with binary junk.
std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size() && i < 40; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (s.size() > 40) {
        out += "...";
    }
    return out + "\"";
}

constexpr std::size_t kMaxFileBytes = std::size_t(1) << 30;

// A clip with no channels has no data lines to bound its frame count.
constexpr unsigned long long kMaxEmptyFrames = 1000000;

// Fills one clip from one text: hierarchy() collects the joints and counts the channels, then
// motion() uses that count as the width of a frame. A step that fails stores a message through
// fail() and returns false, which its callers pass up at once, so the first error is the one
// reported. An object serves a single parse(), since the lexer position and the channel count are
// not reset.
class Parser {
  public:
    // Keeps a view of the text and a reference to the source name, so both must outlive the
    // parser.
    Parser(std::string_view text, const std::string& source) : _lex(text), _source(source) {}

    // Overwrites the clip from the start. After a syntax error it still holds what was read up to
    // there; after running out of memory it is emptied. *error is written only on failure, and
    // error may be null.
    bool parse(Clip* clip, std::string* error) {
        _clip = clip;
        *_clip = Clip();
        bool ok = false;
        try {
            ok = hierarchy() && motion();
        } catch (const std::bad_alloc&) {
            // Only a clip too large for the memory gets here: say so instead of ending the
            // process, and give the memory back.
            const std::size_t frames = _clip->frames.size();
            const int channels = _channelCount;
            *_clip = Clip();
            fail(_lex.peek().line, "not enough memory for the clip (" + std::to_string(frames) +
                                       " frames of " + std::to_string(channels) +
                                       " channels read)");
        }
        if (!ok && error) {
            *error = _error;
        }
        return ok;
    }

  private:
    bool fail(long long line, const std::string& message) {
        _error = _source + ":" + std::to_string(line) + ": " + message;
        return false;
    }
    // An empty token means that the input has ended and there is nothing to quote, so the message
    // points at the last line instead.
    bool failAt(const Token& t, const std::string& message) {
        if (t.text.empty()) {
            return fail(_lex.lastLine(), message + ", found the end of the file");
        }
        return fail(t.line, message + ", found " + Quote(t.text));
    }
    bool expect(std::string_view word) {
        Token t = _lex.next();
        if (t.text != word) {
            return failAt(t, "expected \"" + std::string(word) + "\"");
        }
        return true;
    }
    bool number(const char* what, double* out) {
        Token t = _lex.next();
        if (!ParseDouble(t.text, out)) {
            return failAt(t, std::string("expected ") + what);
        }
        return true;
    }

    // The rest of the keyword's line, except an opening brace at its end.
    bool jointName(const Token& keyword, std::string* name) {
        name->clear();
        // The name ends at the first token on another line or at a lone "{". The words are joined
        // with one space whatever stood between them, so "ROOT Left   Arm {" gives "Left Arm".
        while (!_lex.peek().text.empty() && _lex.peek().line == keyword.line &&
               _lex.peek().text != "{") {
            if (!name->empty()) {
                *name += ' ';
            }
            *name += std::string(_lex.next().text);
        }
        if (name->empty()) {
            return fail(keyword.line, "expected a joint name after " + Quote(keyword.text));
        }
        for (char c : *name) {
            if (static_cast<unsigned char>(c) < 0x20) {
                return fail(keyword.line, "control character in the joint name " + Quote(*name));
            }
        }
        return true;
    }

    bool offset(Joint* j) {
        return number("the OFFSET x value", &j->offset.x) &&
               number("the OFFSET y value", &j->offset.y) &&
               number("the OFFSET z value", &j->offset.z);
    }

    bool channels(Joint* j) {
        Token n = _lex.next();
        unsigned long long count = 0;
        if (!ParseCount(n.text, &count)) {
            return failAt(n, "expected the number of channels");
        }
        if (count > 6) {
            return fail(n.line, "a joint has at most 6 channels, found " + std::to_string(count));
        }
        for (unsigned long long i = 0; i < count; ++i) {
            Token t = _lex.next();
            Channel c;
            if (!ParseChannel(t.text, &c)) {
                return failAt(t, "expected a channel name (Xposition ... Zrotation)");
            }
            for (Channel have : j->channels) {
                if (have == c) {
                    return fail(t.line, std::string("duplicate channel ") + ChannelName(c));
                }
            }
            j->channels.push_back(c);
        }
        // Channels are numbered across the whole clip in file order. If the root has 6 and the
        // next joint has 3, their firstChannel values are 0 and 6, and the count ends at 9, the
        // width of a frame.
        j->firstChannel = _channelCount;
        _channelCount += static_cast<int>(j->channels.size());
        return true;
    }

    // Reads "NAME {" or "Site {" and the OFFSET/CHANNELS lines after it, and
    // appends the joint.
    bool openJoint(const Token& keyword, int parent, bool endSite) {
        // Built aside and appended at the end, so a joint that fails halfway is not left in the
        // clip.
        Joint j;
        j.parent = parent;
        j.endSite = endSite;
        if (endSite) {
            if (!expect("Site")) {
                return false;
            }
            // An End Site has no name in the file, so it takes its parent's: "LeftToe" gives
            // "LeftToe_End". The parent is an open joint here, so its index is valid.
            j.name = _clip->joints[static_cast<std::size_t>(parent)].name + "_End";
        } else if (!jointName(keyword, &j.name)) {
            return false;
        }
        if (!expect("{") || !expect("OFFSET") || !offset(&j)) {
            return false;
        }
        // An End Site may not have channels. A CHANNELS keyword there is left unread, and
        // hierarchy() then reports it where it expects the closing brace.
        if (!endSite && _lex.peek().text == "CHANNELS") {
            _lex.next();
            if (!channels(&j)) {
                return false;
            }
        } else {
            j.firstChannel = _channelCount;
        }
        // Joints are appended as they open, so a parent comes before its children and its index is
        // smaller than theirs.
        _clip->joints.push_back(std::move(j));
        return true;
    }

    // Keeps a stack of open joint indices: opening a joint pushes, "}" pops. An empty stack at the
    // top of the loop means that t holds a ROOT keyword just read, either the first or the one
    // after a closed root.
    bool hierarchy() {
        if (!expect("HIERARCHY")) {
            return false;
        }
        Token t = _lex.next();
        if (t.text != "ROOT") {
            return failAt(t, "expected \"ROOT\"");
        }
        // Open joints, innermost last.
        std::vector<int> open;
        for (;;) {
            if (open.empty()) {
                if (!openJoint(t, -1, false)) {
                    return false;
                }
                open.push_back(static_cast<int>(_clip->joints.size()) - 1);
            }
            t = _lex.next();
            int top = open.back();
            bool inEndSite = _clip->joints[static_cast<std::size_t>(top)].endSite;
            if (t.text == "}") {
                open.pop_back();
                if (open.empty()) {
                    // The outermost joint has closed, so what follows is another root or the end
                    // of the hierarchy. MOTION is consumed here, and motion() starts at "Frames:".
                    t = _lex.next();
                    if (t.text == "MOTION") {
                        return true;
                    }
                    if (t.text != "ROOT") {
                        return failAt(t, "expected \"ROOT\" or \"MOTION\"");
                    }
                }
            } else if (!inEndSite && (t.text == "JOINT" || t.text == "End")) {
                if (!openJoint(t, top, t.text == "End")) {
                    return false;
                }
                open.push_back(static_cast<int>(_clip->joints.size()) - 1);
            } else if (inEndSite) {
                return failAt(t, "expected \"}\" to close the End Site");
            } else {
                return failAt(t, "expected \"JOINT\", \"End Site\" or \"}\"");
            }
        }
    }

    bool motion() {
        Token t = _lex.next();
        unsigned long long frames = 0;
        if (t.text != "Frames:") {
            return failAt(t, "expected \"Frames:\"");
        }
        t = _lex.next();
        if (!ParseCount(t.text, &frames)) {
            return failAt(t, "expected the number of frames");
        }
        if (_channelCount == 0 && frames > kMaxEmptyFrames) {
            return fail(t.line, "too many frames for a clip without channels");
        }
        if (!expect("Frame") || !expect("Time:")) {
            return false;
        }
        t = _lex.next();
        if (!ParseDouble(t.text, &_clip->frameTime) || !(_clip->frameTime > 0)) {
            return failAt(t, "expected a frame time in seconds greater than 0");
        }
        _clip->frameTimeLine = t.line;
        std::size_t n = static_cast<std::size_t>(_channelCount);
        _clip->frames.setWidth(n);
        // Every value takes at least two characters ("0 "), so the text left bounds the
        // frames worth reserving whatever "Frames:" claims.
        if (n > 0) {
            // With 9 channels and 40 characters left this reserves at most 40 / 18 + 1 = 3 frames,
            // even if the header claims billions. The 1 added covers a last value with no white
            // space after it.
            _clip->frames.reserve(static_cast<std::size_t>(
                std::min<unsigned long long>(frames, _lex.remaining() / (2 * n) + 1)));
        }
        // Starting from the frame time's line holds the first frame to the same rule as the
        // others: it must begin on a later line than what precedes it.
        long long previousLine = t.line;
        for (unsigned long long f = 0; f < frames; ++f) {
            FrameRef values = _clip->frames.append();
            long long line = _lex.peek().line;
            // Without channels a frame has no text, so the checks on n are skipped and the loop
            // just adds the announced number of empty rows.
            if (n > 0 && _lex.peek().text.empty()) {
                return fail(_lex.lastLine(), "the file ends after " + std::to_string(f) +
                                                 " frames, \"Frames:\" says " +
                                                 std::to_string(frames));
            }
            if (n > 0 && line == previousLine) {
                return fail(line, "frame " + std::to_string(f + 1) + " must start on a new line");
            }
            for (std::size_t i = 0; i < n; ++i) {
                // v refers to the lexer's cached token, so it must be used before next() and the
                // following peek() replace it.
                const Token& v = _lex.peek();
                if (v.text.empty() || v.line != line) {
                    return fail(line, "frame " + std::to_string(f + 1) + " has " +
                                          std::to_string(i) + " values, expected " +
                                          std::to_string(n));
                }
                if (!ParseDouble(v.text, &values[i])) {
                    return failAt(v, "expected a number in frame " + std::to_string(f + 1));
                }
                _lex.next();
            }
            if (n > 0 && !_lex.peek().text.empty() && _lex.peek().line == line) {
                return fail(line, "frame " + std::to_string(f + 1) + " has more than " +
                                      std::to_string(n) + " values");
            }
            previousLine = line;
        }
        t = _lex.next();
        if (!t.text.empty()) {
            return fail(t.line, "more data than the " + std::to_string(frames) +
                                    " frames that \"Frames:\" announces");
        }
        return true;
    }

    Lexer _lex;
    const std::string& _source;
    Clip* _clip = nullptr;
    int _channelCount = 0;
    std::string _error;
};

}  // namespace

bool ReadString(std::string_view text, Clip* clip, std::string* error,
                const std::string& sourceName) {
    Parser parser(text, sourceName);
    return parser.parse(clip, error);
}

bool ReadFile(const std::string& path, Clip* clip, std::string* error) {
    auto fail = [&](const char* message) {
        if (error) {
            *error = path + ": " + message;
        }
        return false;
    };
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return fail("is a folder, not a BVH file");
    }
    // A regular file's size is known before reading: refuse a large one at once, and
    // read the others into a buffer of their size.
    std::uintmax_t size = 0;
    const bool regular = std::filesystem::is_regular_file(path, ec);
    if (regular) {
        size = std::filesystem::file_size(path, ec);
        if (!ec && size > kMaxFileBytes) {
            return fail("file too large (over 1 GiB)");
        }
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail("cannot open the file");
    }
    std::string text;
    try {
        if (regular && !ec) {
            text.reserve(static_cast<std::size_t>(size));
        }
        // Read in pieces with a ceiling all the same, so that a device file, a pipe or a
        // file that grows while read cannot exhaust memory.
        char buffer[1 << 16];
        // The last read usually falls short and sets the fail state, yet it still delivers bytes,
        // so gcount() is tested as well. A file of 70000 bytes arrives as 65536 and then 4464.
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
            text.append(buffer, static_cast<size_t>(in.gcount()));
            if (text.size() > kMaxFileBytes) {
                return fail("file too large (over 1 GiB)");
            }
        }
    } catch (const std::bad_alloc&) {
        return fail("not enough memory to read the file");
    }
    // The loop ends the same way at the end of the file and on a read error; bad() tells them
    // apart, so a partly read file is not parsed as if it were complete.
    if (in.bad()) {
        return fail("cannot read the file");
    }
    // The path serves as the source name, so syntax errors begin with the path and the line.
    return ReadString(text, clip, error, path);
}

}  // namespace bvh
