// Small rules of kvrn-serve that the end-to-end tests pin as well.
#ifndef KVRN_APPS_SERVER_SERVE_RULES_H
#define KVRN_APPS_SERVER_SERVE_RULES_H

#include <cstddef>
#include <string>

namespace kvrnserve {

// The file a save request writes: the requested name, with ".bvh" added when
// it lacks it. "" with the reason in *why when the name could reach outside
// the save folder or is no usable file name.
inline std::string SaveFileName(const std::string& name, std::string* why) {
    // A refusal quotes at most this much of the name, so a hostile name
    // cannot flood the log.
    const std::size_t kQuotedChars = 80;
    // Below the usual 255-byte limit of a file name, with room for ".bvh".
    const std::size_t kMaxNameChars = 200;
    auto refuse = [&](const std::string& reason) {
        *why = "\"" + name.substr(0, kQuotedChars) + "\": " + reason;
        return std::string();
    };
    if (name.empty()) {
        return refuse("empty name");
    }
    if (name.size() > kMaxNameChars) {
        return refuse("name too long");
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
        return refuse("a name may not contain path separators");
    }
    if (name.find("..") != std::string::npos || name == ".") {
        return refuse("a name may not contain \"..\"");
    }
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return refuse("a name may not contain control characters");
        }
    }
    const std::string ext = ".bvh";
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
        return name;
    }
    return name + ext;
}

}  // namespace kvrnserve

#endif  // KVRN_APPS_SERVER_SERVE_RULES_H
