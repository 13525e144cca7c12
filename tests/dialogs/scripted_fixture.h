// Dialog tests run on the scripted backend with an empty script queue.
#pragma once
#include <gtest/gtest.h>

#include "platform/ui/scripted.h"

class ScriptedDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        morvik::ui::setBackend(morvik::ui::Backend::scripted);
        morvik::ui::clearScripts();
    }
    void TearDown() override {
        EXPECT_EQ(morvik::ui::queuedScripts(), 0u) << "a script was not used";
        morvik::ui::clearScripts();
        morvik::ui::clearBackendSetting();
    }
};
