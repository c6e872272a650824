// Small rules of kvrn-serve that the end-to-end tests pin as well.
#pragma once

#include <string>

namespace kvrnserve {

// The file a save request writes: the requested name, with ".bvh" added when
// it lacks it. "" with the reason in *why when the name could reach outside
// the save folder or is no usable file name.
inline std::string SaveFileName(const std::string& name, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        *why = "\"" + name.substr(0, 80) + "\": " + reason;
        return std::string();
    };
    if (name.empty()) {
        return refuse("empty name");
    }
    if (name.size() > 200) {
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
