// Certificates for the TLS tests, made at test time with the openssl command in a folder of
// the test's own: a CA, a server certificate for 127.0.0.1, a client certificate, a wrong
// CA (and a server certificate it signed), an expired server certificate, one that names
// another address, and a second server certificate (another key) for reloads. Keys are
// P-256, written mode 0600. Everything is inline; no test framework needed.
#ifndef ZOR_TESTS_HARNESS_TLS_CERTS_H
#define ZOR_TESTS_HARNESS_TLS_CERTS_H

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zor_host_test {

class test_certs {
   public:
    // Makes the files in dir; ok() tells whether every openssl run succeeded.
    explicit test_certs(const std::string& dir) : m_dir(dir) {
        std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        std::ofstream(dir + "/other.ext") << "subjectAltName=IP:127.0.0.2,DNS:elsewhere.test\n";
        std::ofstream(dir + "/client.ext") << "subjectAltName=URI:zor://test-client\n";
        const std::string q = " >>" + dir + "/openssl.log 2>&1";
        std::string script = "set -e; cd '" + dir + "'; umask 077;";
        auto ca = [&](const char* name, const char* cn) {
            script += std::string(
                          " openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                          "-nodes -keyout ") +
                      name + ".key -out " + name + ".pem -days 30 -subj '/CN=" + cn + "'" + q + ";";
        };
        auto leaf = [&](const char* name, const char* subject, const char* ext, const char* by,
                        const char* days) {
            script += std::string(
                          " openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                          "-nodes -keyout ") +
                      name + ".key -out " + name + ".csr -subj '" + subject + "'" + q + ";" +
                      " openssl x509 -req -in " + name + ".csr -CA " + by + ".pem -CAkey " + by +
                      ".key -CAcreateserial -out " + name + ".pem -days " + days + " -extfile " +
                      ext + ".ext" + q + ";";
        };
        ca("ca", "zor test CA");
        ca("wrong_ca", "zor wrong CA");
        leaf("server", "/O=zor/CN=zor test server", "server", "ca", "30");
        leaf("server2", "/O=zor/CN=zor test server renewed", "server", "ca", "30");
        leaf("client", "/O=zor/CN=zor test client", "client", "ca", "30");
        leaf("stranger", "/O=zor/CN=zor stranger", "client", "wrong_ca", "30");
        leaf("expired", "/O=zor/CN=zor expired server", "server", "ca", "-1");
        leaf("other", "/O=zor/CN=zor other server", "other", "ca", "30");
        m_ok = std::system(("sh -c \"" + escape(script) + "\"").c_str()) == 0;
    }

    bool ok() const { return m_ok; }
    // One more certificate signed by the CA, NAME.pem and NAME.key, with subject (e.g.
    // "/O=zor/CN=app") and a subjectAltName line (e.g. "URI:spiffe://example.org/app").
    // False when openssl failed (log() says why).
    bool leaf(const std::string& name, const std::string& subject, const std::string& sans) {
        std::ofstream(m_dir + "/" + name + ".ext") << "subjectAltName=" << sans << "\n";
        const std::string q = " >>" + m_dir + "/openssl.log 2>&1";
        const std::string script = "set -e; cd '" + m_dir +
                                   "'; umask 077; openssl req -newkey ec -pkeyopt "
                                   "ec_paramgen_curve:P-256 -nodes -keyout " +
                                   name + ".key -out " + name + ".csr -subj '" + subject + "'" + q +
                                   "; openssl x509 -req -in " + name +
                                   ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + name +
                                   ".pem -days 30 -extfile " + name + ".ext" + q;
        return std::system(("sh -c \"" + escape(script) + "\"").c_str()) == 0;
    }
    // dir/NAME.pem and dir/NAME.key for the names above (ca, wrong_ca, server, server2,
    // client, stranger, expired, other).
    std::string pem(const std::string& name) const { return m_dir + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return m_dir + "/" + name + ".key"; }
    std::string log() const {
        std::ifstream in(m_dir + "/openssl.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The SHA-256 of the certificate's public key, in hex, as the openssl command says.
    std::string spki_sha256(const std::string& name) const {
        const std::string out = m_dir + "/" + name + ".spki";
        const std::string cmd = "openssl x509 -in '" + pem(name) +
                                "' -noout -pubkey | openssl pkey -pubin -outform DER | "
                                "openssl dgst -sha256 -r > '" +
                                out + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) return std::string();
        std::ifstream in(out);
        std::string hex;
        in >> hex;
        return hex;
    }

   private:
    static std::string escape(const std::string& s) {
        std::string out;
        for (char c : s) {
            if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
            out += c;
        }
        return out;
    }

    std::string m_dir;
    bool m_ok = false;
};

}  // namespace zor_host_test

#endif
