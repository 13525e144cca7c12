/*
 * A minimal LDAP responder. Each connection's bytes are buffered until one whole BER element is
 * present, then the message id and the operation tag are read from it. A bind gets success; a
 * search gets the entry that serve stored under exactly that base DN, followed by a done result;
 * any other operation ends the connection. The entries map is shared with the test thread under
 * mutex_.
 */
#include "tools/testpki/ldap_server.h"

namespace testpki {
namespace {

// Encodes the tag, a BER length and the content. Up to 127 bytes of content take one length byte.
// Longer content takes 0x80 plus the count of big-endian length bytes: 300 bytes gives 0x82 0x01
// 0x2c.
std::string ber(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (; n; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + content;
}

// One element at `pos`: its tag, and its content's offset and size. False
// when the bytes do not yet hold all of it.
bool element(const std::string& data, size_t pos, unsigned char& tag, size_t& start, size_t& size) {
    // At least the tag and the first length byte must be present. A long-form length of more than
    // four bytes also yields false.
    if (pos + 2 > data.size()) return false;
    tag = static_cast<unsigned char>(data[pos]);
    size_t n = static_cast<unsigned char>(data[pos + 1]);
    start = pos + 2;
    if (n & 0x80) {
        size_t count = n & 0x7f;
        if (count > 4 || start + count > data.size()) return false;
        n = 0;
        for (size_t i = 0; i < count; ++i) n = (n << 8) | static_cast<unsigned char>(data[start + i]);
        start += count;
    }
    size = n;
    return start + size <= data.size();
}

// Completeness test given to receive: true once the first element is wholly buffered.
bool wholeMessage(const std::string& data) {
    unsigned char tag;
    size_t start, size;
    return element(data, 0, tag, start, size);
}

// Reads the search base out of a SearchRequest's content.
std::string searchBase(const std::string& data, size_t start) {
    unsigned char tag;
    size_t s, n;
    // A SearchRequest's first field is the base object as an OCTET STRING (0x04). Anything else
    // gives an empty base, which finds an entry only if one was served under an empty DN.
    return element(data, start, tag, s, n) && tag == 0x04 ? data.substr(s, n) : std::string();
}

// LDAPResult content for success: ENUMERATED result code 0, then an empty matched DN and an empty
// diagnostic message.
const std::string kSuccess = ber(0x0a, std::string(1, '\0')) + ber(0x04, "") + ber(0x04, "");

}  // namespace

LdapServer::LdapServer() { start(); }
LdapServer::~LdapServer() { stop(); }

void LdapServer::serve(const std::string& dn, const std::string& attribute, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[dn] = {attribute, value};
}

std::string LdapServer::url(const std::string& dn, const std::string& attribute) const {
    return "ldap://127.0.0.1:" + std::to_string(port()) + "/" + dn + "?" + attribute;
}

void LdapServer::handle(int fd) {
    std::string data;
    while (!stopping()) {
        if (!receive(fd, data, wholeMessage)) return;
        unsigned char tag, idTag, opTag;
        size_t start, size, idStart, idSize, opStart, opSize;
        element(data, 0, tag, start, size);
        // The message must be a SEQUENCE whose first two elements are the id and the protocol
        // operation; otherwise the connection is dropped.
        if (tag != 0x30 || !element(data, start, idTag, idStart, idSize) ||
            !element(data, idStart + idSize, opTag, opStart, opSize))
            return;
        std::string id = ber(0x02, data.substr(idStart, idSize));
        std::string base = opTag == 0x63 ? searchBase(data, opStart) : std::string();
        // Only this message is removed, so bytes of a following one stay buffered for the next
        // round.
        data.erase(0, start + size);
        auto reply = [&](const std::string& op) { sendAll(fd, ber(0x30, id + op)); };
        if (opTag == 0x60) {  // bind
            reply(ber(0x61, kSuccess));
        } else if (opTag == 0x63) {  // search
            Entry entry;
            bool found;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = entries_.find(base);
                found = it != entries_.end();
                if (found) entry = it->second;
            }
            if (found) {
                std::string attribute = ber(0x30, ber(0x04, entry.attribute) + ber(0x31, ber(0x04, entry.value)));
                reply(ber(0x64, ber(0x04, base) + ber(0x30, attribute)));
                reply(ber(0x65, kSuccess));
            } else {
                // The same LDAPResult layout as kSuccess, but with the non-zero code the header
                // calls no such object.
                reply(ber(0x65, ber(0x0a, std::string(1, '\x20')) + ber(0x04, "") + ber(0x04, "")));
            }
        } else {
            return;  // unbind, or anything this server does not speak
        }
    }
}

}  // namespace testpki
