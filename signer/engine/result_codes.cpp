/*
 * Maps each result code whose message is a string-table entry to that entry's number, by a linear
 * search of one constant table. Codes left out of the table get 0; these are the ones whose text
 * comes from a caught exception, the parser or the security library.
 */
#include "signer/engine/result_codes.h"

namespace veldoran {
namespace {

struct CodeMessage {
    ResultCode code;
    int stringId;
};

// Codes whose message is a string-table entry.
constexpr CodeMessage kCodeMessages[] = {
    {kNoCertificate, 110},        {kNoPrivateKey, 121},         {kNoSignatureNode, 114},
    {kCryptoProviderFailed, 154}, {kCertificateNotCreated, 116}, {kChainNotCreated, 139},
    {kNotTimeValid, 140},         {kNotTimeNested, 141},        {kBadCertSignature, 142},
    {kNotValidForUsage, 143},     {kUntrustedRoot, 104},        {kCyclicChain, 144},
    {kPartialChain, 104},         {kCtlNotTimeValid, 145},      {kCtlBadSignature, 146},
    {kCtlNotValidForUsage, 147},  {kUnknownChainFault, 148},    {kCaStoreFailed, 149},
    {kRootStoreFailed, 150},      {kNoIssuerCertificate, 151},  {kRevoked, 105},
    {kRevocationUnknown, 103},    {kRevocationError, 152},      {kCrlAddFailed, 109},
    {kNoDistributionPoints, 106}, {kBadDistributionPoints, 107}, {kCrlDownloadFailed, 109},
    {kNoCrl, 102},                {kNoConnection, 126},         {kDownloadFailed, 127},
    {kMyStoreFailed, 153},        {kHmacPasswordMissing, 117},  {kTimestampNotGranted, 125},
    {kDetachedRootNode, 112},     {kInvalidSignatureType, 113}, {kStillOffline, 103},
    {kTooManySignatures, 119},    {kNotEncrypted, 120},         {kDigestMethodUnsupported, 122},
    {kDigestMismatch, 123},       {kEnvelopingUrl, 111},        {kSchemaResource, 115},
    {kNonceMismatch, 124},        {kAlgorithmNotAllowed, 170},  {kNoReference, 171},
    {kIdNotUnique, 172},          {kInvalidInput, 173},
};

}  // namespace

// Walks the table in order and returns the first match. Several codes share one entry
// (kUntrustedRoot and kPartialChain both give 104, kCrlAddFailed and kCrlDownloadFailed both give
// 109), so an entry number does not lead back to one code.
int resultCodeStringId(ResultCode code) {
    for (const CodeMessage& m : kCodeMessages)
        if (m.code == code) return m.stringId;
    // Reached for kSuccess and for every code missing from the table, such as kSignatureInvalid,
    // whose message is built from other texts.
    return 0;
}

}  // namespace veldoran
