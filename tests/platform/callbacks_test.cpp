// DriverCallback, DefDriverProc and MessageBoxW with and without an agent.
#include <gtest/gtest.h>

#include "platform/sim/sim.h"
#include "platform/sim/ui_agent.h"

namespace {

// Holds the arguments of the latest callback and the number of callbacks since the last reset.
// RecordCallback replaces the whole record, so a test must check one call's arguments before
// making the next.
struct Call {
    HDRVR handle;
    UINT message;
    DWORD_PTR user, p1, p2;
    int count = 0;
} gCall;

void CALLBACK RecordCallback(HDRVR h, UINT msg, DWORD_PTR user, DWORD_PTR p1, DWORD_PTR p2) {
    // The old count is read while the new value is being built, before the assignment replaces
    // gCall, so counting goes on across calls: 0, 1, 2.
    gCall = {h, msg, user, p1, p2, gCall.count + 1};
}

TEST(DriverCallback, FunctionIsCalledWithEveryArgument) {
    gCall = {};
    HDRVR device = (HDRVR)(uintptr_t)0x5000;
    // The open flags carry the callback type in their high word, while DriverCallback takes it in
    // the low bits. HIWORD(0x00030000) is 3, which is DCB_FUNCTION.
    EXPECT_TRUE(DriverCallback((DWORD_PTR)RecordCallback, HIWORD(CALLBACK_FUNCTION), device,
                               MM_WOM_DONE, 0x11, 0x22, 0x33));
    EXPECT_EQ(gCall.count, 1);
    EXPECT_EQ(gCall.handle, device);
    EXPECT_EQ(gCall.message, (UINT)MM_WOM_DONE);
    EXPECT_EQ(gCall.user, 0x11u);
    EXPECT_EQ(gCall.p1, 0x22u);
    EXPECT_EQ(gCall.p2, 0x33u);
    // DCB_NOSWITCH changes nothing about the data.
    EXPECT_TRUE(DriverCallback((DWORD_PTR)RecordCallback, DCB_FUNCTION | DCB_NOSWITCH, device,
                               MM_WOM_OPEN, 1, 2, 3));
    EXPECT_EQ(gCall.count, 2);
    EXPECT_EQ(gCall.message, (UINT)MM_WOM_OPEN);
}

TEST(DriverCallback, EventIsSetWindowAndTaskArePostedNullDoesNothing) {
    // Drains what earlier tests may have posted, because the size check below counts the whole
    // queue.
    sim::TakePostedMessages();
    // Starts clear, so the zero wait below succeeds only if the callback set it.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(DriverCallback((DWORD_PTR)event, DCB_EVENT, nullptr, MM_WIM_DATA, 1, 2, 3));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
    // The handle is closed by now, so the event cannot be set and the result is FALSE.
    EXPECT_FALSE(DriverCallback((DWORD_PTR)event, DCB_EVENT, nullptr, MM_WIM_DATA, 1, 2, 3));

    HDRVR device = (HDRVR)(uintptr_t)0x6000;
    EXPECT_TRUE(DriverCallback(0x1234, DCB_WINDOW, device, MM_MOM_DONE, 9, 0x77, 0x88));
    EXPECT_TRUE(DriverCallback(0x42, HIWORD(CALLBACK_THREAD), device, MM_MOM_OPEN, 9, 0x55, 0x66));
    // DCB_NULL reports success but delivers nothing, which is why three successful calls leave two
    // messages.
    EXPECT_TRUE(DriverCallback(0x1234, DCB_NULL, device, MM_MOM_CLOSE, 9, 1, 2));
    auto posted = sim::TakePostedMessages();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].target, 0x1234u);
    EXPECT_EQ(posted[0].message, (DWORD)MM_MOM_DONE);
    // A posted message has room for two values: the device goes into wParam and the first
    // parameter into lParam. The user value 9 and the second parameter 0x88 are not carried.
    EXPECT_EQ(posted[0].wParam, (DWORD_PTR)device);
    EXPECT_EQ(posted[0].lParam, 0x77u);
    EXPECT_EQ(posted[1].target, 0x42u);
    EXPECT_EQ(posted[1].lParam, 0x55u);
    EXPECT_TRUE(sim::TakePostedMessages().empty());
}

TEST(DefDriverProc, AnswersTheDocumentedDefaults) {
    // Handle, driver ID and parameters are zero for each row, so the message number alone picks
    // the answer.
    struct Case {
        UINT message;
        LRESULT expected;
    } cases[] = {{DRV_LOAD, 1},           {DRV_FREE, 1},      {DRV_ENABLE, 1},
                 {DRV_DISABLE, 1},        {DRV_INSTALL, DRV_OK}, {DRV_REMOVE, DRV_OK},
                 {DRV_OPEN, 0},           {DRV_CLOSE, 0},     {DRV_QUERYCONFIGURE, 0},
                 {DRV_CONFIGURE, DRVCNF_CANCEL}, {DRV_PNPINSTALL, 0}, {DRV_USER + 1, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(DefDriverProc(0, nullptr, c.message, 0, 0), c.expected) << "message " << c.message;
}

TEST(MessageBox, UnattendedAnswersTheDefaultButton) {
    // With no agent the type decides the answer. MB_YESNO with MB_DEFBUTTON2 gives the second
    // button, IDNO; MB_OK with MB_DEFBUTTON2 names a button the box lacks and still gives IDOK.
    sim::SetMessageBoxAgent(nullptr);
    struct Case {
        UINT type;
        int expected;
    } cases[] = {{MB_OK, IDOK},
                 {MB_OKCANCEL | MB_ICONQUESTION, IDOK},
                 {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
                 {MB_YESNO, IDYES},
                 {MB_YESNO | MB_DEFBUTTON2, IDNO},
                 {MB_YESNOCANCEL | 0x200, IDCANCEL},  // MB_DEFBUTTON3
                 {MB_ABORTRETRYIGNORE, IDABORT},
                 {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
                 {MB_RETRYCANCEL, IDRETRY},
                 {MB_OK | MB_DEFBUTTON2, IDOK}};
    for (const Case& c : cases)
        EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", c.type), c.expected) << "type " << c.type;
}

TEST(MessageBox, AgentAnswersAndEveryBoxIsLogged) {
    sim::ClearMessageBoxLog();
    HWND owner = (HWND)(uintptr_t)0x9000;
    // The agent answers IDCANCEL where the unattended default for MB_RETRYCANCEL is IDRETRY, so
    // the result proves that it was asked.
    sim::SetMessageBoxAgent([](const sim::MessageBoxRequest& r) {
        return r.text == u"Retry?" ? IDCANCEL : IDOK;
    });
    EXPECT_EQ(MessageBoxW(owner, u"Retry?", u"Corvex", MB_RETRYCANCEL | MB_ICONEXCLAMATION), IDCANCEL);
    EXPECT_EQ(MessageBoxW(nullptr, u"Done", u"Corvex", MB_OK), IDOK);
    // The agent outlives the test unless it is removed, and would answer boxes of later tests.
    sim::SetMessageBoxAgent(nullptr);
    auto log = sim::MessageBoxLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].owner, owner);
    EXPECT_EQ(log[0].text, u"Retry?");
    EXPECT_EQ(log[0].caption, u"Corvex");
    EXPECT_EQ(log[0].type, (UINT)(MB_RETRYCANCEL | MB_ICONEXCLAMATION));
    EXPECT_EQ(log[1].text, u"Done");
    sim::ClearMessageBoxLog();
    EXPECT_TRUE(sim::MessageBoxLog().empty());
}

}  // namespace
