#include "signer/engine/xenc_support.h"

#include <openssl/rand.h>
#include <xercesc/util/XMLString.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include "signer/engine/dom_walk.h"

using namespace xercesc;

namespace veldoran {

DOMElement* findXENCNode(DOMNode* start, const char16_t* localName) {
    return findElementNS(start, DSIGConstants::s_unicodeStrURIXENC, localName);
}

bool cryptoProviderAvailable() { return XSECPlatformUtils::g_cryptoProvider != nullptr && RAND_status() == 1; }

}  // namespace veldoran
