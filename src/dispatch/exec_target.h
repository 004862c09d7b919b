// Where a meta "exec" request leads, for those who count calls by the method they reach.
#ifndef ZOR_SRC_DISPATCH_EXEC_TARGET_H
#define ZOR_SRC_DISPATCH_EXEC_TARGET_H

#include <cstdint>

namespace zor {

class msg_dispatcher;

// The interface slot and method id that the exec text ("if.method:text", nested
// "meta.exec:" prefixes followed as exec follows them) names in d. False when exec would
// call nothing: a malformed text, an unknown interface or method.
// REQUIRES: nobody changes d meanwhile.
bool exec_target(const msg_dispatcher& d, const char* text, uint16_t& ifid, uint16_t& method);

}  // namespace zor

#endif
