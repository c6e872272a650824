// Configuration files: one text file per name, sections of key=value lines, written whole
// through a temporary file and a rename.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "internal.h"

namespace HostSDK {

namespace {

// Keeps named sets of settings in memory and saves each change to disk at once. An FBConfigFile
// loads its file when constructed, Get answers from that loaded copy, and Set changes the copy and
// then merges the one key into the file's current contents. ConfigMutex orders the threads of this
// process, a lock file orders separate processes, and SdkLock guards the shared folder, error
// handler and write fault settings. The mutex is allocated once and not deleted, so it still
// exists while static objects are destroyed.
std::mutex& ConfigMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

typedef std::map<std::string, std::map<std::string, std::string>> Sections;

// Replaces the characters that would break the line format: line ends, the = that splits key from
// value, and the [ that opens a section. The key a=b is written as a\eb, so Parse does not split
// inside it.
std::string Escape(const std::string& s) {
    std::string r;
    for (char c : s) {
        switch (c) {
            case '\\':
                r += "\\\\";
                break;
            case '\n':
                r += "\\n";
                break;
            case '\r':
                r += "\\r";
                break;
            case '=':
                r += "\\e";
                break;
            case '[':
                r += "\\b";
                break;
            default:
                r += c;
        }
    }
    return r;
}

// Reverses Escape. An unknown escape yields the character after the backslash, which also handles
// the doubled backslash, and a lone backslash at the end is kept.
std::string Unescape(const std::string& s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            r += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'e' ? '=' : c == 'b' ? '[' : c;
        } else {
            r += s[i];
        }
    }
    return r;
}

// Keys ahead of the first section line go to the section with the empty name, lines without = are
// skipped, and a repeated key keeps its last value.
Sections Parse(const std::string& text) {
    Sections out;
    std::string section;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Accepts files with CRLF line ends. A carriage return inside a value is not lost, since
        // Escape writes it as \r.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            // The last ] closes the name, so a section called a]b survives although Escape leaves
            // ] alone. Without any ] the rest of the line is the name.
            std::size_t close = line.rfind(']');
            section = Unescape(
                line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        // The split comes before Unescape, so an escaped = in the key cannot be taken for the
        // separator. An unescaped = later in a hand-written value stays part of the value.
        out[section][Unescape(line.substr(0, eq))] = Unescape(line.substr(eq + 1));
    }
    return out;
}

// Output follows the map order, sorted by section and key. Parse drops comment lines, so they do
// not survive a rewrite.
std::string Format(const Sections& s) {
    std::string r;
    for (auto& sec : s) {
        r += "[" + Escape(sec.first) + "]\n";
        for (auto& kv : sec.second) {
            r += Escape(kv.first) + "=" + Escape(kv.second) + "\n";
        }
        r += "\n";
    }
    return r;
}

bool ReadWhole(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char buf[4096];
    std::size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out->append(buf, n);
    }
    std::fclose(f);
    return true;
}

// Reads errno, so it must be called before another call can change it.
std::string Reason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Creates each missing level in turn: /a/b makes /a and then /a/b. New folders are open to their
// owner alone.
bool MakeDirs(const std::string& dir, std::string* error) {
    if (dir.empty()) {
        *error = "no configuration folder";
        return false;
    }
    std::string cur;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        cur = dir.substr(0, pos);
        if (cur.empty()) {
            continue;
        }
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = Reason("cannot create the folder", cur);
            return false;
        }
    }
    // mkdir also reports EEXIST for a plain file, so the final path is checked to be a folder.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        *error = Reason("cannot use the folder", dir);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        *error = Reason("cannot use the folder", dir);
        return false;
    }
    return true;
}

// Removes the temporary files that writers of PATH which are gone left behind (a write killed
// between creating its temporary file and the rename). REQUIRES: the caller holds PATH's lock
// file, so no other writer is between those steps; a file of a live process is kept anyway.
void RemoveStaleTemporaries(const std::string& dir, const std::string& path) {
    // For a path ending in ui.txt this is ui.txt.tmp., the start of the names WriteAtomically
    // makes.
    const std::string base = path.substr(path.rfind('/') + 1) + ".tmp.";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (struct dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (std::strncmp(name, base.c_str(), base.size()) != 0) {
            continue;
        }
        // NAME.tmp.<pid>.<n>
        char* end = nullptr;
        errno = 0;
        long pid = std::strtol(name + base.size(), &end, 10);
        if (errno != 0 || end == name + base.size() || *end != '.' || pid <= 0) {
            continue;
        }
        const char* n = end + 1;
        // The rest must be digits alone, so ui.txt.tmp.123.0 qualifies while ui.txt.tmp.123.0.bak
        // is left in place.
        if (*n == '\0' || std::strspn(n, "0123456789") != std::strlen(n)) {
            continue;
        }
        if (static_cast<pid_t>(pid) == ::getpid()) {
            continue;
        }
        // Signal 0 sends nothing and just tests whether the process exists. Only ESRCH proves it
        // gone; a process of another user gives EPERM and its file stays.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue;  // alive, or not ours to judge
        }
        ::unlinkat(::dirfd(d), name, 0);
    }
    ::closedir(d);
}

// Writes text to path atomically: a temporary file in the same folder, synced, renamed.
bool WriteAtomically(const std::string& dir, const std::string& path, const std::string& text,
                     std::string* error) {
    // The process id separates processes and the counter separates writes within one, so two
    // writers do not share a temporary file.
    static std::atomic<unsigned> counter{0};
    std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = Reason("cannot create", tmp);
        return false;
    }
    long faultBytes;
    void (*fault)();
    {
        // The fault settings are copied so that the callback runs without SdkLock held.
        SdkGuard g(SdkLock());
        faultBytes = S().faultBytes;
        fault = S().fault;
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        std::size_t chunk = text.size() - done;
        // Stops the write after exactly faultBytes bytes. With 10 and a text of 25, the first
        // chunk is cut to 10 and the next pass calls fault; if that returns, the write fails with
        // EIO. A text of 10 bytes or fewer finishes normally.
        if (fault != nullptr && faultBytes >= 0) {
            if (done >= static_cast<std::size_t>(faultBytes)) {
                fault();
                errno = EIO;
                *error = Reason("cannot write", tmp);
                ok = false;
                break;
            }
            chunk = std::min(chunk, static_cast<std::size_t>(faultBytes) - done);
        }
        // write may take fewer bytes than asked, so done advances by the real count and the loop
        // sends the rest.
        ssize_t n = ::write(fd, text.data() + done, chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = Reason("cannot write", tmp);
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (ok && ::fsync(fd) != 0) {
        *error = Reason("cannot write", tmp);
        ok = false;
    }
    // close runs even after an error, to release the descriptor, but does not overwrite the first
    // error message.
    if (::close(fd) != 0 && ok) {
        *error = Reason("cannot write", tmp);
        ok = false;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        *error = Reason("cannot replace", path);
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself last through a crash. The new file is already in
    // place, so a failure here is not reported.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// Tells the host (or standard error) that a write failed and the file kept its old values.
void ReportWriteFailure(const std::string& path, const std::string& reason) {
    // The handler is copied and called after SdkLock is released, so it may use SDK functions that
    // take that lock.
    std::function<void(const std::string&)> handler;
    {
        SdkGuard g(SdkLock());
        handler = S().configErrorHandler;
    }
    std::string line =
        "settings not saved to " + path + " (" + reason + "); the file keeps its previous values";
    if (handler) {
        handler(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
}

// Keeps the name a single path component inside the configuration folder: ui.main passes, a/b does
// not.
bool ValidName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name != "." && name != ".." &&
           name.find('\0') == std::string::npos;
}

}  // namespace

// Affects objects constructed later; existing ones keep the path they built. An empty string
// brings back the lookup through the environment.
void FBHostSetConfigDirectory(const std::string& directory) {
    SdkGuard g(SdkLock());
    S().configDir = directory;
}

std::string FBHostConfigDirectory() {
    {
        SdkGuard g(SdkLock());
        if (!S().configDir.empty()) {
            return S().configDir;
        }
    }
    // XDG_CONFIG_HOME counts only as an absolute path. HOME comes next, and without either the
    // folder is relative to the working directory.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg == '/') {
        return std::string(xdg) + "/kvrn-host";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return std::string(home) + "/.config/kvrn-host";
    }
    return std::string(".kvrn-host");
}

void FBHostSetConfigErrorHandler(std::function<void(const std::string&)> handler) {
    SdkGuard g(SdkLock());
    S().configErrorHandler = std::move(handler);
}

void FBHostSetConfigWriteFault(long bytes, void (*fault)()) {
    SdkGuard g(SdkLock());
    // A null callback stores -1, which turns the fault off whatever bytes says.
    S().faultBytes = fault ? bytes : -1;
    S().fault = fault;
}

struct FBConfigFile::Impl {
    // Stays false for a refused name; Get then returns defaults and Set fails without touching the
    // disk.
    bool valid = false;
    std::string dir, path;
    // Values by section and key; each value has a stable address for Get.
    std::map<std::string, std::map<std::string, std::unique_ptr<std::string>>> values;
};

FBConfigFile::FBConfigFile(const char* name, bool, bool) : mImpl(new Impl) {
    std::string n = name ? name : "";
    if (!ValidName(n)) {
        return;
    }
    mImpl->valid = true;
    mImpl->dir = FBHostConfigDirectory();
    mImpl->path = mImpl->dir + "/" + n + ".txt";
    std::lock_guard<std::mutex> lock(ConfigMutex());
    std::string text;
    // A file that cannot be opened leaves the values empty, so Get returns its defaults.
    if (ReadWhole(mImpl->path, &text)) {
        for (auto& sec : Parse(text)) {
            for (auto& kv : sec.second) {
                mImpl->values[sec.first][kv.first].reset(new std::string(kv.second));
            }
        }
    }
}

FBConfigFile::~FBConfigFile() {
    delete mImpl;
}

// Answers from memory, so changes saved by others after construction are not seen. The returned
// pointer belongs to this object, and a later Set of the same key can invalidate it. A missing key
// returns defaultValue itself, which is not stored.
const char* FBConfigFile::Get(const char* section, const char* key, const char* defaultValue) {
    std::lock_guard<std::mutex> lock(ConfigMutex());
    auto s = mImpl->values.find(section ? section : "");
    if (s != mImpl->values.end()) {
        auto k = s->second.find(key ? key : "");
        if (k != s->second.end()) {
            return k->second->c_str();
        }
    }
    return defaultValue;
}

// Memory changes before the disk does, so after a failed save Get still returns the new value
// although Set returned false.
bool FBConfigFile::Set(const char* section, const char* key, const char* value, const char*) {
    if (!mImpl->valid || key == nullptr) {
        return false;
    }
    std::string sec = section ? section : "", k = key, v = value ? value : "";
    std::lock_guard<std::mutex> lock(ConfigMutex());
    auto& slot = mImpl->values[sec][k];
    if (slot) {
        *slot = v;
    } else {
        slot.reset(new std::string(v));
    }
    std::string error;
    bool ok = MakeDirs(mImpl->dir, &error);
    if (ok) {
        // Other writers (objects or processes) may have changed other keys: merge into the
        // file as it is now, under a lock file.
        // The lock file is removed again before it is unlocked, so none is left behind; a
        // writer that locked a file removed meanwhile tries again with the one now at the path.
        std::string lockPath = mImpl->path + ".lock";
        int lfd = -1;
        for (int attempt = 0; attempt < 100; ++attempt) {
            lfd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lfd < 0) {
                break;
            }
            while (::flock(lfd, LOCK_EX) != 0 && errno == EINTR) {
            }
            // Compares the locked file with the one now at the path. If the previous holder
            // removed it while this writer waited, the inode differs or the path is gone, and the
            // lock would not exclude a writer using a new file.
            struct stat held, now;
            if (::fstat(lfd, &held) == 0 && ::stat(lockPath.c_str(), &now) == 0 &&
                held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
                break;
            }
            ::close(lfd);
            lfd = -1;
        }
        // The cleanup requires the lock, so it is skipped when none was obtained.
        if (lfd >= 0) {
            RemoveStaleTemporaries(mImpl->dir, mImpl->path);
        }
        std::string text;
        Sections disk;
        if (ReadWhole(mImpl->path, &text)) {
            disk = Parse(text);
        }
        // Just this key is laid over the file's contents. If this object loaded x=1 and another
        // writer has saved x=2 since, setting y=5 leaves x=2 and y=5.
        disk[sec][k] = v;
        ok = WriteAtomically(mImpl->dir, mImpl->path, Format(disk), &error);
        if (lfd >= 0) {
            ::unlink(lockPath.c_str());
            ::flock(lfd, LOCK_UN);
            ::close(lfd);
        }
    }
    // The error handler runs while ConfigMutex is held, and that mutex is not recursive, so a
    // handler must not construct an FBConfigFile or call Get or Set.
    if (!ok) {
        ReportWriteFailure(mImpl->path, error);
    }
    return ok;
}

// Empty when the name was refused.
FBString FBConfigFile::GetFilePath() const {
    return FBString(mImpl->path);
}

}  // namespace HostSDK
