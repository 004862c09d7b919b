// Loadable modules: real fixture modules built by the test build.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zor/base.h>

#include <string>
#include <thread>

#include "support/recording_channel.h"

using namespace zor;
using vodavu::module;

namespace {

using int_fn = int (*)();

// -1 stands for a name that was not found, which works because the fixture functions called here
// return other values. The cast is right only for functions that take nothing and return int.
int call(const module& m, const char* name) {
    void* f = m.get_func(name);
    return f != nullptr ? reinterpret_cast<int_fn>(f)() : -1;
}

// Whether the loader still holds the module file at path.
bool still_loaded(const char* path) {
    // RTLD_NOLOAD gives a handle only if the file is already loaded, but that handle counts as one
    // more reference. It must be closed again, or this probe would itself keep the module loaded.
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

}  // namespace

TEST(module, loads_a_module_and_finds_exactly_its_exported_names) {
    module m;
    EXPECT_FALSE(m.is_valid());
    ASSERT_RESULT(m.load(FX_PLATFORM_MODULE), 0);
    EXPECT_TRUE(m.is_valid());

    struct row {
        const char* name;
        int result;  // -1: not found
    };
    // A plain dlsym on a module's handle also searches the libraries it depends on, so the
    // fx_dep_only and malloc rows fail if get_func returns what dlsym finds unfiltered.
    // fx_through_dep returns the same 7 as fx_dep_only, so the dependency is loaded even though
    // its names stay out of sight.
    const row rows[] = {
        {"fx_answer", 42},
        {"fx_answer_more", 43},
        {"fx_through_dep", 7},
        {"fx_answe", -1},     // a prefix is not the name
        {"fx_answer_", -1},   // nor a longer one
        {"FX_ANSWER", -1},    // case counts
        {"fx_hidden", -1},    // defined but not exported
        {"fx_dep_only", -1},  // exported by the library it depends on, not by it
        {"malloc", -1},       // nor the C library's functions
        {"", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(call(m, r.name), r.result);
    }
    EXPECT_EQ(m.get_func(nullptr), nullptr);

    // The dependency itself does export fx_dep_only.
    module dep(FX_PLATFORM_DEP);
    ASSERT_TRUE(dep.is_valid());
    EXPECT_EQ(call(dep, "fx_dep_only"), 7);
}

TEST(module, refused_loads_report_not_found_and_the_loader_reason) {
    // Both strings must outlive the table below, which keeps only their c_str() pointers.
    const std::string not_a_module = std::string(FX_PLATFORM_DIR) + "/not_a_module.so";
    const std::string missing = std::string(FX_PLATFORM_DIR) + "/no_such_module.so";
    struct row {
        const char* name;
        const char* path;
        const char* reason;  // part of last_error()
    };
    // The null path has to be refused before it reaches the loader: dlopen takes null as the main
    // program and would succeed.
    const row rows[] = {
        {"missing file", missing.c_str(), "no_such_module.so"},
        {"not a shared library", not_a_module.c_str(), "not_a_module.so"},
        {"unresolved symbol", FX_PLATFORM_UNRESOLVED, "fx_nowhere_defined"},
        {"null path", nullptr, "no module path"},
        {"empty path", "", "no module path"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        module m;
        EXPECT_RESULT(m.load(r.path), ERR_NOT_FOUND);
        EXPECT_FALSE(m.is_valid());
        EXPECT_EQ(m.get_func("fx_answer"), nullptr);
        EXPECT_NE(std::string(module::last_error()).find(r.reason), std::string::npos)
            << module::last_error();
    }
}

TEST(module, last_error_is_kept_per_thread) {
    module m;
    ASSERT_RESULT(m.load(FX_PLATFORM_UNRESOLVED), ERR_NOT_FOUND);
    // A copy, so the last comparison sets the text from before the other thread's load against the
    // one read after it.
    const std::string mine = module::last_error();
    ASSERT_NE(mine.find("fx_nowhere_defined"), std::string::npos);

    std::string before, after;
    std::thread other([&] {
        // Read before this thread loads anything: a new thread starts with no error, not with that
        // of the thread that made it.
        before = module::last_error();
        module o;
        o.load("/nonexistent/zor_module_from_other_thread.so");
        after = module::last_error();
    });
    // before and after are plain strings written by the other thread, so they may be read only
    // after the join.
    other.join();
    EXPECT_EQ(before, "");
    EXPECT_NE(after.find("zor_module_from_other_thread"), std::string::npos) << after;
    EXPECT_EQ(std::string(module::last_error()), mine);
}

TEST(module, unload_and_destruction_release_the_module) {
    {
        // The still_loaded checks hold only while nothing else in the process has this file open,
        // since the loader keeps it until the last reference is dropped.
        module m(FX_PLATFORM_OTHER);
        ASSERT_TRUE(m.is_valid());
        EXPECT_TRUE(still_loaded(FX_PLATFORM_OTHER));
        EXPECT_RESULT(m.unload(), 0);
        EXPECT_FALSE(m.is_valid());
        EXPECT_FALSE(still_loaded(FX_PLATFORM_OTHER));
        EXPECT_EQ(m.get_func("fx_other"), nullptr);
        EXPECT_RESULT(m.unload(), 0);  // nothing loaded
    }
    {
        // No unload here, so the release has to come from the destructor.
        module m(FX_PLATFORM_OTHER);
        ASSERT_TRUE(m.is_valid());
    }
    EXPECT_FALSE(still_loaded(FX_PLATFORM_OTHER));
}

TEST(module, load_replaces_the_module_only_when_the_new_one_loads) {
    module m(FX_PLATFORM_OTHER);
    ASSERT_TRUE(m.is_valid());
    // The new file must be opened before the old one is given up; otherwise this failure would
    // leave m empty and the call below would return -1.
    EXPECT_RESULT(m.load(FX_PLATFORM_UNRESOLVED), ERR_NOT_FOUND);
    EXPECT_EQ(call(m, "fx_other"), 5);  // still the first module

    ASSERT_RESULT(m.load(FX_PLATFORM_MODULE), 0);
    EXPECT_EQ(call(m, "fx_answer"), 42);
    EXPECT_EQ(m.get_func("fx_other"), nullptr);
    EXPECT_FALSE(still_loaded(FX_PLATFORM_OTHER));

    // The loader hands back the module it already has and counts one more reference. Releasing the
    // old one must drop just one, or the call below would jump into unmapped code.
    ASSERT_RESULT(m.load(FX_PLATFORM_MODULE), 0);  // the same file again
    EXPECT_EQ(call(m, "fx_answer"), 42);
}
