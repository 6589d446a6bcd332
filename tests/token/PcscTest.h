// Fixture of the card-access tests: a private namespace per test process and a fresh pcscd
// with the virtual reader driver per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PcscRig.h"

class PcscTest : public ::testing::Test {
  protected:
    virtual bool withReaders() const { return true; }
    void SetUp() override {
        std::string why;
        if (!KalmoraRig::enterPcscNamespace(why)) GTEST_SKIP() << "no private namespace: " << why;
        pcscd = std::make_unique<KalmoraRig::Pcscd>(withReaders());
        ASSERT_TRUE(pcscd->running());
    }
    // A card in reader 0 answering from the script.
    std::unique_ptr<KalmoraRig::VirtualCard> insertCard(const std::string& script, int reader = 0) {
        KalmoraRig::VirtualCard::Options options;
        options.reader = reader;
        options.script = script;
        auto card = std::make_unique<KalmoraRig::VirtualCard>(options);
        EXPECT_TRUE(card->running());
        return card;
    }
    std::unique_ptr<KalmoraRig::Pcscd> pcscd;
};

class NoReaderTest : public PcscTest {
  protected:
    bool withReaders() const override { return false; }
};
