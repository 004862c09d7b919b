// The published runtime and the library's own plugin entry points.
//
// The library presents itself as a plugin named "zor": zor_init reports that identity and
// succeeds only once a host has published its runtime, so loading the library as a plugin
// works only inside such a process.
#include <zor/runtime.h>

#include <atomic>

namespace {

std::atomic<zor::zorcore*> g_published{nullptr};

// The library's information record. It lives in read-only storage: nothing changes it,
// and a caller that tried to would fault instead of altering what every caller reads.
// The description is "core runtime" in the GBK code page.
const zor::plugin_info g_info = {
    348, 0x01000000, 0, "zor", "\xBA\xCB\xD0\xC4\xD4\xCB\xD0\xD0\xCA\xB1", {0},
};
static_assert(sizeof g_info == 348, "the information record is 348 bytes");

}  // namespace

extern "C" {

zor::zorcore* set_zor(zor::zorcore* rt) { return g_published.exchange(rt); }

zor::zorcore* get_zor(void) { return g_published.load(); }

// A null id gets ERR_BAD_PARAM: there is nowhere to report the identity.
int zor_init(zor::plugin_id* id) {
    if (id == nullptr) return zor::ERR_BAD_PARAM;
    vodavu::str::nstrcpy(id->name, sizeof id->name, g_info.name);
    id->ver = static_cast<int32_t>(g_info.ver);
    return get_zor() != nullptr ? 0 : zor::ERR_NOT_FOUND;
}

int zor_cleanup(void) { return 0; }

// The record is handed out by address under the entry type's non-const pointer; its
// storage stays read-only.
int zor_getinfo(zor::plugin_info** info) {
    if (info == nullptr) return zor::ERR_BAD_PARAM;
    *info = const_cast<zor::plugin_info*>(&g_info);
    return 0;
}

}  // extern "C"
