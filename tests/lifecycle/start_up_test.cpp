// The application object's start-up and shut-down with libraries that fail:
// a failure at any of the four stops the start-up there, and the shut-down
// stops only what started, newest first.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "signer/com/application.h"

using veldoran::CVeldoranCOMApp;
using veldoran::LibraryStep;

namespace {

std::string journal;
int failingStart = -1;
int failingStop = -1;

template <int N>
void start() {
    if (N == failingStart) {
        journal += "fail" + std::to_string(N) + " ";
        throw std::runtime_error("cannot start");
    }
    journal += "start" + std::to_string(N) + " ";
}
template <int N>
void stop() {
    journal += "stop" + std::to_string(N) + " ";
    if (N == failingStop) throw 1;
}
void term() { journal += "term"; }

CVeldoranCOMApp fourLibraries() {
    return CVeldoranCOMApp({{"parser", start<0>, stop<0>},
                            {"xpath", start<1>, stop<1>},
                            {"xslt", start<2>, stop<2>},
                            {"security", start<3>, stop<3>}},
                           term);
}

}  // namespace

TEST(StartUp, AFailureAtEachLibraryStopsOnlyWhatStarted) {
    struct Case {
        int failAt;
        bool up;
        const char* journal;
    } cases[] = {
        {-1, true, "start0 start1 start2 start3 | stop3 stop2 stop1 stop0 term"},
        {0, false, "fail0 term"},
        {1, false, "start0 fail1 stop0 term"},
        {2, false, "start0 start1 fail2 stop1 stop0 term"},
        {3, false, "start0 start1 start2 fail3 stop2 stop1 stop0 term"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failAt);
        journal.clear();
        failingStart = c.failAt;
        failingStop = -1;
        CVeldoranCOMApp app = fourLibraries();
        veldoran::StartUp s(app);
        EXPECT_EQ(s.start(), c.up);
        EXPECT_EQ(app.started(), c.up);
        if (c.up) {
            journal += "| ";
            s.shutDown();
        }
        EXPECT_EQ(journal, c.journal);
        // Once decided, the answer stays; nothing starts or stops again.
        std::string before = journal;
        EXPECT_EQ(s.start(), false);
        s.shutDown();
        EXPECT_EQ(journal, before);
    }
}

TEST(StartUp, AThrowingStopEndsTheShutDownThere) {
    journal.clear();
    failingStart = -1;
    failingStop = 2;
    CVeldoranCOMApp app = fourLibraries();
    ASSERT_TRUE(app.InitInstance());
    journal.clear();
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_EQ(journal, "stop3 stop2 ");  // neither the older libraries nor the module
}
