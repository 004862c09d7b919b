// What zorctl learns through the meta interface: a session on one connection (a
// zor::client) that sends meta requests and reads their answers, and the description of
// every interface or of one, from "msgs" or else method by method.
#ifndef ZORCTL_INTROSPECT_H
#define ZORCTL_INTROSPECT_H

#include <zor/client.h>

#include <cstdint>
#include <string>

#include "options.h"
#include "print.h"

namespace zorctl {

// The meta interface's slot and method ids.
constexpr uint16_t meta_ifid = 1;
enum meta_method : uint16_t {
    m_inum = 1,
    m_iname = 2,
    m_findi = 3,
    m_mnum = 4,
    m_mname = 5,
    m_mdesc = 6,
    m_findm = 7,
    m_exec = 8,
    m_msgs = 11,
};

// The outcome of one request: a usable answer, an error reply, or a failure (the message
// is already printed for failures).
enum class got { answer, error, failure };

class session {
   public:
    explicit session(const options& o) : m_o(o) {}

    // Connects (the default socket only in a private folder). False after printing why.
    bool connect();

    // Sends a command and waits for its reply.
    got request(uint16_t ifid, uint16_t method, const std::string& text, zor::reply& out);
    // The same without a word on failure: for questions whose answer only adds to a
    // message. True when the peer answered.
    bool ask(uint16_t ifid, uint16_t method, const std::string& text, zor::reply& out);

    // A malformed answer of a meta method: a protocol failure.
    got bad_answer(const char* method, const std::string& why);

    // A meta method answering one integer key, or one text key.
    got meta_int(uint16_t method, const char* name, const std::string& text, const char* key,
                 int32_t& out, int32_t& hret);
    got meta_text(uint16_t method, const char* name, const std::string& text, const char* key,
                  std::string& out, int32_t& hret);

    const zor::address& addr() const { return m_o.addr; }

   private:
    const options& m_o;
    zor::client m_client;
};

// The description of every interface, from "msgs" or else method by method (with_methods
// reads every method then). Returns an exit status, or -1 when all went well.
int describe_all(session& s, bool with_methods, description& d);

// The description of the interface named name. Returns an exit status, or -1.
int describe_one(session& s, const std::string& name, description& d);

/* What a "not found" means */

// Asks findi and findm which part of iface.method the peer does not know: "no interface
// named 'x'", "interface 'echo' has no method 'nope'". "" when both are found (the method
// itself answered so) or when the peer cannot tell.
std::string explain_missing_name(session& s, const std::string& iface, const std::string& method);

// Asks iname, mnum and mname which of the ids the peer does not serve: "no interface in
// slot 9", "interface 'echo' (ifid 2) has no method 7 (its methods are ids 1 to 1)". ""
// when both are there or when the peer cannot tell.
std::string explain_missing_ids(session& s, uint16_t ifid, uint16_t method);

// The form a method expects, as its description gives it ("a=%d,b=%d;sum=%d"): asked of
// findi, findm and mdesc, for an answer ERR_BAD_PARAM. "" when the method has none or the
// peer cannot tell.
std::string expected_form(session& s, const std::string& iface, const std::string& method);

// True for the result codes that say an interface, a method or a name is not there.
bool means_missing(int32_t code);

}  // namespace zorctl

#endif
