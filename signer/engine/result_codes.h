// Every result code an operation records, by name, with the string-table
// entry of its message. Operations record codes through `recordCode` (or
// `recordErrorText` for a message of their own); no code appears as a literal
// anywhere else.
#pragma once
#include <cstdint>

#include "Veldoran11.h"

namespace veldoran {

enum ResultCode : int16_t {
    kSuccess = 1,
    kCaughtException = 0,        // the caught exception's text, or empty
    kNoCertificate = -3,         // 110
    kNoPrivateKey = -4,          // 121
    kSecurityLibraryError = -6,  // the exception's text
    kXmlError = -7,              // the parser's texts or the XML exception's
    kDomError = -8,              // the DOM exception's text
    kNoSignatureNode = -9,       // 114
    kSigningFailed = -10,        // the exception's text
    kCryptoProviderFailed = -11, // 154
    kSignatureInvalid = -12,     // the library's list of verification errors
    kCertificateNotCreated = -14,  // 116
    kChainNotCreated = -15,      // 139
    kNotTimeValid = -16,         // 140
    kNotTimeNested = -17,        // 141
    kBadCertSignature = -18,     // 142
    kNotValidForUsage = -19,     // 143
    kUntrustedRoot = -20,        // 104
    kCyclicChain = -21,          // 144
    kPartialChain = -22,         // 104
    kCtlNotTimeValid = -23,      // 145
    kCtlBadSignature = -24,      // 146
    kCtlNotValidForUsage = -25,  // 147
    kUnknownChainFault = -26,    // 148
    kCaStoreFailed = -27,        // 149
    kRootStoreFailed = -28,      // 150
    kNoIssuerCertificate = -29,  // 151
    kRevoked = -30,              // 105
    kRevocationUnknown = -31,    // 103
    kRevocationError = -32,      // 152
    kCrlAddFailed = -33,         // 109
    kNoDistributionPoints = -34, // 106
    kBadDistributionPoints = -35,  // 107
    kCrlDownloadFailed = -36,    // 109
    kNoCrlIssuer = -37,          // empty
    kNoCrl = -38,                // 102
    kNoConnection = -39,         // 126
    kDownloadFailed = -40,       // 127
    kMyStoreFailed = -42,        // 153
    kHmacPasswordMissing = -43,  // 117
    kTimestampNotGranted = -44,  // 125
    kDetachedRootNode = -45,     // 112
    kInvalidSignatureType = -46, // 113
    kStillOffline = -48,         // 103
    kEncryptionFailed = -50,     // the exception's text
    kTooManySignatures = -51,    // 119
    kNotEncrypted = -53,         // 120
    kDigestMethodUnsupported = -54,  // 122
    kDigestMismatch = -55,       // 123
    kEnvelopingUrl = -56,        // 111
    kSchemaResource = -57,       // 115
    kNonceMismatch = -58,        // 124
    kAlgorithmNotAllowed = -59,  // 170, followed by the algorithm's URI
    kNoReference = -60,          // 171
    kIdNotUnique = -61,          // 172, followed by the Id
    kInvalidInput = -62,         // 173, or a more precise text (174-177)
};

// Further texts of the string table that go with the codes above.
enum ResultText : int {
    kTextNoDocumentForInput = 174,  // kInvalidInput: input and signature type leave no document
    kTextNodePathEmpty = 175,       // kInvalidInput: a node path selects nothing
    kTextUnreadableFile = 176,      // kInvalidInput: followed by the file's name and the reason
    kTextBadCreationTime = 177,     // kInvalidInput: followed by the time-stamp's text
};

// The string-table entry that holds a code's message; 0 when the message is
// not a table entry (caught texts, the parser's, the library's lists).
int resultCodeStringId(ResultCode code);

}  // namespace veldoran
