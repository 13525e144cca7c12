// Inputs of the benchmarks, made on the spot: binary files, invoices of many
// lines, a document of many signed parts, and a signer in the user's store.
#pragma once
#include <cstddef>
#include <string>

namespace bench {

// Bytes that neither compress nor repeat within a line of base64.
void writeBinary(const std::string& path, size_t length);

// An invoice of about `length` bytes (whole lines). With `withTemplate`
// an enveloped RSA-SHA256 signature template over the whole document ends
// the document element, for xmlsec1.
void writeInvoice(const std::string& path, size_t length, bool withTemplate);

// `parts` invoices of about length/parts bytes each, with the Ids r1..rN,
// each ending with an enveloped signature template over its own part
// (reference "#rN").
void writeSignedPartsTemplate(const std::string& path, size_t length, int parts);

// Makes a root and an RSA leaf, puts the leaf with its key in "MY", the root
// in "ROOT" and a current list of the root in "CA" of $MORVIK_HOME, and
// writes key.pem, cert.pem, root.pem and thumbprint.hex into `dir`.
void setUpSigner(const std::string& dir);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace bench
