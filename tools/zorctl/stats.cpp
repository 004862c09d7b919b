// zorctl stats: asks the server's own interface (zor/monitor.h) for its counters and
// prints them as a summary and a table, or as one JSON document.
#include <zor/monitor.h>

#include <cstdio>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "json.h"
#include "print.h"
#include "watch.h"

namespace zorctl {

namespace {

// A missing attribute, or an attribute of a missing element, reads as 0, because pugixml's empty
// handles can be queried. The printers below rely on this and look up elements without testing
// them first.
int64_t num(const pugi::xml_node& n, const char* attr) {
    return static_cast<int64_t>(n.attribute(attr).as_llong(0));
}

// A stage's median and 99th percentile as bucket bounds: "<=2us <=50us".
std::string stage_cell(const pugi::xml_node& me, const char* stage) {
    // The stage's name is the prefix of its attributes: "wait" leads to wait_n, wait_p50_ns and
    // wait_p99_ns.
    const std::string p = stage;
    // A stage without attributes and one with a count of 0 look the same in the table, as neither
    // has a percentile to show.
    if (!me.attribute((p + "_n").c_str()) || num(me, (p + "_n").c_str()) == 0) return "-";
    std::string out;
    for (const char* q : {"_p50_ns", "_p99_ns"}) {
        const std::string v = me.attribute((p + q).c_str()).as_string();
        if (!out.empty()) out += ' ';
        // "inf" is no number and would be read as 0 below, so it is caught first. It stands for a
        // time above the last bound, which the table shows as ">10s".
        if (v == "inf") {
            out += ">10s";
            continue;
        }
        const long long ns = std::strtoll(v.c_str(), nullptr, 10);
        char b[32];
        // Picks the largest unit that gives at least 1: 50000 becomes "<=50us", 2000000 becomes
        // "<=2ms". The division drops the remainder, so the text is exact only for bounds that are
        // whole multiples of their unit.
        if (ns >= 1000000000)
            std::snprintf(b, sizeof b, "<=%llds", ns / 1000000000);
        else if (ns >= 1000000)
            std::snprintf(b, sizeof b, "<=%lldms", ns / 1000000);
        else
            std::snprintf(b, sizeof b, "<=%lldus", ns / 1000);
        out += b;
    }
    return out;
}

// Keeps one decimal, unlike the whole units of stage_cell(): 1500 gives "1.5 us".
std::string micros(int64_t ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f us", static_cast<double>(ns) / 1000.0);
    return buf;
}

// Writes one row of "stages": the ids and names of interface i and its method me, then an object
// for each of the three stages with count, sum and the two percentiles. It repeats the interface
// in each row, so a row can be read by itself.
void print_stages_json(json_writer& w, const pugi::xml_node& i, const pugi::xml_node& me) {
    w.begin_object().key("ifid");
    std::string id = i.attribute("ifid").as_string();
    // An id of "other" is no number; num() would turn it into 0, which looks like a real id, so it
    // is written as null.
    id == "other" ? w.null() : w.value(num(i, "ifid"));
    w.key("interface").value(i.attribute("name").as_string()).key("id");
    std::string mid = me.attribute("id").as_string();
    mid == "other" ? w.null() : w.value(num(me, "id"));
    w.key("method").value(me.attribute("name").as_string());
    for (const char* stage : {"wait", "handler", "sent"}) {
        const std::string p = stage;
        w.key(stage).begin_object();
        w.key("count").value(num(me, (p + "_n").c_str()));
        w.key("sum_ns").value(num(me, (p + "_sum_ns").c_str()));
        for (const char* q : {"p50", "p99"}) {
            const std::string a = p + "_" + q + "_ns";
            const std::string v = me.attribute(a.c_str()).as_string();
            w.key(std::string(q) + "_ns");
            // null means that the percentile lies above the last bound. A 0 from num() would claim
            // the opposite, the fastest time possible.
            v == "inf" ? w.null() : w.value(num(me, a.c_str()));
        }
        w.end_object();
    }
    w.end_object();
}

// Builds the whole document in memory and prints it in one go. Keys are written even when the
// server sent no such element: numbers are then 0, and the loops leave empty objects or arrays, so
// the shape stays the same for programs that read it.
void print_stats_json(const pugi::xml_node& st) {
    json_writer w;
    w.begin_object();
    w.key("uptime_s").value(num(st, "uptime_s"));
    w.key("loops").value(num(st, "loops"));
    const pugi::xml_node c = st.child("connections");
    w.key("connections").begin_object();
    w.key("now").value(num(c, "now")).key("total").value(num(c, "total"));
    w.key("shm").value(num(c, "shm")).key("refused").value(num(c, "refused")).end_object();
    const pugi::xml_node m = st.child("messages");
    w.key("messages_in").value(num(m, "in")).key("messages_out").value(num(m, "out"));
    w.key("bytes_in").value(num(m, "bytes_in")).key("bytes_out").value(num(m, "bytes_out"));
    const pugi::xml_node calls = st.child("calls");
    w.key("calls").begin_object();
    w.key("total").value(num(calls, "total")).key("by_name").value(num(calls, "by_name"));
    w.end_object();
    const pugi::xml_node l = st.child("latency");
    w.key("latency_ns").begin_object();
    w.key("handled").value(num(l, "handled")).key("p50").value(num(l, "p50_ns"));
    w.key("p99").value(num(l, "p99_ns")).end_object();
    // An object from error name to count, not an array; with no errors it is empty.
    w.key("errors").begin_object();
    for (pugi::xml_node e : st.child("errors").children("error"))
        w.key(e.attribute("name").as_string()).value(num(e, "count"));
    w.end_object();
    w.key("interfaces").begin_array();
    for (pugi::xml_node i : st.child("interfaces").children("interface")) {
        w.begin_object();
        w.key("ifid");
        std::string id = i.attribute("ifid").as_string();
        id == "other" ? w.null() : w.value(num(i, "ifid"));
        w.key("name").value(i.attribute("name").as_string());
        w.key("calls").value(num(i, "calls")).key("errors").value(num(i, "errors"));
        w.key("methods").begin_array();
        for (pugi::xml_node me : i.children("method")) {
            w.begin_object().key("id");
            std::string mid = me.attribute("id").as_string();
            mid == "other" ? w.null() : w.value(num(me, "id"));
            w.key("name").value(me.attribute("name").as_string());
            w.key("calls").value(num(me, "calls")).key("errors").value(num(me, "errors"));
            w.end_object();
        }
        w.end_array().end_object();
    }
    w.end_array();
    // Where the calls' time went, a row per timed method (apart from "interfaces", whose
    // objects keep the shape they had before the stages were counted).
    w.key("stages").begin_array();
    // Only methods that carry handler_n get a row, so a server that sends no stage times yields an
    // empty array here, while "interfaces" still lists its methods.
    for (pugi::xml_node i : st.child("interfaces").children("interface"))
        for (pugi::xml_node me : i.children("method"))
            if (me.attribute("handler_n")) print_stages_json(w, i, me);
    w.end_array();
    const pugi::xml_node mo = st.child("monitors");
    w.key("monitors").begin_object();
    w.key("attached").value(num(mo, "attached")).key("total").value(num(mo, "total"));
    w.key("dropped").value(num(mo, "dropped")).end_object();
    // The same number as "dropped" inside "monitors", given a second time as a key at the top
    // level.
    w.key("monitor_drops").value(num(mo, "dropped"));
    const pugi::xml_node tls = st.child("tls");
    w.key("tls").begin_object();
    w.key("handshakes").value(num(tls, "handshakes")).key("refused").value(num(tls, "refused"));
    w.end_object();
    w.key("counters").begin_object();
    for (pugi::xml_node k : st.child("counters").children("counter"))
        w.key(k.attribute("name").as_string()).value(num(k, "value"));
    w.end_object();
    w.end_object();
    std::printf("%s\n", w.str().c_str());
}

// Prints the summary lines, then the table. Labels fill 13 columns, so that the values line up. As
// in the JSON form, numbers the server did not send show as 0.
void print_stats_text(const pugi::xml_node& st) {
    const pugi::xml_node c = st.child("connections"), m = st.child("messages"),
                         l = st.child("latency"), mo = st.child("monitors");
    // The casts match %lld, since int64_t is plain long on some platforms.
    std::printf("uptime       %lld s, %lld loop%s\n", (long long)num(st, "uptime_s"),
                (long long)num(st, "loops"), num(st, "loops") == 1 ? "" : "s");
    std::printf("connections  %lld now (%lld on shm), %lld in all, %lld refused\n",
                (long long)num(c, "now"), (long long)num(c, "shm"), (long long)num(c, "total"),
                (long long)num(c, "refused"));
    std::printf("messages     %lld in (%lld bytes), %lld out (%lld bytes)\n",
                (long long)num(m, "in"), (long long)num(m, "bytes_in"), (long long)num(m, "out"),
                (long long)num(m, "bytes_out"));
    const pugi::xml_node calls = st.child("calls");
    std::printf(
        "calls        %lld, %lld of them by name through meta.exec (so counted under\n"
        "             meta.exec and under the method it called)\n",
        (long long)num(calls, "total"), (long long)num(calls, "by_name"));
    std::printf("handling     p50 %s, p99 %s over %lld messages\n",
                micros(num(l, "p50_ns")).c_str(), micros(num(l, "p99_ns")).c_str(),
                (long long)num(l, "handled"));
    std::printf("monitors     %lld attached, %lld in all, %lld messages dropped\n",
                (long long)num(mo, "attached"), (long long)num(mo, "total"),
                (long long)num(mo, "dropped"));
    // The line appears only when the document has a tls element, whereas the JSON form writes
    // zeros without it.
    if (const pugi::xml_node tls = st.child("tls"))
        std::printf("tls          %lld handshakes, %lld refused\n",
                    (long long)num(tls, "handshakes"), (long long)num(tls, "refused"));
    // Names are padded to 12 characters, which with the blank puts the value in the same column as
    // above; a longer name pushes its value to the right.
    for (pugi::xml_node k : st.child("counters").children("counter"))
        std::printf("%-12s %lld\n", printable(k.attribute("name").as_string()).c_str(),
                    (long long)num(k, "value"));
    // Tells the first error from the later ones: the first prints the label, the others a comma,
    // as in "errors       A 2, B 1". After the loop, the flag decides whether just the newline is
    // due or the whole "none" line.
    bool any = false;
    for (pugi::xml_node e : st.child("errors").children("error")) {
        std::printf("%s%s %lld", any ? ", " : "errors       ", e.attribute("name").as_string(),
                    (long long)num(e, "count"));
        any = true;
    }
    std::printf("%s\n", any ? "" : "errors       none");
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"IFID", "INTERFACE", "METHOD", "CALLS", "ERRORS", "WAIT p50 p99",
                    "HANDLER p50 p99", "SENT p50 p99"});
    for (pugi::xml_node i : st.child("interfaces").children("interface")) {
        const std::string ifid = i.attribute("ifid").as_string();
        const std::string name = printable(i.attribute("name").as_string());
        // The interface's own row has "*" as its method and the totals the server sent, with empty
        // stage cells, because stages are read per method. The method rows that follow leave the
        // first two columns blank.
        rows.push_back({ifid, name.empty() ? "-" : name, "*", std::to_string(num(i, "calls")),
                        std::to_string(num(i, "errors")), "", "", ""});
        for (pugi::xml_node me : i.children("method")) {
            const std::string mn = printable(me.attribute("name").as_string());
            // A method without a name is shown by its id attribute, taken as text, so an id such
            // as "other" shows too.
            rows.push_back({"", "", (mn.empty() ? std::string(me.attribute("id").as_string()) : mn),
                            std::to_string(num(me, "calls")), std::to_string(num(me, "errors")),
                            stage_cell(me, "wait"), stage_cell(me, "handler"),
                            stage_cell(me, "sent")});
        }
    }
    std::printf("\n");
    print_table(rows);
}

}  // namespace

// Connects, asks for the counters, sorts out the failures, and only then parses and prints. No
// answer or an unreadable one ends in exit_failure, an error reply in exit_error_reply. When
// connecting or the request fails, nothing is printed here.
int cmd_stats(session& s, const options& o) {
    if (!s.connect()) return exit_failure;
    zor::reply r;
    got g = s.request(zor::server_ifid, zor::server_stats, std::string(), r);
    if (g == got::failure) return exit_failure;
    // Must come before the general error branch, which would take this reply as well. The text has
    // to be empty: a peer that sent an explanation gets it shown by that branch instead.
    if (g == got::error && means_missing(r.hdr.hret) && r.text.empty()) {
        // A peer with a dispatcher alone (a program of its own, the Python server) has
        // no such interface: that is what the user must learn, not a bare "not found".
        return error_reply(r.hdr.hret,
                           s.addr().text() +
                               " does not offer the stats interface: only a server built on "
                               "the library's zor::server (zorhost, or a program that "
                               "embeds it) counts its calls");
    }
    if (g == got::error) {
        // The peer's own text, if there is one, goes in brackets after the code's description;
        // otherwise the message names what was asked for.
        std::string why = r.text;
        return error_reply(r.hdr.hret, why.empty() ? "the host's counters" : why);
    }
    pugi::xml_document doc;
    // Well-formed XML is not enough: the root element must be "stats". Both printers are handed
    // that element and would show a report full of zeros for another document.
    if (!doc.load_buffer(r.text.data(), r.text.size()) || !doc.child("stats"))
        return failure("protocol error from " + s.addr().text() +
                       ": the counters are not a stats document");
    if (o.json) {
        print_stats_json(doc.child("stats"));
    } else {
        print_stats_text(doc.child("stats"));
    }
    return exit_ok;
}

}  // namespace zorctl
