// References to chosen elements of a document, named by node paths: counts
// of element siblings and "X" marks that walk the tree from a root.
#pragma once
#include <cstdint>
#include <string>

#include <xercesc/dom/DOM.hpp>

class DSIGSignature;

namespace veldoran {

// The Id rule: the next Id of a ";"-terminated list, or, once the list is
// used up (or is the word "data"), the last Id followed by the counter.
class IdSequence {
public:
    // The counter belongs to the caller and runs on across the whole call.
    IdSequence(std::string list, int& counter) : list_(list), last_(std::move(list)), counter_(counter) {}
    std::string next();

private:
    std::string list_;
    size_t pos_ = 0;  // the Ids before it are used up
    std::string last_;
    int& counter_;
};

// The form a signature takes: a word with more than one of the three bits
// takes the first of enveloping (0x4), enveloped (0x2), detached (0x1), so
// that the sign road and its node references never disagree.
enum class SignatureForm { none, enveloping, enveloped, detached };
SignatureForm signatureFormOf(int32_t outputType);

// The walk cannot go on: a selection, or the end of an enveloped walk, with
// no current element. The sign operation ends with kInvalidInput.
struct NodePathError {};

// Walks `nodePaths` from `root`, gives each selected element without an Id
// one (an Id it carries stays as it is) and adds a reference "#Id" to
// `signature` with `digestMethod`. The mode is signatureFormOf(outputType)
// (none walks as enveloping). In enveloped mode
// the references get the enveloped-signature and C14N transforms, and
// `signatureToPlace` is appended where the walk ends. False only when a
// detached walk selects the root. Throws NodePathError.
bool addNodeReferences(int32_t outputType, xercesc::DOMDocument* document, const std::string& nodePaths,
                       DSIGSignature* signature, xercesc::DOMElement* signatureToPlace, const std::string& idList,
                       xercesc::DOMElement* root, int& counter, const XMLCh* digestMethod);
// The same with the caller's own Id sequence, which the selections use up:
// walks that follow one another then never hand out an Id twice.
bool addNodeReferences(int32_t outputType, xercesc::DOMDocument* document, const std::string& nodePaths,
                       DSIGSignature* signature, xercesc::DOMElement* signatureToPlace, IdSequence& ids,
                       xercesc::DOMElement* root, const XMLCh* digestMethod);

}  // namespace veldoran
