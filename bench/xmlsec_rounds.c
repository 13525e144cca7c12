/* The anchor of the rounds workload: N rounds of signing one enveloped
 * RSA-SHA256 template and verifying the result, in one process through
 * xmlsec1's library, with the keys loaded once (the signer's key and
 * certificate for signing, the trusted root for verifying). Each round
 * parses the template, signs, writes the document to memory, parses that
 * and verifies it, as a caller of our C exports does with texts.
 *
 *   veldoran-bench-xmlsec-rounds N TEMPLATE KEY_PEM CERT_PEM ROOT_PEM
 *
 * Prints the milliseconds a round took on average. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <xmlsec/crypto.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

static char* readAll(const char* path, int* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* bytes = malloc((size_t)n + 1);
    if (bytes && fread(bytes, 1, (size_t)n, f) != (size_t)n) {
        free(bytes);
        bytes = NULL;
    }
    fclose(f);
    *size = (int)n;
    return bytes;
}

static xmlNodePtr signatureOf(xmlDocPtr doc) {
    return doc ? xmlSecFindNode(xmlDocGetRootElement(doc), xmlSecNodeSignature, xmlSecDSigNs) : NULL;
}

/* Signs a parsed copy of the template; the signed text goes to *out. */
static int signOnce(const char* templ, int templSize, xmlSecKeyPtr key, xmlChar** out, int* outSize) {
    xmlDocPtr doc = xmlReadMemory(templ, templSize, "template.xml", NULL, 0);
    xmlNodePtr node = signatureOf(doc);
    xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(NULL);
    int ok = node && ctx && (ctx->signKey = xmlSecKeyDuplicate(key)) != NULL && xmlSecDSigCtxSign(ctx, node) == 0;
    if (ok) xmlDocDumpMemory(doc, out, outSize);
    if (ctx) xmlSecDSigCtxDestroy(ctx);
    if (doc) xmlFreeDoc(doc);
    return ok && *out;
}

static int verifyOnce(const xmlChar* text, int size, xmlSecKeysMngrPtr trusted) {
    xmlDocPtr doc = xmlReadMemory((const char*)text, size, "signed.xml", NULL, 0);
    xmlNodePtr node = signatureOf(doc);
    xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(trusted);
    int ok = node && ctx && xmlSecDSigCtxVerify(ctx, node) == 0 && ctx->status == xmlSecDSigStatusSucceeded;
    if (ctx) xmlSecDSigCtxDestroy(ctx);
    if (doc) xmlFreeDoc(doc);
    return ok;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fputs("usage: veldoran-bench-xmlsec-rounds N TEMPLATE KEY_PEM CERT_PEM ROOT_PEM\n", stderr);
        return 2;
    }
    long rounds = strtol(argv[1], NULL, 10);
    int templSize = 0;
    char* templ = readAll(argv[2], &templSize);
    if (rounds <= 0 || !templ) {
        fputs("veldoran-bench-xmlsec-rounds: bad count or unreadable template\n", stderr);
        return 2;
    }
    xmlInitParser();
    if (xmlSecInit() < 0 || xmlSecCryptoAppInit(NULL) < 0 || xmlSecCryptoInit() < 0) {
        fputs("veldoran-bench-xmlsec-rounds: xmlsec did not start\n", stderr);
        return 1;
    }
    xmlSecKeyPtr key = xmlSecCryptoAppKeyLoad(argv[3], xmlSecKeyDataFormatPem, NULL, NULL, NULL);
    xmlSecKeysMngrPtr trusted = xmlSecKeysMngrCreate();
    if (!key || xmlSecCryptoAppKeyCertLoad(key, argv[4], xmlSecKeyDataFormatPem) < 0 || !trusted ||
        xmlSecCryptoAppDefaultKeysMngrInit(trusted) < 0 ||
        xmlSecCryptoAppKeysMngrCertLoad(trusted, argv[5], xmlSecKeyDataFormatPem, xmlSecKeyDataTypeTrusted) < 0) {
        fputs("veldoran-bench-xmlsec-rounds: cannot load the keys\n", stderr);
        return 1;
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < rounds; ++i) {
        xmlChar* text = NULL;
        int size = 0;
        if (!signOnce(templ, templSize, key, &text, &size) || !verifyOnce(text, size, trusted)) {
            fprintf(stderr, "veldoran-bench-xmlsec-rounds: round %ld failed\n", i + 1);
            return 1;
        }
        xmlFree(text);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    double ms = (double)(end.tv_sec - start.tv_sec) * 1e3 + (double)(end.tv_nsec - start.tv_nsec) / 1e6;
    printf("%ld rounds, %.3f ms a round\n", rounds, ms / (double)rounds);
    xmlSecKeysMngrDestroy(trusted);
    xmlSecKeyDestroy(key);
    xmlSecCryptoShutdown();
    xmlSecCryptoAppShutdown();
    xmlSecShutdown();
    xmlCleanupParser();
    free(templ);
    return 0;
}
