// The module file check: the ELF header and the program headers against the file's size.
#include "platform/elf_check.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zor/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vodavu {

using namespace zor;

namespace {

using ehdr = ElfW(Ehdr);
using phdr = ElfW(Phdr);
using shdr = ElfW(Shdr);

#if __ELF_NATIVE_CLASS == 64
constexpr unsigned char native_class = ELFCLASS64;
#else
constexpr unsigned char native_class = ELFCLASS32;
#endif

#if __BYTE_ORDER == __LITTLE_ENDIAN
constexpr unsigned char native_data = ELFDATA2LSB;
#else
constexpr unsigned char native_data = ELFDATA2MSB;
#endif

// The machine the loader of this process accepts; 0 where it is not known here (the
// loader then has the last word).
#if defined(__x86_64__)
constexpr unsigned native_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned native_machine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned native_machine = EM_386;
#elif defined(__arm__)
constexpr unsigned native_machine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned native_machine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr unsigned native_machine = EM_PPC64;
#elif defined(__s390x__)
constexpr unsigned native_machine = EM_S390;
#else
constexpr unsigned native_machine = 0;
#endif

// The format attribute makes the compiler check each caller's arguments against the text: the
// format is parameter 3 and its values start at parameter 4.
int refuse(char* why, size_t why_size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Lets a check write its reason and fail in one return statement. vsnprintf cuts the sentence to
// why_size and still terminates it; with a null or zero-sized why only the code is returned.
int refuse(char* why, size_t why_size, const char* fmt, ...) {
    if (why != nullptr && why_size > 0) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(why, why_size, fmt, ap);
        va_end(ap);
    }
    return ERR_BAD_PARAM;
}

// Whether [offset, offset + size) lies inside [0, limit), without overflow.
bool inside(uint64_t offset, uint64_t size, uint64_t limit) {
    // The first comparison has to come first: it keeps limit - offset from wrapping. With limit
    // 100, offset 90 and size 11 fail because 11 > 10, while offset 100 with size 0 passes. Adding
    // offset and size instead could wrap a huge offset round to a small, acceptable end.
    return offset <= limit && size <= limit - offset;
}

// Used only to word the refusal. Types that fall to the default have their file bytes checked just
// the same.
const char* segment_kind(uint32_t type) {
    switch (type) {
        case PT_LOAD:
            return "loadable segment";
        case PT_DYNAMIC:
            return "dynamic segment";
        case PT_INTERP:
            return "interpreter segment";
        case PT_NOTE:
            return "note segment";
        case PT_TLS:
            return "thread-local segment";
        default:
            return "segment";
    }
}

}  // namespace

// The checks run in dependency order: no header field is used until len is known to cover it, and
// the identification bytes come first because they decide how the rest is laid out. The first
// check that fails supplies the reason.
int check_elf_image(const unsigned char* data, size_t len, uint64_t file_size, char* why,
                    size_t why_size) {
    if (why != nullptr && why_size > 0) why[0] = '\0';
    if (len > file_size) len = static_cast<size_t>(file_size);
    if (file_size == 0) return refuse(why, why_size, "the file is empty");
    if (data == nullptr || len < SELFMAG || std::memcmp(data, ELFMAG, SELFMAG) != 0)
        return refuse(why, why_size, "not an ELF file");
    // Class, byte order and version are single bytes within the first EI_NIDENT, so they can be
    // judged before the whole header is there.
    if (len < EI_NIDENT) {
        return refuse(why, why_size, "cut short inside the ELF header (%zu of %zu bytes)", len,
                      sizeof(ehdr));
    }
    if (data[EI_CLASS] != native_class) {
        return refuse(why, why_size,
                      "an ELF file of another class (%s), this host loads %s modules",
                      data[EI_CLASS] == ELFCLASS32   ? "32-bit"
                      : data[EI_CLASS] == ELFCLASS64 ? "64-bit"
                                                     : "unknown",
                      native_class == ELFCLASS64 ? "64-bit" : "32-bit");
    }
    if (data[EI_DATA] != native_data)
        return refuse(why, why_size, "an ELF file of another byte order");
    if (data[EI_VERSION] != EV_CURRENT)
        return refuse(why, why_size, "an ELF file of unknown version %u", data[EI_VERSION]);
    // Only now is sizeof(ehdr) known to be the right length, since the class matched. A 64-bit
    // file of 40 bytes gets here and is reported as 40 of 64.
    if (len < sizeof(ehdr)) {
        return refuse(why, why_size, "cut short inside the ELF header (%zu of %zu bytes)", len,
                      sizeof(ehdr));
    }
    ehdr h;
    // Copied out rather than cast, because data carries no alignment promise.
    std::memcpy(&h, data, sizeof h);
    if (h.e_type != ET_DYN)
        return refuse(why, why_size, "not a shared object (ELF type %u)", unsigned(h.e_type));
    if (native_machine != 0 && h.e_machine != native_machine) {
        return refuse(why, why_size, "built for another machine (ELF machine %u, this host is %u)",
                      unsigned(h.e_machine), native_machine);
    }
    if (h.e_phnum == 0) return refuse(why, why_size, "no program headers");
    // The loop below steps by sizeof(phdr), so a table with any other stride would be misread.
    if (h.e_phentsize != sizeof(phdr)) {
        return refuse(why, why_size, "program headers of %u bytes, not %zu",
                      unsigned(h.e_phentsize), sizeof(phdr));
    }
    if (h.e_phnum > elf_max_program_headers)
        return refuse(why, why_size, "%u program headers, more than a module has",
                      unsigned(h.e_phnum));
    const uint64_t table = uint64_t(h.e_phnum) * sizeof(phdr);
    if (!inside(h.e_phoff, table, file_size)) {
        return refuse(why, why_size,
                      "cut short inside the program headers (bytes %llu to %llu past the "
                      "end at %llu)",
                      (unsigned long long)h.e_phoff, (unsigned long long)h.e_phoff + table,
                      (unsigned long long)file_size);
    }
    // The table lies in the file but not in the bytes handed over. This test keeps the copies in
    // the loop inside data.
    if (!inside(h.e_phoff, table, len))
        return refuse(why, why_size, "the program headers were not read");

    unsigned loads = 0;
    for (unsigned i = 0; i < h.e_phnum; ++i) {
        phdr p;
        std::memcpy(&p, data + h.e_phoff + uint64_t(i) * sizeof(phdr), sizeof p);
        if (p.p_type == PT_LOAD) {
            ++loads;
            // Memory beyond the file bytes is zero-filled (.bss), so p_memsz may be larger than
            // p_filesz but never smaller.
            if (p.p_filesz > p.p_memsz) {
                return refuse(why, why_size,
                              "loadable segment %u holds more file bytes than memory", i);
            }
        }
        // A segment without file bytes (PT_GNU_STACK, a pure .bss) maps nothing of the file.
        if (p.p_filesz == 0) continue;
        // Applies to every segment type, not just loadable ones. In a file of 0x3000 bytes, offset
        // 0x2000 with 0x1500 file bytes is refused: only 0x1000 remain.
        if (!inside(p.p_offset, p.p_filesz, file_size)) {
            return refuse(why, why_size,
                          "cut short inside %s %u (bytes %llu to %llu past the end at %llu)",
                          segment_kind(p.p_type), i, (unsigned long long)p.p_offset,
                          (unsigned long long)p.p_offset + (unsigned long long)p.p_filesz,
                          (unsigned long long)file_size);
        }
    }
    if (loads == 0) return refuse(why, why_size, "no loadable segment");

    // The section headers come last in a linked file: a file cut after its segments is still
    // not the whole file that was built.
    if (h.e_shoff != 0) {
        if (h.e_shentsize != sizeof(shdr)) {
            return refuse(why, why_size, "section headers of %u bytes, not %zu",
                          unsigned(h.e_shentsize), sizeof(shdr));
        }
        // A count of 0 beside a nonzero offset is ELF's extended numbering, where the real count
        // is kept in the first section header; at least that one entry must then be present.
        const uint64_t sections = uint64_t(h.e_shnum != 0 ? h.e_shnum : 1) * sizeof(shdr);
        if (!inside(h.e_shoff, sections, file_size)) {
            return refuse(why, why_size,
                          "cut short inside the section headers (bytes %llu to %llu past the "
                          "end at %llu)",
                          (unsigned long long)h.e_shoff, (unsigned long long)h.e_shoff + sections,
                          (unsigned long long)file_size);
        }
    }
    return 0;
}

// Reads in at most two passes, first the ELF header, then everything from the start of the file to
// the end of the program header table. The descriptor stays open, and pread leaves its file
// position alone.
int check_elf_file(int fd, char* why, size_t why_size) {
    if (why != nullptr && why_size > 0) why[0] = '\0';
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // The code refuse returns is dropped here: a file that can't be read is ERR_FAILED, not a
        // bad module.
        refuse(why, why_size, "cannot read the file: %s", std::strerror(errno));
        return ERR_FAILED;
    }
    // st_size gives a content length only for regular files, and every later bound rests on it.
    if (!S_ISREG(st.st_mode)) return refuse(why, why_size, "not a regular file");
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // The ELF header says where the program headers are; both are read, no more.
    std::vector<unsigned char> head(sizeof(ehdr));
    size_t want = head.size();
    for (int pass = 0; pass < 2; ++pass) {
        if (want > size) want = static_cast<size_t>(size);
        head.resize(want);
        size_t got = 0;
        while (got < want) {
            ssize_t n = ::pread(fd, head.data() + got, want - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                refuse(why, why_size, "cannot read the file: %s", std::strerror(errno));
                return ERR_FAILED;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        // Shorter than fstat said: the end of the file is where reading ended.
        if (got < want) size = got;
        // Drops the tail that was never filled, so the length passed on counts only bytes really
        // read.
        head.resize(got);
        if (pass == 1 || got < sizeof(ehdr)) break;
        ehdr h;
        std::memcpy(&h, head.data(), sizeof h);
        // check_elf_image refuses both cases from the header alone, so there is no point in
        // reading the table.
        if (h.e_phentsize != sizeof(phdr) || h.e_phnum > elf_max_program_headers) break;
        const uint64_t end = h.e_phoff + uint64_t(h.e_phnum) * sizeof(phdr);
        // An offset past the end is left for check_elf_image to report. Testing it first also
        // means end is used only when the sum can't have wrapped. If end <= want, the table is
        // already in head.
        if (h.e_phoff > size || end <= want) break;
        // With e_phoff 64 and 9 headers of 56 bytes, end is 568 and the second pass reads 568
        // bytes. A table running past the file is read as far as it goes, and the check then names
        // the cut.
        want = static_cast<size_t>(end > size ? size : end);
    }
    // Here size may be lower than fstat reported, so a file that shrank meanwhile is judged by its
    // shorter length.
    return check_elf_image(head.data(), head.size(), size, why, why_size);
}

}  // namespace vodavu
