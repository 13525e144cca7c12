// The security library's OpenSSL provider, with certificates shared: the
// library decodes every X509Certificate text it loads or writes into a
// certificate object of its own; here one decoded certificate serves every
// object made from the same text (see platform/crypt/decoded_certificates.h).
#pragma once

class XSECCryptoProvider;

namespace veldoran {

// A new provider for XSECPlatformUtils::Initialise, which takes it over.
XSECCryptoProvider* makeCryptoProvider();

}  // namespace veldoran
