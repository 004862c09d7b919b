// Whether a module file is whole enough for the dynamic loader to map. The loader maps each
// loadable segment of a shared object straight from the file; a segment that reaches past
// the end of a file cut short (a copy or an install still under way) maps pages with nothing
// behind them, and the first touch of one kills the process with SIGBUS. These checks read
// only the ELF header and the program headers and compare what they promise with the
// file's size, so a module is refused with a reason instead. Internal: module::load uses
// them before it hands a file to the loader.
#ifndef ZOR_SRC_PLATFORM_ELF_CHECK_H
#define ZOR_SRC_PLATFORM_ELF_CHECK_H

#include <cstddef>
#include <cstdint>

namespace vodavu {

// The most program headers a module may have; real ones have about a dozen.
constexpr unsigned elf_max_program_headers = 1024;

// Checks the first len bytes of a file of file_size bytes (len <= file_size), which must
// hold the ELF header and the program header table when the file has them: an ELF shared
// object of this machine's class, byte order and architecture whose program header table,
// every segment's file bytes and the section header table all lie inside file_size.
// Returns 0, or ERR_BAD_PARAM with a sentence in why (why_size > 0; the sentence is cut to
// fit) that says what is wrong, e.g. where the file was cut short.
int check_elf_image(const unsigned char* data, size_t len, uint64_t file_size, char* why,
                    size_t why_size);

// Reads the headers of the open file fd and checks them as check_elf_image does. 0, or
// ERR_BAD_PARAM with why; ERR_FAILED with why when the file cannot be read.
int check_elf_file(int fd, char* why, size_t why_size);

}  // namespace vodavu

#endif
