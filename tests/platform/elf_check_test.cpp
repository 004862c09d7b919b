// The module file check: a real module built by the test build, cut short at every boundary
// its headers name, and headers made bogus one field at a time.
#include "platform/elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>
#include <zor/base.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace zor;

namespace {

using bytes = std::vector<unsigned char>;

// A file that cannot be opened gives an empty vector instead of an error, because the iterators of
// a failed stream are at their end at once. The size of the result therefore has to be checked
// before header_of copies from it.
bytes read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Needs at least sizeof h bytes in b and does not check for them. The copy avoids reading the byte
// buffer through a header pointer, which alignment and aliasing rules would not allow.
ElfW(Ehdr) header_of(const bytes& b) {
    ElfW(Ehdr) h;
    std::memcpy(&h, b.data(), sizeof h);
    return h;
}

// i must be below e_phnum and the whole table must lie inside b. Entries are stepped by sizeof p,
// not by e_phentsize: in a 64-bit file with e_phoff 64 and 56-byte entries, entry 2 is read at 64
// + 2 * 56 = 176.
ElfW(Phdr) segment_of(const bytes& b, unsigned i) {
    ElfW(Ehdr) h = header_of(b);
    ElfW(Phdr) p;
    std::memcpy(&p, b.data() + h.e_phoff + i * sizeof p, sizeof p);
    return p;
}

// check_elf_image over the first len bytes as a whole file of that size.
int check_cut(const bytes& b, size_t len, std::string& why) {
    char text[256];
    int r = vodavu::check_elf_image(b.data(), len, len, text, sizeof text);
    // Copied whatever the result, so the check has to leave a terminated text on success too; the
    // callers expect it to be empty then.
    why = text;
    return r;
}

struct cut {
    std::string what;
    size_t len;
    // Matched as a substring of the message. The null of an accepted cut also selects the expected
    // result code in both tests that walk this table.
    const char* reason;  // part of the reason; null: accepted
};

// The boundaries of the fixture module: inside the ELF header, inside the program headers,
// inside and at the end of each loadable segment, inside the section headers, whole.
std::vector<cut> cuts_of(const bytes& b) {
    ElfW(Ehdr) h = header_of(b);
    // Offsets come from the module's own header, so the table follows whatever layout the linker
    // chose. With a 64-byte ELF header and nine 56-byte program headers the table ends at 64 + 504
    // = 568, and the cut in the last program header is at 567. The row at b.size() - 1 relies on
    // the section headers being the last thing in the file.
    std::vector<cut> cuts = {
        {"empty", 0, "empty"},
        {"inside the magic", 3, "not an ELF file"},
        {"inside the identification", 10, "inside the ELF header"},
        {"inside the ELF header", sizeof h - 1, "inside the ELF header"},
        {"ELF header only", sizeof h, "inside the program headers"},
        {"inside the first program header", h.e_phoff + 20, "inside the program headers"},
        {"inside the last program header", h.e_phoff + h.e_phnum * sizeof(ElfW(Phdr)) - 1,
         "inside the program headers"},
        {"one byte short of the section headers' end", b.size() - 1, "inside the section headers"},
        {"inside the section headers", h.e_shoff + 1, "inside the section headers"},
        {"whole", b.size(), nullptr},
    };
    unsigned loads = 0;
    for (unsigned i = 0; i < h.e_phnum; ++i) {
        ElfW(Phdr) p = segment_of(b, i);
        // A segment without file bytes has no boundary to cut at, and its p_filesz - 1 below would
        // land before its own start.
        if (p.p_type != PT_LOAD || p.p_filesz == 0) continue;
        ++loads;
        const std::string n = "loadable segment " + std::to_string(i);
        // A segment that starts at 0 is cut inside the headers before its own middle.
        if (p.p_offset > h.e_phoff + h.e_phnum * sizeof(ElfW(Phdr))) {
            // A file of exactly p_offset bytes holds nothing of the segment: for offset 4096 the
            // last byte present is 4095.
            cuts.push_back({"at the start of " + n, p.p_offset, "inside loadable segment"});
        }
        // Half the size is compared without p_offset. With headers ending at 568, a segment of
        // 2048 file bytes gets a cut at its middle (1024), while one of 512 bytes gets none (256).
        if (p.p_filesz / 2 > h.e_phoff + h.e_phnum * sizeof(ElfW(Phdr))) {
            cuts.push_back({"inside " + n, p.p_offset + p.p_filesz / 2, "inside loadable segment"});
        }
        cuts.push_back({"one byte short of the end of " + n, p.p_offset + p.p_filesz - 1,
                        "inside loadable segment"});
        // Whole up to its end: the section headers (and, for all but the last, later
        // segments) are still missing.
        cuts.push_back({"at the end of " + n, p.p_offset + p.p_filesz, "cut short inside"});
    }
    // Does not stop the run: the fatal ASSERT forms need a function returning void, and this one
    // returns the table.
    EXPECT_GE(loads, 2u) << "the fixture module should have several loadable segments";
    return cuts;
}

TEST(elf_check, a_module_cut_short_anywhere_is_refused_and_whole_is_accepted) {
    const bytes b = read_all(FX_PLATFORM_MODULE);
    ASSERT_GT(b.size(), sizeof(ElfW(Ehdr)));
    for (const cut& c : cuts_of(b)) {
        SCOPED_TRACE(c.what + " (" + std::to_string(c.len) + " of " + std::to_string(b.size()) +
                     " bytes)");
        // check_cut passes on a bare pointer and length, so a longer cut would let the check read
        // past the end of the vector.
        ASSERT_LE(c.len, b.size());
        std::string why;
        int r = check_cut(b, c.len, why);
        if (c.reason == nullptr) {
            EXPECT_EQ(r, 0) << why;
            EXPECT_EQ(why, "");
        } else {
            // The code is the same for each refusal, so only the text shows that the cut was
            // noticed at the boundary the row names.
            EXPECT_EQ(r, ERR_BAD_PARAM);
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
    }
}

// Every one-field change that makes the header promise what this host cannot load.
TEST(elf_check, bogus_or_foreign_headers_are_refused) {
    const bytes whole = read_all(FX_PLATFORM_MODULE);
    ASSERT_GT(whole.size(), sizeof(ElfW(Ehdr)));
    const ElfW(Ehdr) h = header_of(whole);
    // Stays equal to e_phnum when no segment is loadable, which the assertion below catches before
    // load_at is used to write into a copy.
    unsigned first_load = 0;
    while (first_load < h.e_phnum && segment_of(whole, first_load).p_type != PT_LOAD) ++first_load;
    ASSERT_LT(first_load, h.e_phnum);
    const size_t load_at = h.e_phoff + first_load * sizeof(ElfW(Phdr));

    struct row {
        const char* what;
        // A plain function pointer, which only lambdas without captures convert to; whatever a
        // change needs must come in as an argument. h is the header of the intact module, and
        // load_at is the file offset of its first loadable segment's program header.
        void (*change)(bytes& b, const ElfW(Ehdr) & h, size_t load_at);
        const char* reason;
    };
    const row rows[] = {
        {"magic", [](bytes& b, const ElfW(Ehdr)&, size_t) { b[1] = 'X'; }, "not an ELF file"},
        {"32-bit class", [](bytes& b, const ElfW(Ehdr)&, size_t) { b[EI_CLASS] = ELFCLASS32; },
         "32-bit"},
        {"unknown class", [](bytes& b, const ElfW(Ehdr)&, size_t) { b[EI_CLASS] = 9; },
         "another class"},
        {"other byte order",
         [](bytes& b, const ElfW(Ehdr)&, size_t) {
             // Flipped relative to the module's own order, so the row is foreign on hosts of
             // either byte order.
             b[EI_DATA] = b[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
         },
         "byte order"},
        {"version", [](bytes& b, const ElfW(Ehdr)&, size_t) { b[EI_VERSION] = 2; },
         "unknown version"},
        {"an executable",
         [](bytes& b, const ElfW(Ehdr)&, size_t) {
             ElfW(Half) t = ET_EXEC;
             std::memcpy(b.data() + offsetof(ElfW(Ehdr), e_type), &t, sizeof t);
         },
         "not a shared object"},
        {"another machine",
         [](bytes& b, const ElfW(Ehdr) & eh, size_t) {
             // Chosen to differ from the module's own machine: an AArch64 build gets x86-64, any
             // other build gets AArch64.
             ElfW(Half) m = eh.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
             std::memcpy(b.data() + offsetof(ElfW(Ehdr), e_machine), &m, sizeof m);
         },
         "another machine"},
        {"no program headers",
         [](bytes& b, const ElfW(Ehdr)&, size_t) {
             ElfW(Half) n = 0;
             std::memcpy(b.data() + offsetof(ElfW(Ehdr), e_phnum), &n, sizeof n);
         },
         "no program headers"},
        {"too many program headers",
         [](bytes& b, const ElfW(Ehdr)&, size_t) {
             ElfW(Half) n = 0xffff;
             std::memcpy(b.data() + offsetof(ElfW(Ehdr), e_phnum), &n, sizeof n);
         },
         "more than a module has"},
        {"program header size",
         [](bytes& b, const ElfW(Ehdr)&, size_t) {
             // The expected reason quotes this number, so the row also checks that the message
             // reports the value found.
             ElfW(Half) n = 7;
             std::memcpy(b.data() + offsetof(ElfW(Ehdr), e_phentsize), &n, sizeof n);
         },
         "program headers of 7 bytes"},
        {"program headers past the end, offset wrapping",
         [](bytes& b, const ElfW(Ehdr)&, size_t) {
             // In 64 bits this is 2^64 - 9. Adding one 56-byte entry wraps round to 47, so a check
             // that compared offset plus size with the file size would take the table for present.
             ElfW(Off) o = ~ElfW(Off)(0) - 8;
             std::memcpy(b.data() + offsetof(ElfW(Ehdr), e_phoff), &o, sizeof o);
         },
         "inside the program headers"},
        {"section headers past the end, offset wrapping",
         [](bytes& b, const ElfW(Ehdr)&, size_t) {
             ElfW(Off) o = ~ElfW(Off)(0) - 8;
             std::memcpy(b.data() + offsetof(ElfW(Ehdr), e_shoff), &o, sizeof o);
         },
         "inside the section headers"},
        {"segment offset wrapping",
         [](bytes& b, const ElfW(Ehdr)&, size_t at) {
             // Here too the sum wraps: with 1400 file bytes the end comes out as 1391, which looks
             // like a place inside the file.
             ElfW(Off) o = ~ElfW(Off)(0) - 8;
             std::memcpy(b.data() + at + offsetof(ElfW(Phdr), p_offset), &o, sizeof o);
         },
         "inside loadable segment"},
        {"segment larger than the file",
         [](bytes& b, const ElfW(Ehdr)&, size_t at) {
             // Both sizes are raised together; with p_filesz alone the segment would also break
             // the rule that file bytes may not exceed memory.
             ElfW(Xword) n = b.size() + 1;
             std::memcpy(b.data() + at + offsetof(ElfW(Phdr), p_filesz), &n, sizeof n);
             std::memcpy(b.data() + at + offsetof(ElfW(Phdr), p_memsz), &n, sizeof n);
         },
         "inside loadable segment"},
        {"more file bytes than memory",
         [](bytes& b, const ElfW(Ehdr)&, size_t at) {
             ElfW(Xword) n = 0;
             std::memcpy(b.data() + at + offsetof(ElfW(Phdr), p_memsz), &n, sizeof n);
         },
         "more file bytes than memory"},
        {"no loadable segment",
         [](bytes& b, const ElfW(Ehdr) & eh, size_t) {
             // Every loadable entry has to go, as a single one left would still give the module
             // something to load. p_type is the first field of a program header in both ELF
             // classes, so it is copied at p itself.
             for (unsigned i = 0; i < eh.e_phnum; ++i) {
                 unsigned char* p = b.data() + eh.e_phoff + i * sizeof(ElfW(Phdr));
                 ElfW(Word) t;
                 std::memcpy(&t, p, sizeof t);
                 if (t == PT_LOAD) t = PT_NULL;
                 std::memcpy(p, &t, sizeof t);
             }
         },
         "no loadable segment"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from an intact copy, so changes do not add up and the reason belongs to
        // this row alone.
        bytes b = whole;
        r.change(b, h, load_at);
        std::string why;
        EXPECT_EQ(check_cut(b, b.size(), why), ERR_BAD_PARAM);
        EXPECT_NE(why.find(r.reason), std::string::npos) << why;
    }
    // Text of any kind, and a null buffer.
    std::string why;
    const std::string text = "this is no ELF file\n";
    EXPECT_EQ(check_cut(bytes(text.begin(), text.end()), text.size(), why), ERR_BAD_PARAM);
    // Room for three characters and the NUL. The claimed file size is 100 with no bytes at hand,
    // so this is not the empty-file case.
    char small[4];
    EXPECT_EQ(vodavu::check_elf_image(nullptr, 0, 100, small, sizeof small), ERR_BAD_PARAM);
    EXPECT_STREQ(small, "not");  // cut to fit
}

// The file form reads what it needs of a real file, and module::load refuses a file cut
// short with the reason instead of mapping it (which faulted on first use).
TEST(elf_check, files_cut_short_in_place_are_refused_by_the_check_and_by_load) {
    const bytes b = read_all(FX_PLATFORM_MODULE);
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char dir_tmpl[] = "/tmp/zor-elf-XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl;
    int n = 0;
    for (const cut& c : cuts_of(b)) {
        SCOPED_TRACE(c.what);
        // A new name each time: the loader hands back a module it has under the same name.
        const std::string path = dir + "/m" + std::to_string(++n) + ".so";
        {
            // The inner scope closes the stream, which flushes it. Without that the check below
            // could open a file whose last bytes are still in the stream's buffer.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(c.len));
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char why[256];
        EXPECT_EQ(vodavu::check_elf_file(fd, why, sizeof why), c.reason ? ERR_BAD_PARAM : 0) << why;
        ::close(fd);
        // Lives until the end of the iteration, after the unlink; a mapped file stays usable once
        // its name is gone.
        vodavu::module m;
        if (c.reason == nullptr) {
            EXPECT_EQ(m.load(path.c_str()), 0) << vodavu::module::last_error();
        } else {
            // load answers ERR_NOT_FOUND where the check itself answers ERR_BAD_PARAM, so the
            // cause is visible only in last_error(), which must name both the path and the reason.
            EXPECT_EQ(m.load(path.c_str()), ERR_NOT_FOUND);
            EXPECT_FALSE(m.is_valid());
            const std::string error = vodavu::module::last_error();
            EXPECT_NE(error.find(path), std::string::npos) << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
        ::unlink(path.c_str());
    }
    ::rmdir(dir.c_str());
}

}  // namespace
