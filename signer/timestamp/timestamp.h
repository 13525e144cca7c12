// The two time-stamp operations: obtaining a time-stamp token for data from
// a time-stamp authority, and checking a stored token against the data.
#pragma once
#include "signer/engine/records.h"

namespace veldoran {

// cFileNames: the data (a file name, or "XML:" and the text); references:
// the authority's address (http, or https with the client certificate of
// certInfo[0] / the chooser); outputType: handed on to verifyTimestamp.
// The token text is in xml from the moment it is found, whatever follows.
// Never throws.
ResultRecord timestamp(const PropRecord& prop);

// xmlNodePaths: the token (a file name, or "XML:" and the text);
// cFileNames: the stamped data; outputType: the checks of the token's
// signature (as verify). Fills tsInfo[0] from the information the token's
// signature signs. Never throws.
ResultRecord verifyTimestamp(const PropRecord& prop);

}  // namespace veldoran
