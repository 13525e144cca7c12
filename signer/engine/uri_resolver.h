// How signature references reach content outside the document: our own
// resolver for XML-Security-C, on the platform's URL retrieval.
#pragma once
#include <chrono>
#include <string>

#include <xsec/framework/XSECURIResolver.hpp>

namespace veldoran {

// http, https and ftp through the platform retrieval (status checked,
// timeouts, size cap); file URIs on this host and relative references as
// local files (relative to the base URI when one is set, else to the
// current directory), regular files only and under the same size cap.
// Anything else, or a failure, throws XSECException.
//
// One resolver serves one call: its fetches together end by the call's
// fetch deadline (fetchDeadlineFromNow() when it is made), which its clones
// share.
class UriResolver : public XSECURIResolver {
public:
    UriResolver();
    xercesc::BinInputStream* resolveURI(const XMLCh* uri) override;
    void setBaseURI(const XMLCh* uri) override { base_ = uri ? uri : u""; }
    XSECURIResolver* clone() override { return new UriResolver(*this); }

private:
    std::u16string base_;
    std::chrono::steady_clock::time_point deadline_;
};

// An absolute file URI for a file name as the sign operation is given it:
// the text after the drive colon, backslashes as "/", a relative name taken
// from the current directory, and every byte outside the unreserved
// characters and "/" escaped as %XX.
std::string fileUriFor(const std::string& name);
// %XX sequences as bytes; anything else unchanged.
std::string percentDecoded(const std::string& text);

}  // namespace veldoran
