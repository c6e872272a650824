// Registration of plug-in objects, library objects, and loading plug-ins by path.
#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "internal.h"

namespace HostSDK {

// Keeps the plug-in object registry and the list of live library objects in the shared state S(),
// reached under SdkLock(), and loads plug-in shared objects that fill both. Registering a group
// and entry pair that is already present overwrites its record in place, so a pair stays unique.
// FBHostPlugin::Load maps a file, finds and runs its entry points, then opens the FBLibrary
// objects whose constructors joined the list meanwhile. Destroying the FBHostPlugin closes those
// libraries but leaves the code mapped.
void FBObject_Register(const char* group, const char* entry, const char* description,
                       kFBObjectCreatorFnc creator, bool flag, const char* icon) {
    FBRegistration r;
    r.group = group ? group : "";
    r.entry = entry ? entry : "";
    r.description = description ? description : "";
    r.icon = icon ? icon : "";
    r.flag = flag;
    r.creator = creator;
    SdkGuard g(SdkLock());
    for (auto& e : S().registry) {
        if (e.group == r.group && e.entry == r.entry) {
            e = r;
            return;
        }
    }
    S().registry.push_back(r);
}

void FBObject_Unregister(const char* group, const char* entry) {
    // Null becomes an empty string, as in FBObject_Register, so a record made with a null name can
    // be removed with a null name.
    std::string gr = group ? group : "", en = entry ? entry : "";
    SdkGuard g(SdkLock());
    auto& reg = S().registry;
    reg.erase(
        std::remove_if(reg.begin(), reg.end(),
                       [&](const FBRegistration& r) { return r.group == gr && r.entry == en; }),
        reg.end());
}

std::vector<FBRegistration> FBHostRegistrations() {
    SdkGuard g(SdkLock());
    // The caller gets a copy, so it can walk the result without holding the lock.
    return S().registry;
}

bool FBHostFindRegistration(const char* group, const char* entry, FBRegistration* out) {
    std::string gr = group ? group : "";
    SdkGuard g(SdkLock());
    for (auto& r : S().registry) {
        // A null entry matches the first record of the group in registration order, while a null
        // group matches just records whose group is empty.
        if (r.group == gr && (entry == nullptr || r.entry == entry)) {
            if (out) {
                *out = r;
            }
            return true;
        }
    }
    return false;
}

FBLibrary::FBLibrary() {
    SdkGuard g(SdkLock());
    // An object of a derived class is still under construction here, so its address is stored and
    // nothing is called on it; Load opens it later.
    S().libraries.push_back(this);
}

FBLibrary::~FBLibrary() {
    SdkGuard g(SdkLock());
    auto& l = S().libraries;
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

namespace {

// The names of the dynamic symbols of an ELF file (64-bit, native byte order).
std::vector<std::string> DynamicSymbols(const std::string& path) {
    std::vector<std::string> names;
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened leaves data empty, fails the size test and yields an empty
    // list.
    if (data.size() < sizeof(Elf64_Ehdr) || std::memcmp(data.data(), ELFMAG, SELFMAG) != 0 ||
        data[EI_CLASS] != ELFCLASS64) {
        return names;
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, data.data(), sizeof eh);
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff == 0 ||
        eh.e_shoff + static_cast<std::uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > data.size()) {
        return names;
    }
    auto section = [&](std::size_t i) {
        Elf64_Shdr sh;
        // Headers are copied out because an offset in the file need not be aligned for the struct.
        std::memcpy(&sh, data.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
        return sh;
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = section(i);
        // For a dynamic symbol table, sh_link is the index of the section that holds its names, so
        // it must be a valid index before section() reads it.
        if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= eh.e_shnum ||
            sh.sh_offset + sh.sh_size > data.size()) {
            continue;
        }
        Elf64_Shdr str = section(sh.sh_link);
        if (str.sh_offset + str.sh_size > data.size()) {
            continue;
        }
        std::size_t count = sh.sh_size / sizeof(Elf64_Sym);
        for (std::size_t k = 0; k < count; ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, data.data() + sh.sh_offset + k * sizeof(Elf64_Sym), sizeof sym);
            // An undefined symbol is one the file imports; skipping it keeps the result to names
            // the file itself defines.
            if (sym.st_name >= str.sh_size || sym.st_shndx == SHN_UNDEF) {
                continue;
            }
            const char* s = data.data() + str.sh_offset + sym.st_name;
            // The length is capped at the end of the string table in case the last name has no
            // terminator.
            std::size_t max = str.sh_size - sym.st_name;
            names.emplace_back(s, strnlen(s, max));
        }
    }
    return names;
}

void* Symbol(void* handle, const std::string& name) {
    dlerror();
    return dlsym(handle, name.c_str());
}

}  // namespace

std::unique_ptr<FBHostPlugin> FBHostPlugin::Load(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& m) {
        if (error) {
            *error = m;
        }
        return std::unique_ptr<FBHostPlugin>();
    };
    if (path.empty()) {
        return fail("no plug-in path given");
    }
    // A bare file name is taken relative to the current folder, never looked up in the
    // system's library path.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // Counted before dlopen because static constructors in the plug-in can already create
    // libraries. With 2 before and 3 after, the one at index 2 belongs to this plug-in.
    std::size_t before;
    {
        SdkGuard g(SdkLock());
        before = S().libraries.size();
    }
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps one plug-in's LIBRARY_INIT from being used to resolve another's.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* e = dlerror();
        return fail("cannot load plug-in " + path + ": " + (e ? e : "unknown error"));
    }
    typedef bool (*InitFn)();
    typedef void (*VoidFn)();
    typedef void (*EntryFn)(kFBDllOperation);
    InitFn init = reinterpret_cast<InitFn>(Symbol(handle, "LIBRARY_INIT"));
    if (init == nullptr) {
        // This is the mangled C++ name, for a plug-in that does not export the function as extern
        // "C".
        init = reinterpret_cast<InitFn>(Symbol(handle, "_Z12LIBRARY_INITv"));
    }
    if (init == nullptr) {
        return fail("plug-in " + path + " has no LIBRARY_INIT entry point");
    }
    std::string name;
    std::vector<std::string> symbols = DynamicSymbols(file);
    // All symbols are tried against KdsoInit before EntryPoint is considered. "KdsoInitFoo" gives
    // the name "Foo"; a bare prefix is passed over.
    for (const char* prefix : {"KdsoInit", "EntryPoint"}) {
        for (const std::string& s : symbols) {
            if (s.compare(0, std::strlen(prefix), prefix) == 0 && s.size() > std::strlen(prefix)) {
                name = s.substr(std::strlen(prefix));
                break;
            }
        }
        if (!name.empty()) {
            break;
        }
    }
    VoidFn kinit =
        name.empty() ? nullptr : reinterpret_cast<VoidFn>(Symbol(handle, "KdsoInit" + name));
    EntryFn entry =
        name.empty() ? nullptr : reinterpret_cast<EntryFn>(Symbol(handle, "EntryPoint" + name));
    if (kinit == nullptr && entry == nullptr) {
        return fail("plug-in " + path + " has no library entry point (KdsoInit<name>)");
    }
    if (!init()) {
        return fail("plug-in " + path + ": LIBRARY_INIT failed");
    }
    if (kinit != nullptr) {
        kinit();
    } else {
        // EntryPoint is the fallback, called when there is no KdsoInit function of that name.
        entry(kFBDllLoad);
    }
    std::unique_ptr<FBHostPlugin> plugin(new FBHostPlugin);
    plugin->mPath = path;
    plugin->mName = name;
    plugin->mHandle = handle;
    plugin->mDone = reinterpret_cast<VoidFn>(Symbol(handle, "KdsoDone" + name));
    {
        SdkGuard g(SdkLock());
        auto& l = S().libraries;
        // The clamp keeps the start inside the list if it has shrunk since it was counted.
        plugin->mLibraries.assign(l.begin() + static_cast<long>(std::min(before, l.size())),
                                  l.end());
    }
    for (FBLibrary* lib : plugin->mLibraries) {
        // Each library is opened and made ready before the next one is touched, without the lock
        // held by this function. Returning here also destroys the plugin object, so its destructor
        // runs on the way out.
        if (!lib->LibOpen() || !lib->LibReady()) {
            return fail("plug-in " + path + ": library initialisation failed");
        }
    }
    return plugin;
}

FBHostPlugin::~FBHostPlugin() {
    // Null when the plug-in exports no KdsoDone function for its name.
    if (mDone != nullptr) {
        mDone();
    }
    for (FBLibrary* lib : mLibraries) {
        lib->LibClose();
        lib->LibRelease();
    }
    // The library stays mapped: objects and registrations it made may outlive the host.
}

}  // namespace HostSDK
