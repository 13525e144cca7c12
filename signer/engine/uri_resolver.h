// How signature references reach content outside the document: our own
// resolver for XML-Security-C, on the platform's URL retrieval.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include <xsec/framework/XSECURIResolver.hpp>

#include "signer/engine/url_input.h"

namespace veldoran {

// http, https and ftp through the platform retrieval (status checked,
// timeouts, size cap); file URIs on this host and relative references as
// local files (relative to the base URI when one is set, else to the
// current directory), regular files only and under the same size cap.
// Anything else, or a failure, throws XSECException.
//
// One resolver serves one call: the time its fetches take together, its
// clones' included, is at most its budget. Only time spent
// fetching counts, not the time the call spends elsewhere (in a dialog).
class UriResolver : public XSECURIResolver {
public:
    UriResolver();
    xercesc::BinInputStream* resolveURI(const XMLCh* uri) override;
    void setBaseURI(const XMLCh* uri) override { base_ = uri ? uri : u""; }
    XSECURIResolver* clone() override { return new UriResolver(*this); }
    // The call's fetching time, for its other fetches to share.
    const FetchBudget& budget() const { return budget_; }

private:
    std::u16string base_;
    FetchBudget budget_;
};

// An absolute file URI for a file name as the sign operation is given it:
// the text after the drive colon, backslashes as "/", a relative name taken
// from the current directory, and every byte outside the unreserved
// characters and "/" escaped as %XX.
std::string fileUriFor(const std::string& name);
// The absolute file URI of a local path as it stands (a relative path taken
// from the current directory), escaped as fileUriFor does.
std::string fileUriForPath(const std::string& path);
// The local path that a "file:" URI names; false when it names another host.
bool localFilePath(const std::string& fileUri, std::string& path);
// %XX sequences as bytes; anything else unchanged.
std::string percentDecoded(const std::string& text);

}  // namespace veldoran
