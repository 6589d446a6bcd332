// The daemon as the example bank's pages meet it: the software-certificate adapter, pages of
// *.bank.example allowed, and a scratch folder for the user's files outside the daemon's
// folder, where a page may not read.
#pragma once

#include <string>

#include "DaemonTest.h"
#include "TempDir.h"

class BankPageTest : public DaemonTest {
  protected:
    Daemon::Options options() override {
        Daemon::Options o;
        o.adapterFile = KALMORA_SOFTCERT_ADAPTER;
        o.environment = {"KALMORA_BANK_DOMAIN=*.bank.example"};
        return o;
    }

    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        work = scratch.path();
    }

    KalmoraRig::TempDir scratch;
    std::string work;
};
