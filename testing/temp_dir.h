// A temporary folder for a test, removed with everything in it at scope exit,
// and reading back what a test's programs wrote there.
#ifndef KVRN_TESTING_TEMP_DIR_H
#define KVRN_TESTING_TEMP_DIR_H

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace kvrntest {

// A fresh folder under $TMPDIR (else /tmp), named PREFIX-XXXXXX. path() is
// empty when it could not be made. Not copyable.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "kvrn-test") {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(&pattern[0]) != nullptr) {
            _path = pattern;
        }
    }
    ~TempDir() {
        if (!_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(_path, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    // NAME inside the folder.
    std::string file(const std::string& name) const { return _path + "/" + name; }

  private:
    std::string _path;
};

// The whole text of the file at PATH; "" when it cannot be read.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace kvrntest

#endif  // KVRN_TESTING_TEMP_DIR_H
