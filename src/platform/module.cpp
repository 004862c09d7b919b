// Loadable modules (`module`) over the dynamic loader: dlopen with RTLD_NOW | RTLD_LOCAL,
// dlsym restricted to the module's own exports (checked with dladdr1 and dlinfo), dlclose.
// The loader's text for a failed load is kept per thread, so a host can log the reason.
// A file given by a path is checked before the loader sees it: the loader maps a file cut
// short as if it were whole, and the process dies on the first touch of the missing part.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>
#include <zor/base.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/elf_check.h"

namespace vodavu {

using namespace zor;

namespace {

// The loader's reason for the last failed load on this thread.
thread_local char t_last_error[512];

void note_error(const char* text) {
    str::nstrcpy(t_last_error, sizeof t_last_error,
                 text != nullptr ? text : "the module could not be loaded");
}

// False, with the reason noted in the loader's words ("PATH: why"), when the file at path
// cannot be mapped whole. A file that cannot be opened is left to the loader, whose text
// for that is what people expect; a name without a slash is one the loader looks up in its
// own search path, not a file here.
bool file_is_whole(const char* path) {
    if (std::strchr(path, '/') == nullptr) return true;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char why[256];
    int r = check_elf_file(fd, why, sizeof why);
    ::close(fd);
    if (r == 0) return true;
    char text[sizeof t_last_error];
    std::snprintf(text, sizeof text, "%s: %s", path, why);
    note_error(text);
    return false;
}

}  // namespace

module::module(const char* path) :m_handle(nullptr) {
    if (path != nullptr) load(path);
}

module::~module() { unload(); }

int module::load(const char* path) {
    // dlopen gives the main program for a null or empty path: that is no module file.
    if (path == nullptr || *path == '\0') {
        note_error("no module path given");
        return ERR_NOT_FOUND;
    }
    if (!file_is_whole(path)) return ERR_NOT_FOUND;
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        note_error(::dlerror());
        return ERR_NOT_FOUND;  // the module already loaded, if any, stays loaded
    }
    if (m_handle != nullptr) ::dlclose(m_handle);
    m_handle = handle;
    return 0;
}

void* module::get_func(const char* name) const {
    if (m_handle == nullptr || name == nullptr || *name == '\0') return nullptr;
    void* sym = ::dlsym(m_handle, name);
    if (sym == nullptr) return nullptr;
    // dlsym also searches the libraries the module depends on (the C library, libzor.so,
    // other plugins): a name only they export is not this module's entry point.
    Dl_info info;
    struct link_map* owner = nullptr;
    struct link_map* self = nullptr;
    if (::dladdr1(sym, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) != 0 &&
        ::dlinfo(m_handle, RTLD_DI_LINKMAP, &self) == 0 && owner != nullptr && owner != self) {
        return nullptr;
    }
    return sym;
}

int module::unload() {
    if (m_handle == nullptr) return 0;
    int r = ::dlclose(m_handle);
    m_handle = nullptr;
    return r == 0 ? 0 : ERR_FAILED;
}

const char* module::last_error() { return t_last_error; }

int module::check_file(const char* path) {
    if (path == nullptr || *path == '\0') {
        note_error("no module path given");
        return ERR_NOT_FOUND;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        char text[sizeof t_last_error];
        std::snprintf(text, sizeof text, "%s: %s", path, std::strerror(errno));
        note_error(text);
        return ERR_NOT_FOUND;
    }
    ::close(fd);
    return file_is_whole(path) ? 0 : ERR_NOT_FOUND;
}

}  // namespace vodavu
