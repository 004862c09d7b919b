// What the plugin tests share: the fixture modules' paths, the record of entry calls, a
// check that a module is really mapped, and a temporary folder for XML files.
#ifndef ZOR_TESTS_PLUGIN_FIXTURES_H
#define ZOR_TESTS_PLUGIN_FIXTURES_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "recorder.h"

namespace zor_test {

// The entry calls recorded since the last clear, "TAG:ENTRY;" each.
inline std::string events() { return fixture_events(); }

// True while the module file at path is mapped in this process (by anyone).
inline bool module_mapped(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

// The address of symbol in the already mapped module at path, or null.
inline void* module_symbol(const char* path, const char* symbol) {
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return nullptr;
    void* sym = dlsym(h, symbol);
    dlclose(h);
    return sym;
}

// A folder under the system's temporary directory, removed with the object.
class temp_dir {
   public:
    temp_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zor_plugin_XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) m_path = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    bool ok() const { return !m_path.empty(); }
    // Writes text to the file name in the folder and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::string file = m_path + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    std::string path(const std::string& name) const { return m_path + "/" + name; }

   private:
    std::string m_path;
};

// Clears the record before each test and gives it a temporary folder.
class plugin_fixture : public ::testing::Test {
   protected:
    void SetUp() override {
        fixture_events_clear();
        ASSERT_TRUE(tmp.ok());
    }
    temp_dir tmp;
};

}  // namespace zor_test

#endif
