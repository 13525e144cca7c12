// Validation of a document against the XML Signature and XML Encryption
// schemas carried inside the library, without any network access.
#pragma once
#include <initializer_list>

#include <xercesc/parsers/XercesDOMParser.hpp>

#include "signer/engine/records.h"

namespace veldoran {

// Loads the embedded schemas (resource ids 505 and/or 506, in the given
// order) into the parser as cached grammars and switches validation on for
// its next parse. A resource of the wrong size records -57 and gives false.
// The schemas' external DTD is never read, and an import of the XML
// Signature schema is answered with the embedded copy.
bool enableEmbeddedSchemaValidation(xercesc::XercesDOMParser& parser, std::initializer_list<int> schemaIds,
                                    ResultRecord& result);

}  // namespace veldoran
