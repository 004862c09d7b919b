/* The cecho plugin: interface "cecho" with one method, "echo", that answers with the text
 * it received. The echo example again, in plain C through zor/cplugin.h: a constant method
 * table, a callback that answers through its zor_call, an init entry that registers the
 * interface, a cleanup entry that takes it out again, an information record.
 *
 * The bundled configuration declares cecho as a stub (examples/stubs.xml): the host
 * describes it from the stub list and loads this module on the first call, when
 * zor_c_register hands the interface to the stub. The entry points carry the plugin's
 * name ("cecho_init", ...), so the configured name must be "cecho". */
#include <string.h>
#include <zor/cplugin.h>

/* "echo": answers hret 0 with the text it received, unformatted, so any text a command
 * can carry comes back whole; an empty text gets an answer without text. */
static int32_t do_echo(zor_call* call, const char* text, void* user) {
    (void)user;
    return zor_c_reply_raw(call, 0, text, strlen(text));
}

/* Row i serves method id i; row 0 stays empty. */
static const zor_c_method cecho_methods[] = {
    {NULL, NULL, NULL},
    {"echo", do_echo, "text;text (answers with the text it got)"},
};

static const zor_c_interface cecho_interface = {
    "cecho",
    cecho_methods,
    sizeof cecho_methods / sizeof cecho_methods[0],
    NULL,
};

static plugin_info cecho_info = {
    sizeof(plugin_info),
    0x01000000u,
    0,
    "cecho",
    "answers every text with the same text (a plugin in C)",
    {0},
};

ZOR_API int32_t cecho_init(plugin_id* id) {
    int32_t slot;
    strncpy(id->name, cecho_info.name, sizeof id->name - 1);
    id->name[sizeof id->name - 1] = '\0';
    id->ver = (int32_t)cecho_info.ver;
    slot = zor_c_register(&cecho_interface);
    return slot < 0 ? slot : 0;
}

/* The callbacks live in this module: take the interface out before the module goes. When
 * the runtime shuts down it has deleted its handlers already; nothing is left to do. */
ZOR_API int32_t cecho_cleanup(void) {
    zor_c_unregister(&cecho_interface);
    return 0;
}

ZOR_API int32_t cecho_getinfo(plugin_info** info) {
    *info = &cecho_info;
    return 0;
}
