// zor/meta.h: the built-in introspection interface "meta", in slot 1 of every dispatcher.
//
// Through it a peer counts, names and finds interfaces and methods, reads descriptions,
// fetches the whole interface description as XML ("msgs") and calls any method of any
// interface by name ("exec"). Requests and answers are parameter texts: key=value pairs
// separated by ',' and ended by ';'.
//
// | id | name   | request              | answer                      |
// |----|--------|----------------------|-----------------------------|
// |  1 | inum   | (none)               | num=%d;                     |
// |  2 | iname  | ifid=%d;             | name="%s";                  |
// |  3 | findi  | name=%s;             | ifid=%d; (ERR_NOT_FOUND's value when absent) |
// |  4 | mnum   | ifid=%d;             | num=%d;                     |
// |  5 | mname  | ifid=%d,funid=%d;    | name="%s";                  |
// |  6 | mdesc  | ifid=%d,funid=%d;    | name="%s";                  |
// |  7 | findm  | ifid=%d,name=%s;     | funid=%d;                   |
// |  8 | exec   | if.method:text       | the target method's answer  |
// |  9 | exit   | (none)               | nothing; returns ERR_EXIT   |
// | 10 | remind | (none)               | nothing; returns 0          |
// | 11 | msgs   | (none)               | the description as XML      |
//
// Errors go back as replies without text whose hret is the code (ERR_BAD_PARAM for a
// malformed request, ERR_NOT_FOUND / ERR_NO_INTERFACE for a missing interface). On a
// channel without dispatcher the methods answer ERR_NO_DISPATCHER ("findi" only returns
// it, without answering). Names longer than 63 characters find nothing ("findi", "findm")
// and make an "exec" request malformed.
//
// The meta interface keeps no state; thread safety is the dispatcher's.
#ifndef ZOR_META_H
#define ZOR_META_H

#include <zor/dispatch.h>

namespace zor {

class ZOR_API meta_handler : public msg_cache {
   public:
    meta_handler();
    meta_handler(const meta_handler&) = default;
    meta_handler& operator=(const meta_handler&) = default;
    ~meta_handler() override;

    const char* get_name() const override;  // "meta"
    // Every method but "exec" only reads the dispatcher's table and its handlers'
    // descriptions; "exec" calls into any handler (a stub may load) and runs alone.
    bool concurrent(int method) const override;

   protected:
    int doGetIfNum(channel* ch, const msg_hdr& hdr, const char* para);
    int doGetIfName(channel* ch, const msg_hdr& hdr, const char* para);
    int doFindIf(channel* ch, const msg_hdr& hdr, const char* para);
    int doGetMethodNum(channel* ch, const msg_hdr& hdr, const char* para);
    int doGetMethodName(channel* ch, const msg_hdr& hdr, const char* para);
    int doGetMethodDesc(channel* ch, const msg_hdr& hdr, const char* para);
    int doFindMethod(channel* ch, const msg_hdr& hdr, const char* para);
    int doExec(channel* ch, const msg_hdr& hdr, const char* para);
    int doExit(channel* ch, const msg_hdr& hdr, const char* para);
    int doRemind(channel* ch, const msg_hdr& hdr, const char* para);
    // Answers the interface description: one reply with hret 0 and aux 0 whose text is
    // the "messages" element as indented XML, with its NUL (size = length + 1). A text
    // whose NUL would take it past the 16-bit size field (over 65,535 bytes) is not sent:
    // the answer is then the error reply ERR_FORMAT. A channel without dispatcher gets the
    // error reply ERR_NO_DISPATCHER. Returns the send result.
    int doGetAllMsgIf(channel* ch, const msg_hdr& hdr, const char* para);

    static const msg_cache::method m_fun_caches[12];
};

}  // namespace zor

#endif  // ZOR_META_H
