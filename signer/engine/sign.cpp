/*
 * Signs one input per call: `sign` runs a `SignOperation`, whose `steps` reads the option bits,
 * gets the key from a key road, creates the signature object and then takes one of four roads
 * (template, enveloping, enveloped, detached) to build or parse the document and add its
 * references. After that it adds the caller's extra references and Id, refuses unsafe signatures,
 * appends KeyInfo, signs and serializes into the result. The roads share `signature_`,
 * `signatureElement_`, `document_` and `newDocument_`; `document_` is the tree that gets written.
 * `run` turns every exception into a result code, calls `release` on every way out, and drops any
 * result text unless `steps` returned true.
 */
#include "signer/engine/sign.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/enc/XSECCryptoKey.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/framework/XSECProvider.hpp>

#include "platform/base/codepage.h"
#include "signer/engine/base64_text.h"
#include "signer/engine/canonical_writer.h"
#include "signer/engine/dsig_support.h"
#include "signer/engine/enclosed_files.h"
#include "signer/engine/entry_list.h"
#include "signer/engine/file_names.h"
#include "signer/engine/imported_element.h"
#include "signer/engine/mime.h"
#include "signer/engine/node_references.h"
#include "signer/engine/out_of_memory.h"
#include "signer/engine/reference_checks.h"
#include "signer/engine/retrieval_cycles.h"
#include "signer/engine/transform_checks.h"
#include "signer/engine/sign_key.h"
#include "signer/engine/uri_resolver.h"
#include "signer/engine/utilities.h"
#include "signer/engine/xml_io.h"
#include "signer/engine/xpath_select.h"

using namespace xercesc;

namespace veldoran {
namespace {

// The combination of options and input leaves no document to hold the signature.
struct NothingToSign {};

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Counts what `EntryList` yields. `steps` appends a trailing ';' for new-document input, so
// "a.txt" is counted as "a.txt;", which is one entry.
int countEntries(const std::string& list) {
    int n = 0;
    EntryList entries(list);
    for (std::string entry; entries.next(entry);) ++n;
    return n;
}

// Node paths of an enveloping signature: one part per XML file, split at
// "@"; the last part serves every XML file after it. Read by index.
class PathParts {
public:
    // Holds a reference: the text must outlive the object. `envelopingRoad` passes the member
    // `nodePaths_`.
    explicit PathParts(const std::string& text) : text_(text) {}
    // Reads from `pos_` up to the next '@', or to the end when there is none.
    std::string current() const {
        size_t at = text_.find('@', pos_);
        return text_.substr(pos_, at == std::string::npos ? std::string::npos : at - pos_);
    }
    // Moves only past an '@', so the last part repeats. For "p@q": current "p", advance, "q",
    // advance (no '@' left), still "q".
    void advance() {
        size_t at = text_.find('@', pos_);
        if (at != std::string::npos) pos_ = at + 1;
    }

private:
    const std::string& text_;
    size_t pos_ = 0;
};

// The checks run in this order, so when several bits are set SHA-256 wins over SHA-384, which wins
// over SHA-512. With no bit set the digest is SHA-1.
DigestMethod digestChoice(int32_t outputType) {
    if (hasOption(outputType, OT_SHA256)) return DigestMethod::sha256;
    if (hasOption(outputType, OT_SHA384)) return DigestMethod::sha384;
    if (hasOption(outputType, OT_SHA512)) return DigestMethod::sha512;
    return DigestMethod::sha1;
}

// URLs stay as given; a file name becomes an absolute file URI. Both in the
// file system's encoding (UTF-8).
std::string referenceUriFor(const std::string& name) {
    // The match is case-sensitive and only these four schemes pass through. Any other name,
    // including one with another scheme, goes to `fileUriFor`.
    for (const char* scheme : {"http://", "https://", "ftp://", "file://"})
        if (startsWith(name, scheme)) return name;
    return fileUriFor(name);
}

class SignOperation {
public:
    SignOperation(const PropRecord& prop, ResultRecord& result)
        : prop_(prop), result_(result), outputType_(prop.outputType) {
        // The resolver is wired into the provider before any signature is created, so every
        // signature created afterwards can use it.
        useResolverFor(provider_, resolver_);
    }
    ~SignOperation() { release(); }
    SignOperation(const SignOperation&) = delete;
    SignOperation& operator=(const SignOperation&) = delete;

    void run();

private:
    bool steps();
    bool templateRoad();
    bool envelopingRoad();
    bool envelopedRoad();
    bool detachedRoad();
    void addExtraReferences();
    void addBase64Object(DOMElement* object, const std::string& name, IdSequence& ids, bool textOutsideDom);
    bool extraReferenceInDocument() const;
    DOMDocument* parseInput(const char* input);
    void createBlankSignature(DOMDocument* document);
    void replacePlaceholderRoot();
    void release();

    const PropRecord& prop_;
    ResultRecord& result_;
    const int32_t outputType_;

    // Set in `steps` and non-null from then on; `run` calls `showStatus` on it only after `steps`
    // has completed.
    std::unique_ptr<SignKeyRoad> road_;
    // Filled by the key road and handed to the signature just before signing, so it is empty
    // afterwards.
    std::unique_ptr<XSECCryptoKey> key_;
    // Overwritten by `acquireKey`; the HMAC default only stands until then.
    SignatureMethod method_ = SignatureMethod::hmac;
    const XMLCh* digestUri_ = nullptr;
    DigestMethod digest_ = DigestMethod::sha1;

    std::string fileList_;
    int fileCount_ = 0;
    std::string nodePaths_;
    std::string idList_;
    // One Id counter shared by every road that numbers elements, starting at 1.
    int counter_ = 1;
    EnclosedFiles enclosed_;  // outlives the signature, whose digests read it

    XmlInputParser parser_;
    XSECProvider provider_;
    UriResolver resolver_;
    DSIGSignature* signature_ = nullptr;
    DOMElement* signatureElement_ = nullptr;
    DOMDocument* newDocument_ = nullptr;
    DOMDocument* document_ = nullptr;  // the one that is written
    std::u16string encoding_;          // empty: UTF-8
};

// Each step checks and nulls what it frees, so `release` can be called again. The signature is
// released before `newDocument_`, the tree its element lives in. The key road's own release must
// tolerate repeat calls.
void SignOperation::release() {
    if (road_) road_->releaseKeyProvider();
    if (signature_) provider_.releaseSignature(signature_);
    signature_ = nullptr;
    if (newDocument_) newDocument_->release();
    newDocument_ = nullptr;
}

// `completed` stays false both when a step returned false after recording its reason and when an
// exception was caught here.
void SignOperation::run() {
    bool completed = false;
    try {
        completed = steps();
    } catch (const XSECException& e) {
        // A library exception caused by exhausted memory is recorded as such and not as a library
        // error.
        if (!recordIfOutOfMemory(result_)) recordErrorText(result_, kSecurityLibraryError, toAnsi(e.getMsg()));
    } catch (const XSECCryptoException& e) {
        if (!recordIfOutOfMemory(result_)) recordErrorText(result_, kSecurityLibraryError, e.getMsg());
    } catch (const char* text) {
        recordErrorText(result_, kCaughtException, text ? text : "");
    } catch (const XMLException& e) {
        recordErrorText(result_, kXmlError, toAnsi(e.getMessage()));
    } catch (const DOMException& e) {
        recordErrorText(result_, kDomError,
                        "DOMException error code: " + std::to_string(e.code) + "\nMessage: " + toAnsi(e.getMessage()));
    } catch (const FileException& e) {
        recordError(result_, kInvalidInput, kTextUnreadableFile, e.what());
    } catch (const NothingToSign&) {
        recordError(result_, kInvalidInput, kTextNoDocumentForInput);
    } catch (const NodePathError&) {
        recordError(result_, kInvalidInput, kTextNodePathEmpty);
    } catch (const std::exception& e) {
        recordErrorText(result_, kCaughtException, e.what());
    } catch (...) {
        recordUnknownException(result_);
    }
    // Runs on success too, so the signature, the new document and the key provider are gone before
    // the status step.
    release();
    if (!completed) {
        // Whatever went wrong, no half-made document is handed out.
        discardResultText(result_);
        return;
    }
    // Success is recorded only after all steps, the release and the serialization have finished.
    recordErrorText(result_, kSuccess, "");
    road_->showStatus(outputType_);
}

bool SignOperation::steps() {
    // What the input is and where the signature will live.
    const char* files = textOrEmpty(prop_.cFileNames);
    nodePaths_ = textOrEmpty(prop_.xmlNodePaths);
    // "XML:" marks XML given as text rather than file names, so it has no file entries to count.
    const bool xmlText = std::strncmp(files, "XML:", 4) == 0;
    const bool templateMode = hasOption(outputType_, OT_SIGN_TEMPLATE);
    const SignatureForm form = signatureFormOf(outputType_);
    // Example: detached, files "a.txt;b.txt", no node paths → a new document with two file
    // references. The same with node paths signs inside the parsed input instead.
    const bool newDocument = !xmlText && (form == SignatureForm::enveloping ||
                                          (form == SignatureForm::detached && nodePaths_.empty()));
    fileList_ = files;
    if (newDocument && (fileList_.empty() || fileList_.back() != ';')) fileList_ += ';';
    fileCount_ = xmlText ? 0 : countEntries(fileList_);

    std::string uriIds = textOrEmpty(prop_.cURIId);
    // Without caller Ids, "data" is passed as the list, with no ';' appended.
    idList_ = uriIds.empty() ? "data" : (uriIds.back() == ';' ? uriIds : uriIds + ";");

    // Key step.
    const bool hmac = prop_.hmacPassword && *prop_.hmacPassword;
    road_ = hmac ? makeHmacKeyRoad() : makeCertificateKeyRoad();
    // The key step comes before any parse, so a missing key stops the call without reading the
    // input.
    if (!road_->acquireKey(result_, prop_, key_, method_)) return false;

    // The signature object.
    if (!templateMode) {
        // A template carries its own methods: in template mode the digest stays SHA-1 here and the
        // signature is created from the DOM in `templateRoad`.
        digest_ = digestChoice(outputType_);
        signature_ = provider_.newSignature();
        if (!hasOption(outputType_, OT_NO_DS_PREFIX)) signature_->setDSIGNSPrefix(u"ds");
        prepareSignature(*signature_, resolver_);
    }
    digestUri_ = digestMethodUri(digest_);

    // The blank signature sits in a placeholder "ROOT" document; the enveloping and detached roads
    // later swap it in as the root.
    if (newDocument && !templateMode) {
        DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(u"Core");
        newDocument_ = impl->createDocument(nullptr, u"ROOT", nullptr);
        createBlankSignature(newDocument_);
    }

    bool made;
    if (templateMode) {
        made = templateRoad();
    } else if (form == SignatureForm::enveloping) {
        made = envelopingRoad();
    } else if (form == SignatureForm::enveloped) {
        made = envelopedRoad();
    } else if (form == SignatureForm::detached) {
        made = detachedRoad();
    } else {
        recordCode(result_, kInvalidSignatureType);
        return false;
    }
    if (!made) return false;

    // Extra references and the Id attribute are only added to signatures made here; a template
    // keeps what it has.
    if (!templateMode) {
        addExtraReferences();
        const char* sigId = textOrEmpty(prop_.cSigId);
        if (*sigId) signatureElement_->setAttributeNS(nullptr, u"Id", fromAnsi(sigId).c_str());
    }
    // A signature over nothing, or over an Id two elements carry, is never made.
    if (Refusal refusal = refusalBeforeSigning(*signature_, document_)) {
        recordErrorText(result_, refusal.code, refusal.text);
        return false;
    }
    if (Refusal refusal = refusalOfTransforms(signatureElement_)) {
        recordErrorText(result_, refusal.code, refusal.text);
        return false;
    }

    road_->appendKeyInfo(*signature_, outputType_, *key_);
    useOwnCanonicalisation(*signature_);
    indexIdsByName(document_);  // each reference then finds its element without a walk
    // `InheritedNamespaces` and `CdataAsText` are scoped: their destructors undo the DOM changes
    // when this block ends, before serialization. The key's ownership passes to the signature
    // before `sign`.
    try {
        InheritedNamespaces namespaces(signatureElement_);
        CdataAsText sections(signatureElement_);
        signature_->setSigningKey(key_.release());
        signature_->sign();
    } catch (const XSECException& e) {
        if (!recordIfOutOfMemory(result_)) recordErrorText(result_, kSigningFailed, toAnsi(e.getMsg()));
        return false;
    } catch (const XSECCryptoException& e) {
        if (!recordIfOutOfMemory(result_)) recordErrorText(result_, kSigningFailed, e.getMsg());
        return false;
    }
    // Released as soon as the signature exists; `release` calls it again later.
    road_->releaseKeyProvider();

    // Without enclosed files the text is streamed to the result. Otherwise `enclosed_` builds the
    // result from the written bytes, and no encoding is passed.
    if (enclosed_.empty()) {
        // The tree goes as soon as its text is written, before the text is
        // copied into the result.
        serializeToResult(document_, encoding_.empty() ? nullptr : encoding_.c_str(), result_, [this] {
            release();
            document_ = nullptr;
            signatureElement_ = nullptr;
            // The parser owns the parsed documents, and this frees them once the text is written.
            parser_.resetDocumentPool();
        });
    } else {
        serializeDocument(document_, nullptr,
                          [&](const char* bytes, size_t length) { enclosed_.writeResult(bytes, length, result_); });
    }
    return true;
}

DOMDocument* SignOperation::parseInput(const char* input) {
    // On failure `parseXmlInput` has already recorded the reason. The returned document belongs to
    // the parser.
    if (!parseXmlInput(parser_, input, result_, outputType_)) return nullptr;
    return parser_.getDocument();
}

void SignOperation::createBlankSignature(DOMDocument* document) {
    // Canonicalization is C14N without comments. The signature method follows the key's method and
    // digest, so DSA with SHA-384 or SHA-512 throws here.
    signatureElement_ = signature_->createBlankSignature(document, DSIGConstants::s_unicodeStrURIC14N_NOC,
                                                         signatureMethodUri(method_, digest_));
}

void SignOperation::replacePlaceholderRoot() {
    // `replaceChild` returns the old "ROOT" element, which is released. `signatureElement_` must
    // belong to `newDocument_`.
    newDocument_->replaceChild(signatureElement_, newDocument_->getDocumentElement())->release();
    document_ = newDocument_;
}

// Other tools write templates whose DigestValue and SignatureValue are
// empty elements; the library loads each value from its text child, so an
// empty one is given an empty text to be filled.
void giveEmptyValuesAText(DOMElement* signature) {
    for (const XMLCh* name : {u"DigestValue", u"SignatureValue"}) {
        DOMNodeList* values = signature->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIDSIG, name);
        const XMLSize_t count = values->getLength();  // once: a node list counts from its start on each call
        for (XMLSize_t i = 0; i < count; ++i)
            if (!values->item(i)->hasChildNodes())
                values->item(i)->appendChild(signature->getOwnerDocument()->createTextNode(u""));
    }
}

bool SignOperation::templateRoad() {
    // The input is parsed whether it is inline text or a file.
    DOMDocument* document = parseInput(prop_.cFileNames);
    if (!document) return false;
    DOMNode* templ = nullptr;
    const char* sigId = textOrEmpty(prop_.cSigId);
    if (*sigId) {
        try {
            // The Id option is taken as an XPath expression to pick the template. An expression
            // that fails to evaluate counts as no node.
            templ = selectSingleNode(document, fromAnsi(sigId));
        } catch (...) {
            templ = nullptr;
        }
    } else {
        // Without an Id option, the template is found by `findDSIGNode` looking for a "Signature"
        // node.
        templ = findDSIGNode(document, u"Signature");
    }
    if (!templ) {
        recordCode(result_, kNoSignatureNode);
        return false;
    }
    // Runs before the template is loaded into a signature object.
    refuseRetrievalCycles(document);
    // When the selected node is not an element, `signatureElement_` stays null; the transform
    // check and the namespace and CDATA helpers then do nothing.
    if (templ->getNodeType() == DOMNode::ELEMENT_NODE) {
        signatureElement_ = static_cast<DOMElement*>(templ);
        giveEmptyValuesAText(signatureElement_);
    }
    signature_ = provider_.newSignatureFromDOM(document, templ);
    loadSignature(*signature_, resolver_);
    document_ = document;
    return true;
}

bool SignOperation::envelopingRoad() {
    // Inline XML text leaves no new document for objects, so it cannot be enveloped.
    if (!newDocument_) throw NothingToSign();
    const bool noPrefix = hasOption(outputType_, OT_NO_DS_PREFIX);
    IdSequence ids(idList_, counter_);
    PathParts parts(nodePaths_);
    // A reference of the caller's into this document digests the objects'
    // text as the DOM holds it: then the text has to be there.
    const bool textOutsideDom = !extraReferenceInDocument();
    EntryList files(fileList_);
    for (int i = 0; i < fileCount_; ++i) {
        std::string name;
        files.next(name);
        if (startsWith(name, "http://")) {
            recordCode(result_, kEnvelopingUrl);
            return false;
        }
        // In the signature's namespace, so that it stays there without a prefix too.
        DOMElement* object =
            newDocument_->createElementNS(DSIGConstants::s_unicodeStrURIDSIG, noPrefix ? u"Object" : u"ds:Object");
        signatureElement_->appendChild(object);
        // XML files are imported as element trees under the Object; any other file becomes base64
        // text.
        if (isXmlInput(name.c_str())) {
            DOMDocument* input = parseInput(name.c_str());
            if (!input) return false;
            auto* imported =
                static_cast<DOMElement*>(object->appendChild(importExpanded(newDocument_, input->getDocumentElement())));
            // Under an unprefixed signature the default namespace is the
            // signature's: content in no namespace has to say so, or it is
            // digested as if it were in the signature's namespace.
            if (noPrefix && !imported->getNamespaceURI())
                imported->setAttributeNS(XMLUni::fgXMLNSURIName, u"xmlns", u"");
            // The files share one Id sequence, so that no two elements get the same Id.
            if (!addNodeReferences(outputType_, newDocument_, parts.current(), signature_, nullptr, ids, object,
                                   digestUri_)) {
                recordCode(result_, kDetachedRootNode);
                return false;
            }
            // Only XML files consume a path part. Files "a.xml;b.bin;c.xml" with paths "p@q": a
            // uses "p", b uses none, c uses "q".
            parts.advance();
        } else {
            addBase64Object(object, name, ids, textOutsideDom);
        }
    }
    replacePlaceholderRoot();
    return true;
}

// Same-document references are the empty URI and those starting with '#'.
bool SignOperation::extraReferenceInDocument() const {
    std::string list = textOrEmpty(prop_.references);
    if (list.empty()) return false;
    if (list.back() != ';') list += ';';
    EntryList entries(list);
    for (std::string uri; entries.next(uri);)
        if (uri.empty() || uri[0] == '#') return true;
    return false;
}

void SignOperation::addBase64Object(DOMElement* object, const std::string& name, IdSequence& ids,
                                    bool textOutsideDom) {
    // With `textOutsideDom`, `enclosed_` keeps the file and its digest is fed from there.
    // Otherwise the whole base64 text goes into the DOM and is digested through the engine's own
    // base64 transform.
    const std::string path = fileSystemName(name, outputType_);
    std::u16string text = textOutsideDom ? enclosed_.add(path) : base64TextOfFile(path);
    const std::u16string id = fromAnsi(ids.next());
    object->setAttributeNS(nullptr, u"Id", id.c_str());
    object->setAttributeNS(nullptr, u"MimeType", fromAnsi(getMimeType(name)).c_str());
    object->setAttributeNS(nullptr, u"Encoding", u"Base64");
    object->appendChild(newDocument_->createTextNode(text.c_str()));
    std::u16string().swap(text);  // the DOM holds its own copy
    // The reference points at the Object by its new Id; the base64 transform digests the decoded
    // file bytes.
    DSIGReference* ref = signature_->createReference((u"#" + id).c_str(), digestUri_, nullptr);
    ref->appendBase64Transform();
    if (textOutsideDom)
        enclosed_.digestLastFrom(*ref);
    else
        useOwnBase64Transform(*ref);
}

bool SignOperation::envelopedRoad() {
    DOMDocument* document = parseInput(prop_.cFileNames);
    if (!document) return false;
    document_ = document;
    // The input's declared encoding is kept so the output is written in it.
    if (document->getXmlEncoding()) encoding_ = document->getXmlEncoding();
    createBlankSignature(document);
    // A false return means the node paths found nothing usable, recorded as a detached-root-node
    // error.
    if (!addNodeReferences(outputType_, document, nodePaths_, signature_, signatureElement_, idList_,
                           document->getDocumentElement(), counter_, digestUri_)) {
        recordCode(result_, kDetachedRootNode);
        return false;
    }
    return true;
}

bool SignOperation::detachedRoad() {
    const char* files = textOrEmpty(prop_.cFileNames);
    // Only a single XML input with node paths is signed inside itself: the signature goes after a
    // newline at the end of the root.
    if (fileCount_ == 0 && isXmlInput(files) && !nodePaths_.empty()) {
        DOMDocument* document = parseInput(files);
        if (!document) return false;
        document_ = document;
        if (document->getXmlEncoding()) encoding_ = document->getXmlEncoding();
        createBlankSignature(document);
        DOMElement* root = document->getDocumentElement();
        if (!addNodeReferences(outputType_, document, nodePaths_, signature_, nullptr, idList_, root, counter_,
                               digestUri_)) {
            recordCode(result_, kDetachedRootNode);
            return false;
        }
        root->appendChild(document->createTextNode(u"\n"));
        root->appendChild(signatureElement_);
        return true;
    }
    // Inline XML without node paths has no new document to hold a detached signature.
    if (!newDocument_) throw NothingToSign();
    EntryList entries(fileList_);
    for (int i = 0; i < fileCount_; ++i) {
        std::string name;
        entries.next(name);
        // Each file is referenced by its URL, or by an absolute file URI, converted from UTF-8 to
        // UTF-16.
        const std::string uri = referenceUriFor(fileSystemName(name, outputType_));
        signature_->createReference(morvik::base::utf8ToUtf16(uri).c_str(), digestUri_, nullptr);
    }
    replacePlaceholderRoot();
    return true;
}

void SignOperation::addExtraReferences() {
    std::string list = textOrEmpty(prop_.references);
    if (list.empty()) return;
    if (list.back() != ';') list += ';';
    // Always SHA-1, whatever the option bits choose for the others.
    EntryList entries(list);
    for (std::string uri; entries.next(uri);)
        signature_->createReference(fromAnsi(uri).c_str(), DSIGConstants::s_unicodeStrURISHA1, nullptr);
}

}  // namespace

// `run` catches everything, so the result always comes back, carrying either success or the
// recorded error.
ResultRecord sign(const PropRecord& prop) {
    ResultRecord result = newResultRecord(true);
    SignOperation(prop, result).run();
    return result;
}

}  // namespace veldoran
