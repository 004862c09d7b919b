// The module file check fed arbitrary bytes as the whole file, from memory and from a real
// file descriptor.
//
// Both forms must agree. A file that is accepted must hold, by arithmetic of its own here,
// every segment's file bytes its program headers name: the promise the loader relies on
// when it maps them.
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/elf_check.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int memory_file() {
    static int fd = ::memfd_create("elf_check_fuzz", MFD_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char why[128];
    const int r = vodavu::check_elf_image(data, size, size, why, sizeof why);
    check(std::memchr(why, '\0', sizeof why) != nullptr);
    check(r == 0 ? why[0] == '\0' : why[0] != '\0');

    if (r == 0) {
        ElfW(Ehdr) h;
        check(size >= sizeof h);
        std::memcpy(&h, data, sizeof h);
        const unsigned __int128 table =
            (unsigned __int128)h.e_phoff + h.e_phnum * sizeof(ElfW(Phdr));
        check(h.e_phnum > 0 && table <= size);
        for (unsigned i = 0; i < h.e_phnum; ++i) {
            ElfW(Phdr) p;
            std::memcpy(&p, data + h.e_phoff + i * sizeof p, sizeof p);
            if (p.p_filesz != 0) check((unsigned __int128)p.p_offset + p.p_filesz <= size);
        }
    }

    const int fd = memory_file();
    if (fd >= 0 && ::ftruncate(fd, 0) == 0 &&
        (size == 0 || ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size))) {
        char file_why[128];
        check(vodavu::check_elf_file(fd, file_why, sizeof file_why) == r);
        check(std::strcmp(why, file_why) == 0);
    }
    return 0;
}
