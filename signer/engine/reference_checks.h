// What a signature must hold before it is made or believed: at least one
// reference, same-document references that each name exactly one element,
// and (when verifying) digest and signature methods of SHA-1 or SHA-2.
#pragma once
#include <string>

#include <xercesc/dom/DOM.hpp>

#include "signer/engine/result_codes.h"

class DSIGSignature;

namespace veldoran {

// Why a signature is refused; no refusal when code is kSuccess.
struct Refusal {
    ResultCode code = kSuccess;
    std::string text;
    explicit operator bool() const { return code != kSuccess; }
};

// Before signing, references complete: kNoReference, or kIdNotUnique
// naming an Id that more than one element of `document` carries.
Refusal refusalBeforeSigning(const DSIGSignature& signature, xercesc::DOMDocument* document);

// Before verifying a loaded signature of `element`: kSignatureInvalid when
// it has no reference or a same-document reference whose Id more than one
// element carries (the text names the Id); kAlgorithmNotAllowed for a
// digest or signature method outside the accepted list, or an HMAC output
// shorter or longer than its hash.
Refusal refusalBeforeVerifying(const DSIGSignature& signature, xercesc::DOMElement* element);

// The Id a same-document URI names ("#d", "#xpointer(id('d'))"); empty for
// the whole document and for other URIs.
std::u16string referencedId(const XMLCh* uri);

// Marks the attributes ("Id", "id", xml:id) by which the security library
// resolves the document's same-document references and RetrievalMethods as
// the DOM's own Ids, wherever one element alone carries the value named, so
// that the library finds each element in the DOM's table instead of walking
// the document once per reference. Which element a reference names does not
// change: elements inside entity references (read-only), values that several
// elements carry and Ids beyond a bound are left to the walk.
void indexIdsByName(xercesc::DOMDocument* document);

// How many elements of `document` carry `id` in an attribute that the
// security library resolves Ids by (a DOM Id, or one named "Id" or "id").
size_t elementsCarryingId(xercesc::DOMDocument* document, const std::u16string& id);

}  // namespace veldoran
