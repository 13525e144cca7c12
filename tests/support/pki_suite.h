// One test PKI per test program, made once (keys are slow to generate),
// with a loopback HTTP server that the leaves' distribution point names
// (/int.crl). Link veldoran_testpki.
#pragma once
#include <gtest/gtest.h>

#include "tools/testpki/http_server.h"
#include "tools/testpki/testpki.h"

namespace testsupport {

struct PkiSuite : ::testing::Test {
    static inline testpki::HttpServer* server = nullptr;
    static inline testpki::StandardPki* pki = nullptr;
    static void SetUpTestSuite() {
        server = new testpki::HttpServer;
        pki = new testpki::StandardPki(testpki::StandardPki::make(server->url("/int.crl")));
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
        delete server;
        server = nullptr;
    }
};

}  // namespace testsupport
