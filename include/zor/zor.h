// zor/zor.h: everything a host or a plugin needs.
#ifndef ZOR_ZOR_H
#define ZOR_ZOR_H

#include <zor/base.h>
#include <zor/dispatch.h>
#include <zor/meta.h>
#include <zor/param_text.h>
#include <zor/plugin.h>
#include <zor/protocol.h>
#include <zor/runtime.h>
#include <zor/types.h>

#endif  // ZOR_ZOR_H
