// Applying the hardware configuration dialog when something went wrong before: a failed
// apply or a failed start recorded by the kernel driver, a kernel driver still stopping,
// and the resources the kernel driver moved on its way up.
#include "config/hwconfig.h"
#include "tests/support/config_fixture.h"

namespace {

using support::ConfigTest;

// The tests compare these texts whole with the recorded message boxes, so spacing and punctuation
// count.
const char16_t kNoDma[] = u"There are no available DMA channels. The sound card will not work.";
const char16_t kBusy[] =
    u"The Corvex driver is busy.  Try closing volume controls and retrying.If this doesn't work remove the "
    u"Corvex driver, reboot and re-install it.";

// Positions in the Corvex2 lists with "Hw Info" 1: interrupts 3, 5, 7, 9, 10, 11.
constexpr int kIrq5 = 1, kIrq7 = 2, kIrq9 = 3;

// Returns 0 when the manager or the service can't be opened or the query fails. No SERVICE_ state
// has that value (SERVICE_STOPPED is 1), so a missing service is never taken for a stopped one.
DWORD ServiceState() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, u"corvex", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    DWORD state = service && QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return state;
}

// True means only that the stop request was accepted. While a device handle is open and stops are
// set to pend, the service stays in SERVICE_STOP_PENDING afterwards, so callers check
// ServiceState() for the outcome.
bool StopService() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceW(manager, u"corvex", SERVICE_ALL_ACCESS) : nullptr;
    SERVICE_STATUS status{};
    bool stopped = service && ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return stopped;
}

class Apply : public ConfigTest {
protected:
    void TearDown() override {
        // A test that fails before CloseTheDevice() still holds its handle here, and that handle
        // would keep a pending stop from finishing.
        if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
        // One test installs a check that captures a local variable by reference. The ordinary
        // check must be back before anything starts the service again, since that local is gone by
        // now.
        sim::SetServiceStartCheck(u"corvex", kernel::ServiceStartChecks);
        ConfigTest::TearDown();
    }
    // A configured Corvex2 (codec IRQ 5, DMA 1, MPU-401 off) with its kernel driver running.
    void Configured() {
        ConfigureCard(0x20);
        ASSERT_EQ(Send(DRV_QUERYCONFIGURE), 1);
    }
    // Opens the dialog; `turns[i]` acts on turn i, and a turn past the last fails the test.
    LRESULT Configure(std::vector<std::function<void(sim::DialogSession&)>> turns) {
        // The handler owns a copy of the turns and its own counter, so the position survives from
        // one turn to the next and each Configure() call begins again at turn 0.
        OnDialog([turns, turn = size_t(0)](sim::DialogSession& d) mutable {
            // With two turns given, a third call arrives with turn == 2 and fails here instead of
            // indexing past the end. Closing the dialog lets DRV_CONFIGURE return rather than wait
            // for more input.
            if (turn >= turns.size()) {
                ADD_FAILURE() << "the dialog should have ended after turn " << turn;
                d.Close();
                return;
            }
            turns[turn++](d);
        });
        return Send(DRV_CONFIGURE);
    }
    void OpenADevice() {
        auto devices = kernel::Devices();
        // A fatal assertion leaves only this helper, not the calling test. device_ then keeps its
        // invalid value, which TearDown() recognises.
        ASSERT_FALSE(devices.empty());
        device_ = CreateFileW((u"\\\\.\\" + devices[0]->Name()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
        ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    }
    void CloseTheDevice() {
        CloseHandle(device_);
        // Marks the handle as closed, so that TearDown() doesn't close it a second time.
        device_ = INVALID_HANDLE_VALUE;
    }

    HANDLE device_ = INVALID_HANDLE_VALUE;
};

TEST_F(Apply, OkAfterAFailedApplyRunsTheCycleAgainWithTheSameSettings) {
    Configured();
    kernel::Card().Set("dma.free", "0");  // something else took DMA channel 1
    LRESULT result = Configure({
        [](sim::DialogSession& d) {
            // A real change is needed here: OK with unchanged settings applies nothing.
            ASSERT_TRUE(d.Select(IDC_IRQ, kIrq7));
            d.Click(IDOK);
        },
        [this](sim::DialogSession& d) {
            ASSERT_FALSE(d.Ended()) << "a failed apply keeps the dialog open";
            EXPECT_FALSE(kernel::DriverRunning());
            EXPECT_EQ(Messages(), std::vector<std::u16string>{kNoDma});
            // The channel is free again; the user goes back to the settings the dialog
            // opened with and presses OK.
            kernel::Card().Set("dma.free", "0, 1, 3");
            // The settings now equal those the dialog opened with, so a comparison with them finds
            // no change. Only the earlier failure gives OK a reason to run the cycle again.
            ASSERT_TRUE(d.Select(IDC_IRQ, kIrq5));
            d.Click(IDOK);
        },
    });
    EXPECT_EQ(result, DRVCNF_RESTART) << "stopped, written and started again";
    EXPECT_TRUE(kernel::DriverRunning());
    EXPECT_EQ(CardValue(u"Interrupt"), 5u);
    // This value stands for no recorded error; the successful start has to replace what the failed
    // one left behind.
    EXPECT_EQ(CardValue(u"Configuration Error"), 0xFFFFFFFFu);
    EXPECT_EQ(ServiceValue(u"Start"), static_cast<DWORD>(SERVICE_SYSTEM_START));
}

TEST_F(Apply, OkWithARecordedConfigurationErrorRunsTheCycle) {
    Configured();
    // The kernel driver failed its last start (at boot, say) and recorded why.
    std::string error;
    ASSERT_TRUE(kernel::StopDriver(&error)) << error;
    // Written by hand after a clean stop, so the settings themselves are intact and the recorded
    // error is the only thing out of order.
    SetCardValue(u"Configuration Error", 3);
    // Nothing is changed before OK. On a running driver without a recorded error the same click
    // ends in DRVCNF_CANCEL.
    LRESULT result = Configure({[](sim::DialogSession& d) { d.Click(IDOK); }});
    EXPECT_EQ(result, DRVCNF_RESTART);
    EXPECT_TRUE(kernel::DriverRunning());
    EXPECT_EQ(CardValue(u"Configuration Error"), 0xFFFFFFFFu);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(Apply, RemovingAStoppingDriverAsksForARestart) {
    Configured();
    OpenADevice();
    // Together with the open device this holds the stop halfway: the request is accepted, but the
    // service reaches SERVICE_STOPPED only when the handle is closed.
    sim::SetServiceStopPends(u"corvex", true);
    ASSERT_TRUE(StopService());
    ASSERT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(Send(DRV_REMOVE), DRVCNF_RESTART) << "a stopping driver is still loaded";
    EXPECT_TRUE(sim::ServiceMarkedForDeletion(u"corvex"));
    // Type 1 is SERVICE_KERNEL_DRIVER. Reading it shows that the service key still exists although
    // the service is marked for deletion.
    EXPECT_EQ(ServiceValue(u"Type"), 1u) << "kept while the driver is loaded";
    CloseTheDevice();
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(kernel::DriverRunning());
    EXPECT_FALSE(ServiceValue(u"Type")) << "gone once it stopped";
}

TEST_F(Apply, AFailedApplyWhileTheDriverIsStoppingSaysItIsBusy) {
    Configured();
    OpenADevice();
    // No stop is requested by the test itself. The dialog's own apply asks for it and finds it
    // pending because of the device opened above.
    sim::SetServiceStopPends(u"corvex", true);
    LRESULT result = Configure({
        [](sim::DialogSession& d) {
            ASSERT_TRUE(d.Select(IDC_IRQ, kIrq7));
            d.Click(IDOK);
        },
        [this](sim::DialogSession& d) {
            EXPECT_FALSE(d.Ended());
            EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOP_PENDING));
            EXPECT_EQ(Messages(), std::vector<std::u16string>{kBusy});
            EXPECT_EQ(CardValue(u"Configuration Error"), 16u);
            d.Click(IDCANCEL);
        },
    });
    EXPECT_EQ(result, DRVCNF_CANCEL);
    // Cancelling after the busy message leaves the service registered.
    EXPECT_EQ(ServiceValue(u"Type"), 1u);
    CloseTheDevice();
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED)) << "the stop finishes with the last handle";
}

TEST_F(Apply, TheMpuInterruptIsReportedOnlyWhenItIsNeitherTheCodecsNorTheRequested) {
    struct Case {
        const char* what;
        bool enableMpu;      // the user turns the MPU-401 on and asks for IRQ 9
        DWORD kernelMovesTo;  // where the kernel driver puts the MPU interrupt (0: leaves it)
        std::vector<std::u16string> messages;
    };
    const Case cases[] = {
        {"kept where asked", true, 0, {}},
        {"moved onto the codec's interrupt", true, 5, {}},
        {"moved elsewhere", true, 7, {u"Interrupt 9 was already used, and has been changed to 7."}},
        {"MPU-401 off", false, 7, {}},
    };
    Configured();
    DWORD moveTo = 0;
    // Wraps the ordinary start check and then plays the kernel driver moving the interrupt. The
    // value is written only when the start succeeds, and moveTo is captured by reference so that
    // each case can change it without installing a new check.
    sim::SetServiceStartCheck(u"corvex", [&moveTo] {
        DWORD error = kernel::ServiceStartChecks();
        if (error == ERROR_SUCCESS && moveTo != 0) {
            HKEY key;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, support::kCardKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
                RegSetValueExW(key, u"MPU Int", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&moveTo), sizeof(moveTo));
                RegCloseKey(key);
            }
        }
        return error;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same stored settings, because the one before has changed them
        // through the dialog and the start check.
        SetCardValue(u"MPUEnabled", 0);
        SetCardValue(u"MPU Int", 5);
        SetCardValue(u"Dual DMA", 0);
        SetCardValue(u"DMA In", 1);
        sim::ClearMessageBoxLog();
        moveTo = c.kernelMovesTo;
        LRESULT result = Configure({[&c](sim::DialogSession& d) {
            if (c.enableMpu) {
                ASSERT_TRUE(d.Click(IDC_MPU_ENABLE));
                ASSERT_TRUE(d.Select(IDC_MPU_IRQ, kIrq9));
            } else {
                // Without a change OK would not restart the driver, and the start check would
                // never get to move the interrupt.
                ASSERT_TRUE(d.Click(IDC_DUAL_DMA));  // some other change to apply
            }
            d.Click(IDOK);
        }});
        EXPECT_EQ(result, DRVCNF_RESTART);
        EXPECT_EQ(Messages(), c.messages);
        // The stored value is where the driver put the interrupt, or else what was asked for: 9,
        // 5, 7 and 7 for the four cases. The last two end alike, yet only the one with the MPU-401
        // on reports it.
        EXPECT_EQ(CardValue(u"MPU Int"), c.kernelMovesTo ? c.kernelMovesTo : (c.enableMpu ? 9u : 5u));
    }
}

}  // namespace
