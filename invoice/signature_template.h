// The XML Signature skeleton with XAdES 1.1.1 qualifying properties that an
// invoice gets before it is signed.
#pragma once
#include <string>

#include <xercesc/dom/DOMDocument.hpp>

#include "Ruvel14COM.h"

namespace ruvel14 {

constexpr const char16_t* kDsigNamespace = u"http://www.w3.org/2000/09/xmldsig#";
constexpr const char16_t* kXadesNamespace = u"http://uri.etsi.org/01903/v1.1.1#";

struct SigningTime {
    int year, month, day, hour, minute, second, milliseconds;
};

// "YYYY-MM-DDThh:mm:ss.mmmZ", the year at least four digits.
std::string formatSigningTime(const SigningTime& t);
// The current UTC time.
SigningTime currentSigningTime();

// Adds the template to the invoice: before the document element's
// `Predstavitve` child, else as its last child. 0 when written; otherwise
// the document is unchanged and the result holds the code and its text.
int buildSignatureTemplate(xercesc::DOMDocument* doc, IRuvel14Prop* prop, IRuvel14Result* result);

}  // namespace ruvel14
