// A minimal LDAPv3 server on 127.0.0.1 for tests: answers an anonymous
// bind and a search with one entry holding one attribute value (a
// revocation list), or "no such object" for an unknown base.
#pragma once
#include <map>
#include <mutex>
#include <string>

#include "tools/testpki/http_server.h"

namespace testpki {

class LdapServer : public LoopbackServer {
public:
    LdapServer();
    ~LdapServer() override;
    // The entry `dn` answers with `attribute` holding `value`.
    void serve(const std::string& dn, const std::string& attribute, const std::string& value);
    // ldap://127.0.0.1:PORT/<dn>?<attribute>
    std::string url(const std::string& dn, const std::string& attribute) const;

private:
    struct Entry {
        std::string attribute, value;
    };
    void handle(int fd) override;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace testpki
