// The simulated kernel driver: card text, start/stop and what it publishes, open rules,
// faults on demand, the auxiliary devices and the volumes they share.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "kernel/kernel.h"
#include "platform/sim/services.h"
#include "platform/sim/sim.h"

namespace {

using kernel::Fault;

// ---- A small exclusive family of the tests' own ---------------------------------------------
// Built only on a card that says "test.device = yes". It answers IOCTL_TEST_ECHO at once
// and keeps IOCTL_TEST_KEEP requests until the test releases them.
constexpr DWORD kTestKind = 0x70;
// CTL_CODE packs device type, access, function and method into one number. With FILE_DEVICE_SOUND
// as 0x1D this is 0x1D0000 + (0x7F0 << 2) = 0x1D1FC0, and the next code is 0x1D1FC4.
constexpr DWORD IOCTL_TEST_ECHO = CTL_CODE(FILE_DEVICE_SOUND, 0x7F0, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_TEST_KEEP = CTL_CODE(FILE_DEVICE_SOUND, 0x7F1, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr char16_t kTestName[] = u"CorvexTest0";
// The bytes are all different and none is 0 or 0xAA, the fill values of the tests' buffers, so a
// cut, shifted or missing answer shows up in a byte comparison.
const uint8_t kAnswer[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A kept request sits in kept_ until Release answers it, OnCancel aborts it or OnStop aborts what
// is left. These paths take requests off the list under mutex_ and complete them after letting the
// lock go.
class TestDevice : public kernel::KernelDevice {
public:
    // The last argument makes the device exclusive: a second open for writing is refused with
    // ERROR_BUSY while readers still get in.
    TestDevice() : KernelDevice(kTestName, kTestKind, true) {}

    // Completes every kept request with the answer.
    void Release() {
        // Swapping the list out keeps the lock short. No completion then runs with mutex_ held, so
        // code woken by one can call Kept() or send another request without a dead-lock.
        std::vector<sim::IrpPtr> kept;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kept.swap(kept_);
        }
        // Goes through CompleteWith like the echo does, so a Short fault also cuts an answer that
        // is given late.
        for (auto& irp : kept) CompleteWith(irp, kAnswer, sizeof(kAnswer));
    }
    // Lets a test make sure that its request has really arrived before it calls Release, which
    // would otherwise find an empty list and answer nothing.
    size_t Kept() {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_.size();
    }

protected:
    // An echo is finished before this returns. A kept request returns unfinished, which the caller
    // of DeviceIoControl sees as ERROR_IO_PENDING. Other codes fail with ERROR_INVALID_FUNCTION
    // and no bytes.
    void OnDeviceControl(const sim::IrpPtr& irp) override {
        if (irp->ioControlCode == IOCTL_TEST_ECHO) {
            CompleteWith(irp, kAnswer, sizeof(kAnswer));
        } else if (irp->ioControlCode == IOCTL_TEST_KEEP) {
            std::lock_guard<std::mutex> lock(mutex_);
            kept_.push_back(irp);
        } else {
            irp->Complete(ERROR_INVALID_FUNCTION, 0);
        }
    }
    void OnCancel(const sim::IrpPtr& irp) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taken off the list before it is completed, so that a later Release or OnStop does
            // not find it and complete it a second time. Erasing a request that is not on the list
            // does nothing.
            std::erase(kept_, irp);
        }
        irp->Complete(ERROR_OPERATION_ABORTED, 0);
    }
    // Ends what is still kept with an error and no data, so nobody goes on waiting for a device
    // that has gone.
    void OnStop() override {
        std::vector<sim::IrpPtr> kept;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kept.swap(kept_);
        }
        for (auto& irp : kept) irp->Complete(ERROR_OPERATION_ABORTED, 0);
    }

private:
    std::mutex mutex_;
    // Guarded by mutex_. New requests go to the back, so Release answers them in order of arrival.
    std::vector<sim::IrpPtr> kept_;
};

// A namespace-scope object, so the family is registered before main runs and no test has to do it.
// The factory looks at the card it is given and returns an empty list unless test.device is set.
const kernel::DeviceFactoryRegistration kTestFamily(
    "test", 90, [](const kernel::CardDescription& card) {
        std::vector<std::shared_ptr<kernel::KernelDevice>> devices;
        if (card.GetFlag("test.device", false)) devices.push_back(std::make_shared<TestDevice>());
        return devices;
    });

// ---- Helpers -------------------------------------------------------------------------------
class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    // The object owns its handle. A copy would close the same handle a second time.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Close(); }
    // May be called early and more than once: the handle is replaced by INVALID_HANDLE_VALUE, so
    // the destructor then finds nothing left to close.
    void Close() {
        if (Valid()) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    // Checks for both failure values because the class wraps both kinds of handle: CreateFileW
    // fails with INVALID_HANDLE_VALUE, CreateEventW with null.
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_;
};

// Opens \\.\NAME as the library does: FILE_SHARE_WRITE, OPEN_EXISTING, overlapped unless
// the access is GENERIC_READ alone. Returns the handle and the last error.
HANDLE OpenDevice(const std::u16string& name, DWORD access, DWORD* error = nullptr) {
    std::u16string path = u"\\\\.\\" + name;
    // The comparison is exact: GENERIC_READ | GENERIC_WRITE and GENERIC_WRITE alone both give an
    // overlapped handle. The fault tests that pass an OVERLAPPED therefore open with both rights.
    DWORD flags = access == GENERIC_READ ? 0 : FILE_FLAG_OVERLAPPED;
    HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                flags, nullptr);
    // Read straight after the open, before another call can change the thread's last error.
    if (error) *error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    return handle;
}

// One synchronous control request; the error (ERROR_SUCCESS when it worked) and the bytes.
struct Answer {
    DWORD error;
    DWORD bytes;
};
Answer Control(HANDLE handle, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
    // A count that no test expects. If a request succeeds without reporting its byte count, this
    // value reaches the test instead of a believable 0.
    DWORD bytes = 0xDEADBEEF;
    BOOL ok = DeviceIoControl(handle, code, const_cast<void*>(in), inSize, out, outSize, &bytes,
                              nullptr);
    // The byte count is forced to 0 on failure, so bytes has a meaning only when error is
    // ERROR_SUCCESS.
    return {ok ? DWORD(ERROR_SUCCESS) : GetLastError(), ok ? bytes : 0};
}

// One value of the Devices key: its name is the device name, its registry type should be
// REG_DWORD, and its data is the device kind.
struct Published {
    std::u16string name;
    DWORD type;
    DWORD kind;
};

// The values of Parameters\Device0\Devices in enumeration order.
std::vector<Published> PublishedDevices() {
    std::vector<Published> published;
    std::u16string path = std::u16string(kernel::kCardKeyPath) + u"\\Devices";
    HKEY key;
    // A missing key gives the same empty list as a key without values, so callers cannot tell the
    // two apart.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return published;
    }
    // Ends at the first status that is not success, normally the one for no more values. The sizes
    // are set again on each turn because RegEnumValueW overwrites them with the lengths it used.
    for (DWORD index = 0;; ++index) {
        WCHAR name[100];
        // Counts characters, including room for the terminator, so names of up to 99 characters
        // fit. On return it holds the length without the terminator, which is why the name can be
        // built from it as it stands.
        DWORD nameChars = 100;
        DWORD type = 0;
        DWORD kind = 0;
        DWORD size = sizeof(kind);
        LSTATUS status = RegEnumValueW(key, index, name, &nameChars, nullptr, &type,
                                       reinterpret_cast<BYTE*>(&kind), &size);
        if (status != ERROR_SUCCESS) break;
        published.push_back({std::u16string(name, nameChars), type, kind});
    }
    RegCloseKey(key);
    return published;
}

class KernelTest : public ::testing::Test {
protected:
    // The service key has to be installed last, because clearing the registry would remove it
    // again. Reset brings back the default card, clears the faults and switches the request log
    // on, so a test does not depend on the one before it.
    void SetUp() override {
        sim::RegistryClear();
        kernel::Reset();
        std::string error;
        ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
    }
    // Runs after the test's own handles have closed, as they are locals of the test body. Reset
    // goes first so that the driver is down before its registry values disappear.
    void TearDown() override {
        kernel::Reset();
        sim::RegistryClear();
    }
    // Starts the driver on the default card, with the test family's device when asked.
    void Start(bool withTestDevice = false) {
        // Has to happen before StartDriver, since the test family's factory decides from the card
        // whether to build its device.
        if (withTestDevice) kernel::Card().Set("test.device", "yes");
        std::string error;
        // A failed ASSERT leaves this helper but not the test that called it, so the test goes on
        // with the driver stopped.
        ASSERT_TRUE(kernel::StartDriver(&error)) << error;
    }
    // Gives null when the driver is down or the card did not ask for the device. The tests use the
    // result unchecked, so they must call Start(true) first.
    std::shared_ptr<TestDevice> Test() {
        return std::dynamic_pointer_cast<TestDevice>(kernel::FindDevice(kTestName));
    }
};

// ---- Card description ----------------------------------------------------------------------
TEST(CardDescription, ParsesKeysValuesCommentsAndNumbers) {
    // The text mixes the forms a line can have: spaces around the key or none, a comment after the
    // value, hex and decimal. 904 is 0x388 written in decimal.
    kernel::CardDescription card;
    std::string error;
    ASSERT_TRUE(card.Parse("# a card\n"
                           "\n"
                           "  chip.version = 0x30   # Corvex3\n"
                           "port.fm=904\n"
                           "fm.extended = No\n"
                           "irq.free = 5, 7 ,10\n"
                           "chip.model = Corvex3\n",
                           &error))
        << error;
    EXPECT_EQ(card.GetNumber("chip.version", 0), 0x30u);
    EXPECT_EQ(card.GetNumber("port.fm", 0), 904u);
    EXPECT_FALSE(card.GetFlag("fm.extended", true));
    EXPECT_EQ(card.GetList("irq.free", {}), (std::vector<uint32_t>{5, 7, 10}));
    EXPECT_EQ(card.Get("chip.model"), "Corvex3");
    // Absent or unreadable: the fallback.
    EXPECT_FALSE(card.Has("port.mpu"));
    EXPECT_EQ(card.GetNumber("port.mpu", 0x330), 0x330u);
    // chip.model is there but holds "Corvex3", which is no number, flag or list. A value that
    // cannot be read therefore gives the fallback, just as a missing key does.
    EXPECT_EQ(card.GetNumber("chip.model", 7), 7u);
    EXPECT_TRUE(card.GetFlag("chip.model", true));
    EXPECT_EQ(card.GetList("chip.model", {1}), (std::vector<uint32_t>{1}));
    // Text() gives the text back as it was written, comments and spacing included.
    EXPECT_EQ(card.Text(),
              "# a card\n\n  chip.version = 0x30   # Corvex3\nport.fm=904\nfm.extended = No\n"
              "irq.free = 5, 7 ,10\nchip.model = Corvex3\n");
    kernel::CardDescription again;
    ASSERT_TRUE(again.Parse(card.Text(), &error)) << error;
    EXPECT_EQ(again.Text(), card.Text());
}

TEST(CardDescription, ErrorsNameTheLineAndLeaveTheCardAsItWas) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"chip.version 0x20\n", "line 1: expected \"key = value\""},
        {"a = 1\n\n# fine\nb\n", "line 4: expected \"key = value\""},
        {"= 5\n", "line 1: missing key"},
        {"x.y =   # nothing\n", "line 1: missing value for \"x.y\""},
        {"chip model = 1\n", "line 1: bad character ' ' in key"},
        {"k = 1\nj = 2\nk = 3\n", "line 3: \"k\" given twice (first on line 1)"},
    };
    for (const auto& row : cases) {
        kernel::CardDescription card;
        // Gives the card known content first. Parsing is all or nothing, so after an error this
        // text must still be there, even where the first lines of the bad text were fine.
        ASSERT_TRUE(card.Parse("keep = me\n", nullptr));
        std::string error;
        EXPECT_FALSE(card.Parse(row.text, &error)) << row.text;
        EXPECT_NE(error.find(row.error), std::string::npos)
            << "text: " << row.text << "\nerror: " << error;
        EXPECT_EQ(card.Text(), "keep = me\n") << row.text;
    }
}

TEST(CardDescription, NumbersOutOfRangeOrMalformedFallBack) {
    kernel::CardDescription card;
    // 0x100000000 is 2^32, one more than 32 bits can hold, and 4294967295 is 2^32 - 1, the largest
    // that fits. Parse accepts all five lines, as it checks the form only; the getters find the
    // bad values. One empty entry spoils the whole list in "e".
    ASSERT_TRUE(card.Parse("a = 0x100000000\nb = 0x\nc = 12z\nd = 4294967295\ne = 1,,2\n", nullptr));
    EXPECT_EQ(card.GetNumber("a", 9), 9u);
    EXPECT_EQ(card.GetNumber("b", 9), 9u);
    EXPECT_EQ(card.GetNumber("c", 9), 9u);
    EXPECT_EQ(card.GetNumber("d", 9), 0xFFFFFFFFu);
    EXPECT_EQ(card.GetList("e", {9}), (std::vector<uint32_t>{9}));
}

TEST(CardDescription, DefaultCardIsATypicalCorvex2) {
    // A card of the test's own, parsed from the default text, to compare with the shared
    // kernel::Card() after Reset.
    kernel::CardDescription card;
    std::string error;
    ASSERT_TRUE(card.Parse(kernel::DefaultCardText(), &error)) << error;
    EXPECT_EQ(card.Get("chip.model"), "Corvex2");
    EXPECT_EQ(card.GetNumber("chip.version", 0), 0x20u);
    EXPECT_EQ(card.GetNumber("port.codec", 0), 0x530u);
    EXPECT_EQ(card.GetNumber("port.fm", 0), 0x388u);
    EXPECT_TRUE(card.GetFlag("fm.extended", false));
    EXPECT_FALSE(card.GetList("irq.free", {}).empty());
    EXPECT_FALSE(card.GetList("dma.free", {}).empty());
    // The machine's card starts as the default and Reset brings it back.
    kernel::Card().Set("chip.version", "0x33");
    kernel::Reset();
    EXPECT_EQ(kernel::Card().Text(), card.Text());
}

TEST(CardDescription, FilesRoundTripAndLoadErrorsNamePathAndLine) {
    std::string dir = ::testing::TempDir();
    std::string good = dir + "/corvex-card-good.txt";
    std::string bad = dir + "/corvex-card-bad.txt";
    // Plain TEST cases do not have the fixture's SetUp, so this one resets the shared card itself
    // before changing it.
    kernel::Reset();
    kernel::Card().Set("chip.version", "0x31");
    std::string error;
    ASSERT_TRUE(kernel::SaveCardFile(good, &error)) << error;
    std::string saved = kernel::Card().Text();
    // Throws the changed card away before loading. Without this the comparison would pass even if
    // LoadCardFile did nothing.
    kernel::Reset();
    ASSERT_TRUE(kernel::LoadCardFile(good, &error)) << error;
    EXPECT_EQ(kernel::Card().Text(), saved);

    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the load below reads it.
    std::ofstream(bad) << "chip.version = 0x20\nnonsense\n";
    EXPECT_FALSE(kernel::LoadCardFile(bad, &error));
    // rfind with position 0 matches at the very start only, so the message has to begin with the
    // path and the line number. The saved card must survive the failed load.
    EXPECT_EQ(error.rfind(bad + ": line 2:", 0), 0u) << error;
    EXPECT_EQ(kernel::Card().Text(), saved);
    EXPECT_FALSE(kernel::LoadCardFile(dir + "/no-such-card.txt", &error));
    EXPECT_NE(error.find("no-such-card.txt"), std::string::npos) << error;
    std::remove(good.c_str());
    std::remove(bad.c_str());
}

TEST(CardDescription, SetRewritesTheValueInItsOwnLineAndKeepsEverythingElse) {
    struct Case {
        const char* what;
        const char* text;
        const char* key;
        const char* value;
        const char* expected;
    };
    // A change touches the value's own characters and nothing around them: spacing, comments and
    // \r\n breaks stay. A new key gets a line of its own at the end, and a last line without a
    // break is given one first, or the two would run together.
    const Case cases[] = {
        {"comment after the value", "# my card\n\nchip.version   =  0x20   # the old one\nport.fm = 0x388\n",
         "chip.version", "0x30", "# my card\n\nchip.version   =  0x30   # the old one\nport.fm = 0x388\n"},
        {"longer value, no spaces", "fm.extended=no\naux.cd=yes\n", "fm.extended", "yes",
         "fm.extended=yes\naux.cd=yes\n"},
        {"line breaks of another system", "a = 1\r\nb = 2 # two\r\n", "b", "22", "a = 1\r\nb = 22 # two\r\n"},
        {"the same value", "  irq.free = 5,7   \n", "irq.free", "5,7", "  irq.free = 5,7   \n"},
        {"a new key goes at the end", "# only this\nchip.model = Corvex3\n", "mixer", "no",
         "# only this\nchip.model = Corvex3\nmixer = no\n"},
        {"after a last line without its break", "chip.model = Corvex3", "mixer", "no",
         "chip.model = Corvex3\nmixer = no\n"},
        {"on an empty card", "", "mixer", "no", "mixer = no\n"},
    };
    for (const Case& c : cases) {
        kernel::CardDescription card;
        std::string error;
        ASSERT_TRUE(card.Parse(c.text, &error)) << c.what << ": " << error;
        EXPECT_EQ(card.Text(), c.text) << c.what;
        card.Set(c.key, c.value);
        EXPECT_EQ(card.Text(), c.expected) << c.what;
        EXPECT_EQ(card.Get(c.key), c.value) << c.what;
        // And the text written reads back to the same card.
        kernel::CardDescription again;
        ASSERT_TRUE(again.Parse(card.Text(), &error)) << c.what << ": " << error;
        EXPECT_EQ(again.Get(c.key), c.value) << c.what;
        // A second change to the same line, after the first may have altered its length (no became
        // yes), shows that the card still finds the value in the right place.
        card.Set(c.key, "7");
        EXPECT_EQ(card.Get(c.key), "7") << c.what;
    }
}

TEST(CardDescription, AValueSetToAnotherAndBackGivesTheTextItStartedFrom) {
    // Each row a line as a person writes it; the value goes longer, shorter, longer again,
    // and comes back to what it was, with everything around it untouched.
    struct Case {
        const char* what;
        const char* text;
        const char* key;
        const char* original;
    };
    const Case cases[] = {
        {"comment after the value", "# my card\nchip.version   =  0x20   # the old one\nport.fm = 0x388\n",
         "chip.version", "0x20"},
        {"no spaces, nothing after", "fm.extended=no\naux.cd=yes\n", "fm.extended", "no"},
        {"comment straight after", "port.codec = 0x530# moved\n", "port.codec", "0x530"},
        {"a list with its own spacing", "\tirq.free = 5, 7,9 ,10   # free ones\r\nmixer = no\n", "irq.free",
         "5, 7,9 ,10"},
        {"the last line without its break", "mixer = no\nwave.tone = 440", "wave.tone", "440"},
    };
    const char* const detours[] = {"0x1234567", "1", "a much longer value than before"};
    for (const Case& c : cases) {
        kernel::CardDescription card;
        std::string error;
        ASSERT_TRUE(card.Parse(c.text, &error)) << c.what << ": " << error;
        for (const char* detour : detours) {
            card.Set(c.key, detour);
            EXPECT_EQ(card.Get(c.key), detour) << c.what << ", set to " << detour;
        }
        card.Set(c.key, c.original);
        EXPECT_EQ(card.Text(), c.text) << c.what;
        EXPECT_EQ(card.Get(c.key), c.original) << c.what;
        // Every other value reads as it did.
        kernel::CardDescription fresh;
        ASSERT_TRUE(fresh.Parse(c.text, &error));
        kernel::CardDescription again;
        ASSERT_TRUE(again.Parse(card.Text(), &error)) << c.what << ": " << error;
        for (const char* key : {"chip.version", "port.fm", "fm.extended", "aux.cd", "port.codec", "irq.free",
                                "mixer", "wave.tone"}) {
            EXPECT_EQ(again.Get(key, "(absent)"), fresh.Get(key, "(absent)")) << c.what << ": " << key;
        }
    }
}

TEST(CardDescription, EveryRangeTakesItsTopAndItsBottom) {
    // The top is the last value the hardware can have: the ISA I/O space ends at 0xFFFF,
    // interrupts at 15, DMA channels at 7, the chip's version register is one byte.
    struct Case {
        const char* key;
        const char* value;
        std::vector<uint32_t> read;  // what the card gives back
        bool list;
    };
    const Case cases[] = {
        {"port.codec", "0xFFFF", {0xFFFF}, false}, {"port.sb", "65535", {0xFFFF}, false},
        {"port.fm", "0xffff", {0xFFFF}, false},    {"port.mpu", "0xFFFF", {0xFFFF}, false},
        {"port.ctrl", "0xFFFF", {0xFFFF}, false},  {"port.codec", "0", {0}, false},
        {"chip.version", "0xFF", {0xFF}, false},   {"chip.version", "255", {0xFF}, false},
        {"chip.version", "0", {0}, false},         {"wave.tone", "0xFFFF", {0xFFFF}, false},
        {"wave.tone", "1", {1}, false},            {"irq.free", "15", {15}, true},
        {"irq.free", "0, 15", {0, 15}, true},      {"irq.free", "5, 7, 15", {5, 7, 15}, true},
        {"dma.free", "7", {7}, true},              {"dma.free", "0,7", {0, 7}, true},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("# the top\n") + c.key + " = " + c.value + "\n";
        kernel::CardDescription card;
        std::string error;
        ASSERT_TRUE(kernel::ParseCardText(text, &card, &error)) << text << error;
        if (c.list) {
            EXPECT_EQ(card.GetList(c.key, {99}), c.read) << text;
        } else {
            EXPECT_EQ(card.GetNumber(c.key, 99), c.read[0]) << text;
        }
        EXPECT_EQ(card.Text(), text);
    }
}

TEST(CardDescription, CardFileTextRefusesUnknownKeysAndUnreadableValuesByLineAndKey) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"chip.version = banana\n", "line 1: chip.version: \"banana\" is not a number"},
        {"# fine\nport.codec = -5\n", "line 2: port.codec: \"-5\" is not a number"},
        {"port.codec = 0x10000\n", "line 1: port.codec: \"0x10000\" is outside 0..65535"},
        {"irq.free = 5, x\n", "line 1: irq.free: \"x\" is not a number"},
        {"irq.free = 5,,7\n", "line 1: irq.free: \"5,,7\" has an empty entry"},
        {"irq.free = 5, 16\n", "line 1: irq.free: \"16\" is outside 0..15"},
        {"dma.free = 8\n", "line 1: dma.free: \"8\" is outside 0..7"},
        {"fm.extended = maybe\n", "line 1: fm.extended: \"maybe\" is not yes or no"},
        {"chip.model = Corvex4\n", "line 1: chip.model: \"Corvex4\" is not Corvex, Corvex2 or Corvex3"},
        {"chip.version = 0x300\n", "line 1: chip.version: \"0x300\" is outside 0..255"},
        {"fm.device = My Synth\n", "line 1: fm.device: \"My Synth\" is not a device name"},
        {"fm.device = SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS\n",
         "line 1: fm.device: \"SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS\" is longer than 79 characters"},
        {"\nchip.verison = 0x20\n", "line 2: unknown key \"chip.verison\" (did you mean \"chip.version\"?)"},
        {"Port.Codec = 0x530\n", "line 1: unknown key \"Port.Codec\" (did you mean \"port.codec\"?)"},
        {"colour = blue\n", "line 1: unknown key \"colour\" (the keys a card may name are listed in the README)"},
        {"mixer = no\nmixer = yes\n", "line 2: \"mixer\" given twice (first on line 1)"},
    };
    for (const Case& c : cases) {
        kernel::CardDescription card;
        ASSERT_TRUE(kernel::ParseCardText("mixer = yes\n", &card, nullptr));
        std::string error;
        EXPECT_FALSE(kernel::ParseCardText(c.text, &card, &error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "text: " << c.text << "\nerror: " << error;
        EXPECT_EQ(card.Text(), "mixer = yes\n") << c.text;
    }
    // Every value form a key takes.
    kernel::CardDescription card;
    std::string error;
    ASSERT_TRUE(kernel::ParseCardText("chip.model = Corvex\nchip.version = 33\nport.codec = 0XE80\n"
                                      "irq.free = none\ndma.free = 0 , 1\nfm.extended = TRUE\n"
                                      "fm.device = Synth_2\nwave.tone = 1000\nmixer = 0\n",
                                      &card, &error))
        << error;
    EXPECT_EQ(card.GetList("irq.free", {5}), std::vector<uint32_t>{});
    EXPECT_EQ(card.GetList("dma.free", {}), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(card.GetNumber("port.codec", 0), 0xE80u);
    EXPECT_FALSE(card.GetFlag("mixer", true));
    // The default card is a card file too.
    ASSERT_TRUE(kernel::ParseCardText(kernel::DefaultCardText(), &card, &error)) << error;
}

TEST(CardDescription, TheReadmeNamesEveryKeyACardMayName) {
    std::ifstream file(std::string(CORVEX_SOURCE_DIR) + "/README.md");
    std::stringstream readme;
    readme << file.rdbuf();
    // Stops here if the file could not be read. Otherwise an empty text would be reported once for
    // each key as if the README had left it out.
    ASSERT_FALSE(readme.str().empty());
    for (const std::string& key : kernel::CardKeys()) {
        // Looks for the key with its backquotes, so a key that merely appears inside a longer word
        // or name does not count as documented.
        EXPECT_NE(readme.str().find("`" + key + "`"), std::string::npos) << key;
    }
}

// ---- Service key ---------------------------------------------------------------------------
TEST_F(KernelTest, InstallWritesTheServiceKeyOfASystemStartKernelDriver) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kernel::kServiceKeyPath, 0, KEY_READ, &key),
              ERROR_SUCCESS);
    struct Number {
        const char16_t* name;
        DWORD value;
    };
    // In the service database Type 1 is a kernel driver, Start 1 is started by the system during
    // boot, and ErrorControl 1 is normal error handling.
    for (const Number& number : {Number{u"Type", 1}, Number{u"Start", 1}, Number{u"ErrorControl", 1}}) {
        DWORD type = 0, value = 0, size = sizeof(value);
        EXPECT_EQ(RegQueryValueExW(key, number.name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
                  ERROR_SUCCESS)
            << sim::Utf8(number.name);
        EXPECT_EQ(type, DWORD(REG_DWORD)) << sim::Utf8(number.name);
        EXPECT_EQ(value, number.value) << sim::Utf8(number.name);
    }
    struct Text {
        const char16_t* name;
        DWORD type;
        std::u16string value;
    };
    for (const Text& text : {Text{u"ImagePath", REG_EXPAND_SZ, u"System32\\drivers\\corvex.sys"},
                             Text{u"Group", REG_SZ, u"Base"}}) {
        WCHAR buffer[100] = {};
        DWORD type = 0, size = sizeof(buffer);
        EXPECT_EQ(RegQueryValueExW(key, text.name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, text.type) << sim::Utf8(text.name);
        // Registry sizes count bytes and include the terminating zero: "Base" needs (4 + 1) * 2 =
        // 10.
        EXPECT_EQ(size, (text.value.size() + 1) * 2) << sim::Utf8(text.name);
        EXPECT_EQ(std::u16string(buffer), text.value);
    }
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kernel::kCardKeyPath, 0, KEY_READ, &key),
              ERROR_SUCCESS);
    // Started at 9 so that a query which fills in nothing cannot pass for an empty key. Installing
    // creates the card key bare; the Devices key below it comes with the first start.
    DWORD subkeys = 9, values = 9;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);
    EXPECT_EQ(values, 0u);
    RegCloseKey(key);
}

// ---- Start and stop --------------------------------------------------------------------------
TEST_F(KernelTest, StartLinksAndPublishesEveryDeviceWithItsKind) {
    // A value left from an earlier run that no device stands behind any more.
    HKEY devices;
    std::u16string path = std::u16string(kernel::kCardKeyPath) + u"\\Devices";
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, path.c_str(), &devices), ERROR_SUCCESS);
    DWORD stale = WAVE_OUT;
    ASSERT_EQ(RegSetValueExW(devices, u"StaleWave9", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&stale), sizeof(stale)),
              ERROR_SUCCESS);
    RegCloseKey(devices);

    Start(true);
    EXPECT_TRUE(kernel::DriverRunning());
    auto running = kernel::Devices();
    std::vector<Published> published = PublishedDevices();
    ASSERT_EQ(published.size(), running.size());
    // Compares by position, not just by name: the values must be enumerated in the order of
    // kernel::Devices(), since a reader of the key numbers the devices by that order.
    for (size_t i = 0; i < running.size(); ++i) {
        EXPECT_EQ(published[i].name, running[i]->Name());
        EXPECT_EQ(published[i].type, DWORD(REG_DWORD));
        EXPECT_EQ(published[i].kind, running[i]->Kind());
        // The simulator's name lookup and the kernel's must both lead to the very same object, not
        // just to one of the same name.
        EXPECT_EQ(sim::IoFindDevice(running[i]->Name()), running[i]);
        EXPECT_EQ(kernel::FindDevice(running[i]->Name()), running[i]);
    }
    // The auxiliary devices: line first, CD last, so the library's aux device 0 is the CD.
    auto at = [&](const std::u16string& name) {
        for (size_t i = 0; i < published.size(); ++i) {
            if (published[i].name == name) return static_cast<int>(i);
        }
        return -1;
    };
    // These two checks must come before at() is used as an index below, because -1 would read
    // outside the vector.
    ASSERT_GE(at(kernel::kAuxLineName), 0);
    ASSERT_GE(at(kernel::kAuxCdName), 0);
    EXPECT_LT(at(kernel::kAuxLineName), at(kernel::kAuxCdName));
    EXPECT_EQ(published[at(kernel::kAuxCdName)].kind, DWORD(AUX_DEVICE));
    EXPECT_EQ(published[at(kernel::kAuxLineName)].kind, DWORD(AUX_DEVICE));
    EXPECT_EQ(published[at(kTestName)].kind, kTestKind);
    EXPECT_EQ(at(u"StaleWave9"), -1);
}

TEST_F(KernelTest, StopUnlinksAndUnpublishesAndStartAgainRepublishes) {
    Start();
    // Kept to compare with the list after the second start, which must publish as many devices as
    // the first.
    size_t count = kernel::Devices().size();
    ASSERT_GT(count, 0u);
    std::string error;
    // A start while the driver runs is an error with a message, not a silent success. Further
    // down, a second stop is treated the same way.
    EXPECT_FALSE(kernel::StartDriver(&error));
    EXPECT_NE(error.find("already running"), std::string::npos) << error;

    ASSERT_TRUE(kernel::StopDriver(&error)) << error;
    EXPECT_FALSE(kernel::DriverRunning());
    EXPECT_TRUE(kernel::Devices().empty());
    EXPECT_TRUE(PublishedDevices().empty());
    EXPECT_EQ(sim::IoFindDevice(kernel::kAuxCdName), nullptr);
    EXPECT_EQ(kernel::FindDevice(kernel::kAuxCdName), nullptr);
    DWORD openError = 0;
    Handle gone(OpenDevice(kernel::kAuxCdName, GENERIC_READ, &openError));
    EXPECT_FALSE(gone.Valid());
    EXPECT_FALSE(kernel::StopDriver(&error));
    EXPECT_NE(error.find("not running"), std::string::npos) << error;

    ASSERT_TRUE(kernel::StartDriver(&error)) << error;
    EXPECT_EQ(PublishedDevices().size(), count);
}

TEST_F(KernelTest, StopIsRefusedWhileAHandleIsOpen) {
    Start();
    Handle cd(OpenDevice(kernel::kAuxCdName, GENERIC_READ));
    ASSERT_TRUE(cd.Valid());
    // The count behind the refusal: one open raises it to 1, and closing the handle brings it back
    // to 0 below.
    EXPECT_EQ(kernel::FindDevice(kernel::kAuxCdName)->OpenHandles(), 1);
    std::string error;
    EXPECT_FALSE(kernel::StopDriver(&error));
    EXPECT_NE(error.find("CorvexAux0 has 1 open handle"), std::string::npos) << error;
    EXPECT_TRUE(kernel::DriverRunning());
    // Nothing was taken away by the refused stop: other devices still open.
    Handle line(OpenDevice(kernel::kAuxLineName, GENERIC_READ));
    EXPECT_TRUE(line.Valid());
    EXPECT_FALSE(PublishedDevices().empty());
    // Both handles have to go before the last StopDriver, since an open handle makes it refuse.
    cd.Close();
    line.Close();
    EXPECT_EQ(kernel::FindDevice(kernel::kAuxCdName)->OpenHandles(), 0);
    EXPECT_TRUE(kernel::StopDriver(&error)) << error;
}

TEST_F(KernelTest, StartFailsWithAMessageWhenTheCardKeyIsReadOnly) {
    // Starting and stopping once leaves the Devices key in place, so that it can be made read-only
    // before the start under test.
    Start();
    std::string error;
    ASSERT_TRUE(kernel::StopDriver(&error)) << error;
    sim::RegistrySetReadOnly(std::u16string(kernel::kCardKeyPath) + u"\\Devices", true);
    EXPECT_FALSE(kernel::StartDriver(&error));
    EXPECT_NE(error.find("Devices"), std::string::npos) << error;
    EXPECT_FALSE(kernel::DriverRunning());
    // A start that fails while publishing must not leave devices behind that can still be opened
    // by name.
    EXPECT_EQ(sim::IoFindDevice(kernel::kAuxCdName), nullptr);
    sim::RegistrySetReadOnly(std::u16string(kernel::kCardKeyPath) + u"\\Devices", false);
}

TEST_F(KernelTest, FamiliesReadTheCardAndTheParameters) {
    kernel::Card().Set("aux.cd", "no");
    // Stored in the registry before the start and read back by number afterwards. Interrupt is
    // never stored, so its query gives the fallback 77.
    ASSERT_TRUE(kernel::SetDriverParameterNumber(u"Port", 0x604));
    Start();
    EXPECT_EQ(kernel::FindDevice(kernel::kAuxCdName), nullptr);
    EXPECT_NE(kernel::FindDevice(kernel::kAuxLineName), nullptr);
    EXPECT_EQ(kernel::DriverParameterNumber(u"Port", 0), 0x604u);
    EXPECT_EQ(kernel::DriverParameterNumber(u"Interrupt", 77), 77u);
}

TEST_F(KernelTest, TheServiceManagerStartsAndStopsTheDriver) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceW(manager, u"corvex", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(kernel::DriverRunning());
    {
        // The inner block limits the handle's life: it closes at the brace, so the second stop
        // request below can succeed.
        Handle cd(OpenDevice(kernel::kAuxCdName, GENERIC_READ));
        SERVICE_STATUS status = {};
        EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_IN_USE));
        EXPECT_TRUE(kernel::DriverRunning());
    }
    SERVICE_STATUS status = {};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_FALSE(kernel::DriverRunning());
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// ---- Open rules ------------------------------------------------------------------------------
TEST_F(KernelTest, AnExclusiveDeviceAdmitsOneWriterAndAnyReaders) {
    Start(true);
    DWORD error = 0;
    Handle writer(OpenDevice(kTestName, GENERIC_READ | GENERIC_WRITE, &error));
    ASSERT_TRUE(writer.Valid()) << error;
    Handle second(OpenDevice(kTestName, GENERIC_READ | GENERIC_WRITE, &error));
    EXPECT_FALSE(second.Valid());
    EXPECT_EQ(error, DWORD(ERROR_BUSY));
    // Write access alone counts as a writer too, so the rule does not depend on read access being
    // asked for along with it.
    Handle writeOnly(OpenDevice(kTestName, GENERIC_WRITE, &error));
    EXPECT_FALSE(writeOnly.Valid());
    EXPECT_EQ(error, DWORD(ERROR_BUSY));
    Handle reader(OpenDevice(kTestName, GENERIC_READ, &error));
    EXPECT_TRUE(reader.Valid()) << error;
    auto device = Test();
    // The writer and the reader. The two refused opens must not have been counted, or the place
    // would stay taken after the writer closes.
    EXPECT_EQ(device->OpenHandles(), 2);
    EXPECT_EQ(device->OpenWriters(), 1);
    writer.Close();
    Handle next(OpenDevice(kTestName, GENERIC_READ | GENERIC_WRITE, &error));
    EXPECT_TRUE(next.Valid()) << error;
    EXPECT_EQ(device->OpenWriters(), 1);
}

TEST_F(KernelTest, AuxDevicesAreNotExclusive) {
    Start();
    Handle first(OpenDevice(kernel::kAuxCdName, GENERIC_READ | GENERIC_WRITE));
    Handle second(OpenDevice(kernel::kAuxCdName, GENERIC_READ | GENERIC_WRITE));
    EXPECT_TRUE(first.Valid());
    EXPECT_TRUE(second.Valid());
    // Two writers at once, unlike on the test device, where the second gets ERROR_BUSY.
    EXPECT_EQ(kernel::FindDevice(kernel::kAuxCdName)->OpenWriters(), 2);
}

// ---- Faults ----------------------------------------------------------------------------------
TEST_F(KernelTest, FailFaultsCompleteWithTheirErrorForTheirCountOnly) {
    Start(true);
    Fault fault;
    // A fault applies to the requests that match its device, kind and code, as many times as count
    // says. Left unset, the kind is a control request and the action is to fail.
    fault.device = kernel::kAuxCdName;
    fault.ioControlCode = IOCTL_AUX_QUERY_VOLUME;
    fault.error = ERROR_NOT_READY;
    fault.count = 1;
    kernel::InjectFault(fault);
    Handle cd(OpenDevice(kernel::kAuxCdName, GENERIC_READ));
    Handle line(OpenDevice(kernel::kAuxLineName, GENERIC_READ));
    KernelVolume volume{};
    // Only the named device and code are hit, and only once.
    EXPECT_EQ(Control(line.Get(), IOCTL_AUX_QUERY_VOLUME, nullptr, 0, &volume, 8).error, DWORD(ERROR_SUCCESS));
    // Sent with no room for the answer, so the device's own ERROR_INSUFFICIENT_BUFFER comes back.
    // That shows the request reached the device and the waiting fault was not used up by a
    // different code.
    EXPECT_EQ(Control(cd.Get(), IOCTL_AUX_QUERY_CAPS, nullptr, 0, &volume, 0).error,
              DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(Control(cd.Get(), IOCTL_AUX_QUERY_VOLUME, nullptr, 0, &volume, 8).error, DWORD(ERROR_NOT_READY));
    EXPECT_EQ(Control(cd.Get(), IOCTL_AUX_QUERY_VOLUME, nullptr, 0, &volume, 8).error, DWORD(ERROR_SUCCESS));

    // A fault on opens refuses them; code 0 with kind DeviceControl hits every request.
    Fault open;
    open.device = kTestName;
    open.kind = sim::IrpKind::Create;
    open.error = ERROR_ACCESS_DENIED;
    kernel::InjectFault(open);
    DWORD error = 0;
    Handle refused(OpenDevice(kTestName, GENERIC_READ, &error));
    EXPECT_FALSE(refused.Valid());
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
    // An open refused by a fault must not count as an open handle, or the driver could not be
    // stopped afterwards.
    EXPECT_EQ(Test()->OpenHandles(), 0);
    kernel::ClearFaults();
    // With neither device nor code set the fault matches control requests on both aux devices
    // below, and without a count it stays in force until ClearFaults.
    Fault every;
    every.error = ERROR_GEN_FAILURE;
    kernel::InjectFault(every);  // every device, every control code, until cleared
    EXPECT_EQ(Control(line.Get(), IOCTL_AUX_QUERY_VOLUME, nullptr, 0, &volume, 8).error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(Control(cd.Get(), IOCTL_AUX_QUERY_CAPS, nullptr, 0, &volume, 8).error, DWORD(ERROR_GEN_FAILURE));
    kernel::ClearFaults();
    EXPECT_EQ(Control(cd.Get(), IOCTL_AUX_QUERY_VOLUME, nullptr, 0, &volume, 8).error, DWORD(ERROR_SUCCESS));
}

TEST_F(KernelTest, PendFaultsHoldTheRequestUntilCancelOrClose) {
    Start(true);
    Fault fault;
    fault.device = kTestName;
    fault.ioControlCode = IOCTL_TEST_ECHO;
    fault.action = Fault::Action::Pend;
    // No count is set, so the one fault holds both requests of this test.
    kernel::InjectFault(fault);
    Handle device(OpenDevice(kTestName, GENERIC_READ | GENERIC_WRITE));
    ASSERT_TRUE(device.Valid());
    // Manual reset, so that a look at the event does not use up its signal and a later wait still
    // finds it.
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    uint8_t out[16] = {};
    DWORD bytes = 0;

    // Cancelled by CancelIo.
    OVERLAPPED first = {};
    first.hEvent = event.Get();
    EXPECT_FALSE(DeviceIoControl(device.Get(), IOCTL_TEST_ECHO, nullptr, 0, out, 16, &bytes, &first));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    // A timeout of 0 only looks: the request must still be open here, otherwise the cancel below
    // would have nothing to do.
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(CancelIo(device.Get()));
    EXPECT_FALSE(GetOverlappedResult(device.Get(), &first, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));

    // Completed by the handle closing.
    Handle second(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED held = {};
    held.hEvent = second.Get();
    EXPECT_FALSE(DeviceIoControl(device.Get(), IOCTL_TEST_ECHO, nullptr, 0, out, 16, &bytes, &held));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(second.Get(), 0), DWORD(WAIT_TIMEOUT));
    // Closing must finish the request before it returns, as the next line checks without waiting.
    // The event, the OVERLAPPED and the buffer are locals that outlive the request.
    device.Close();
    EXPECT_EQ(WaitForSingleObject(second.Get(), 0), DWORD(WAIT_OBJECT_0));
    // InternalHigh holds the number of bytes transferred, so an aborted request must leave 0
    // there.
    EXPECT_EQ(held.InternalHigh, 0u);
    for (uint8_t byte : out) EXPECT_EQ(byte, 0);  // nothing was answered
    EXPECT_EQ(Test()->OpenHandles(), 0);
}

TEST_F(KernelTest, ResetFinishesHeldRequestsAndOpensIgnoreFaultsThatCannotApply) {
    Start(true);
    // An open can only be refused: a Pend or Short fault on opens lets them through.
    Fault open;
    open.device = kTestName;
    open.kind = sim::IrpKind::Create;
    open.action = Fault::Action::Pend;
    kernel::InjectFault(open);
    Handle device(OpenDevice(kTestName, GENERIC_READ | GENERIC_WRITE));
    // The open succeeds although a Pend fault for opens is in place. CreateFileW has no pending
    // result to give, so the fault is passed over.
    ASSERT_TRUE(device.Valid());
    Fault fault;
    fault.device = kTestName;
    fault.ioControlCode = IOCTL_TEST_ECHO;
    fault.action = Fault::Action::Pend;
    kernel::InjectFault(fault);
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED held = {};
    held.hEvent = event.Get();
    uint8_t out[16];
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(device.Get(), IOCTL_TEST_ECHO, nullptr, 0, out, 16, &bytes, &held));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    // Reset takes the driver away even with the handle open; what it held is finished.
    kernel::Reset();
    EXPECT_FALSE(kernel::DriverRunning());
    // Waits for completion, so a request that Reset had left unfinished would show as a test that
    // hangs here, not as a failed comparison.
    EXPECT_FALSE(GetOverlappedResult(device.Get(), &held, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    // The old handle still reaches its device object (without the faults, which Reset
    // cleared); a new open finds no device.
    EXPECT_EQ(Control(device.Get(), IOCTL_TEST_ECHO, nullptr, 0, out, 16).error, DWORD(ERROR_SUCCESS));
    DWORD error = 0;
    Handle after(OpenDevice(kTestName, GENERIC_READ, &error));
    EXPECT_FALSE(after.Valid());
    EXPECT_EQ(error, DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(KernelTest, ShortFaultsCutTheAnswer) {
    Start(true);
    // expected is the smaller of shortLength and the 16 bytes of kAnswer: 4 gives 4, and 100 gives
    // 16.
    struct Case {
        const char* what;
        DWORD code;
        DWORD shortLength;
        DWORD expected;
    };
    const Case cases[] = {
        {"answer given at once, cut", IOCTL_TEST_ECHO, 4, 4},
        {"nothing left", IOCTL_TEST_ECHO, 0, 0},
        {"longer than the answer", IOCTL_TEST_ECHO, 100, 16},
        {"answer given later, cut", IOCTL_TEST_KEEP, 6, 6},
    };
    Handle device(OpenDevice(kTestName, GENERIC_READ | GENERIC_WRITE));
    ASSERT_TRUE(device.Valid());
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (const auto& row : cases) {
        Fault fault;
        fault.device = kTestName;
        fault.ioControlCode = row.code;
        fault.action = Fault::Action::Short;
        fault.shortLength = row.shortLength;
        // Used up by the one request of its row, so it cannot cut the answer of the next.
        fault.count = 1;
        kernel::InjectFault(fault);
        // Four bytes longer than the answer and filled with 0xAA, so that a write past the
        // reported length is seen even when the answer is complete.
        uint8_t out[20];
        std::memset(out, 0xAA, sizeof(out));
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event.Get();
        // All rows share this manual-reset event. A signal left from the row before must not pass
        // for the completion of this one.
        ResetEvent(event.Get());
        DWORD bytes = 0;
        BOOL ok = DeviceIoControl(device.Get(), row.code, nullptr, 0, out, sizeof(out), &bytes, &overlapped);
        // Only the kept request comes through here. The echo is answered within the call, while
        // this one needs Release, which offers 16 bytes that the fault cuts to 6.
        if (!ok) {
            ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING)) << row.what;
            ASSERT_EQ(Test()->Kept(), 1u) << row.what;
            Test()->Release();
        }
        ASSERT_TRUE(GetOverlappedResult(device.Get(), &overlapped, &bytes, TRUE)) << row.what;
        EXPECT_EQ(bytes, row.expected) << row.what;
        // With a length of 4, bytes 0 to 3 must be 1 to 4 and bytes 4 to 19 must still be 0xAA.
        for (DWORD i = 0; i < sizeof(out); ++i) {
            EXPECT_EQ(out[i], i < row.expected ? kAnswer[i] : 0xAA) << row.what << " byte " << i;
        }
    }
}

TEST_F(KernelTest, TheRequestLogSeesEveryRequestFaultedOrNot) {
    Start();
    // Counting starts here. The four entries expected below are the open, the two control requests
    // and the close.
    kernel::ClearRequestLog();
    Fault fault;
    fault.device = kernel::kAuxLineName;
    fault.kind = sim::IrpKind::DeviceControl;
    fault.count = 1;
    kernel::InjectFault(fault);
    Handle line(OpenDevice(kernel::kAuxLineName, GENERIC_READ));
    KernelVolume volume{0x12340000, 0x56780000};
    // The fault sets no error of its own, so the request fails with the default,
    // ERROR_GEN_FAILURE. It is still logged with its full input, like the second one that gets
    // through.
    EXPECT_EQ(Control(line.Get(), IOCTL_AUX_STORE_VOLUME, &volume, 8, nullptr, 0).error, DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(Control(line.Get(), IOCTL_AUX_STORE_VOLUME, &volume, 8, nullptr, 0).error, DWORD(ERROR_SUCCESS));
    line.Close();
    auto log = kernel::RequestLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].kind, sim::IrpKind::Create);
    for (int i : {1, 2}) {
        EXPECT_EQ(log[i].device, kernel::kAuxLineName);
        EXPECT_EQ(log[i].kind, sim::IrpKind::DeviceControl);
        EXPECT_EQ(log[i].ioControlCode, DWORD(IOCTL_AUX_STORE_VOLUME));
        ASSERT_EQ(log[i].input.size(), 8u);
        EXPECT_EQ(std::memcmp(log[i].input.data(), &volume, 8), 0);
    }
    EXPECT_EQ(log[3].kind, sim::IrpKind::Close);
    kernel::ClearRequestLog();
    EXPECT_TRUE(kernel::RequestLog().empty());
    kernel::SetRequestLogEnabled(false);
    Handle unseen(OpenDevice(kernel::kAuxLineName, GENERIC_READ));
    EXPECT_TRUE(kernel::RequestLog().empty());
    kernel::Reset();  // back on
    Start();
    Handle seen(OpenDevice(kernel::kAuxLineName, GENERIC_READ));
    // Just the open on the line above: Reset emptied the log and switched it on, and starting the
    // driver adds no entry.
    EXPECT_EQ(kernel::RequestLog().size(), 1u);
}

// ---- Auxiliary devices -----------------------------------------------------------------------
TEST_F(KernelTest, AuxCapsCarryTheNameStringIdAndTheVolumeSupport) {
    Start();
    struct Case {
        const char16_t* name;
        DWORD nameId;
        WORD technology;
        WORD productId;
    };
    for (const Case& row : {Case{kernel::kAuxCdName, 105, AUXCAPS_CDAUDIO, kernel::kAuxCdProductId},
                            Case{kernel::kAuxLineName, 104, AUXCAPS_AUXIN, kernel::kAuxLineProductId}}) {
        Handle device(OpenDevice(row.name, GENERIC_READ));
        ASSERT_TRUE(device.Valid());
        // AUXCAPSW takes 80 bytes, so the last four are spare and show whether the driver writes
        // past the record.
        uint8_t buffer[84];
        std::memset(buffer, 0xAA, sizeof(buffer));
        Answer answer = Control(device.Get(), IOCTL_AUX_QUERY_CAPS, nullptr, 0, buffer, sizeof(buffer));
        ASSERT_EQ(answer.error, DWORD(ERROR_SUCCESS));
        EXPECT_EQ(answer.bytes, sizeof(AUXCAPSW));
        // Copied out instead of cast, because a byte array need not be aligned for the structure.
        AUXCAPSW caps;
        std::memcpy(&caps, buffer, sizeof(caps));
        DWORD nameId;
        // The place of the name holds the DWORD id of a string resource instead of text, so it is
        // read from the raw bytes and not from the structure's name field.
        std::memcpy(&nameId, buffer + CAPS_NAME_OFFSET, sizeof(nameId));
        EXPECT_EQ(nameId, row.nameId);
        EXPECT_EQ(caps.wMid, kernel::kManufacturerId);
        EXPECT_EQ(caps.wPid, row.productId);
        EXPECT_EQ(caps.vDriverVersion, kernel::kDriverVersion);
        EXPECT_EQ(caps.wTechnology, row.technology);
        EXPECT_EQ(caps.dwSupport, DWORD(AUXCAPS_VOLUME | AUXCAPS_LRVOLUME));
        EXPECT_EQ(buffer[80], 0xAA);  // nothing past the record
        // One byte short of the record.
        EXPECT_EQ(Control(device.Get(), IOCTL_AUX_QUERY_CAPS, nullptr, 0, buffer, 79).error,
                  DWORD(ERROR_INSUFFICIENT_BUFFER));
    }
}

TEST_F(KernelTest, AuxVolumesRoundTripPerInputAndCheckSizes) {
    Start();
    Handle cd(OpenDevice(kernel::kAuxCdName, GENERIC_READ));
    Handle line(OpenDevice(kernel::kAuxLineName, GENERIC_READ));
    // The upper 16 bits of each side carry the volume. 0xFFFF1234 comes back as 0xFFFF0000, with
    // the lower half cleared.
    KernelVolume stored{0x00000000, 0xFFFF1234};  // left silent, right full, junk below
    EXPECT_EQ(Control(cd.Get(), IOCTL_AUX_STORE_VOLUME, &stored, 8, nullptr, 0).error, DWORD(ERROR_SUCCESS));
    KernelVolume volume{};
    EXPECT_EQ(Control(cd.Get(), IOCTL_AUX_QUERY_VOLUME, nullptr, 0, &volume, 8).bytes, 8u);
    EXPECT_EQ(volume.Left, 0u);
    EXPECT_EQ(volume.Right, 0xFFFF0000u);
    EXPECT_EQ(Control(line.Get(), IOCTL_AUX_QUERY_VOLUME, nullptr, 0, &volume, 8).error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(volume.Left, kernel::kDefaultVolume.Left);  // the line input is its own
    EXPECT_EQ(volume.Right, kernel::kDefaultVolume.Right);

    // One byte short of the 8 that two DWORDs need. Input that is too short is an invalid
    // parameter, while an output buffer that is too short gets its own error below.
    EXPECT_EQ(Control(cd.Get(), IOCTL_AUX_STORE_VOLUME, &stored, 7, nullptr, 0).error,
              DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Control(cd.Get(), IOCTL_AUX_QUERY_VOLUME, nullptr, 0, &volume, 7).error,
              DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(Control(cd.Get(), IOCTL_WAVE_QUERY_VOLUME, nullptr, 0, &volume, 8).error,
              DWORD(ERROR_INVALID_FUNCTION));
    // The aux device keeps no copy of its own: what was stored through the request can be read
    // from the shared hardware, and the next lines go the other way.
    EXPECT_EQ(kernel::SharedHardware().Volume(kernel::VolumeSlot::AuxCd).Right, 0xFFFF0000u);
    // What another device sets on the same hardware is what the aux device reports.
    kernel::SharedHardware().SetVolume(kernel::VolumeSlot::AuxLine, {0x40000000, 0x20000000});
    EXPECT_EQ(Control(line.Get(), IOCTL_AUX_QUERY_VOLUME, nullptr, 0, &volume, 8).error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(volume.Left, 0x40000000u);
    EXPECT_EQ(volume.Right, 0x20000000u);
}

// ---- Shared hardware -------------------------------------------------------------------------
TEST_F(KernelTest, ListenersSeeAuxVolumeChangesOnly) {
    Start();
    std::vector<kernel::VolumeSlot> seen;
    int id = kernel::SharedHardware().AddListener([&](kernel::VolumeSlot slot) {
        // Called outside the lock: reading the volume here must not dead-lock.
        (void)kernel::SharedHardware().Volume(slot);
        seen.push_back(slot);
    });
    Handle cd(OpenDevice(kernel::kAuxCdName, GENERIC_READ));
    Handle line(OpenDevice(kernel::kAuxLineName, GENERIC_READ));
    KernelVolume volume{0x80000000, 0x80000000};
    EXPECT_EQ(Control(cd.Get(), IOCTL_AUX_STORE_VOLUME, &volume, 8, nullptr, 0).error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Control(cd.Get(), IOCTL_AUX_STORE_VOLUME, &volume, 8, nullptr, 0).error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Control(line.Get(), IOCTL_AUX_STORE_VOLUME, &volume, 8, nullptr, 0).error, DWORD(ERROR_SUCCESS));
    // Three stores but two calls: the second store to the CD input repeated the same volume, so
    // nothing had changed and the listener was not told.
    EXPECT_EQ(seen, (std::vector<kernel::VolumeSlot>{kernel::VolumeSlot::AuxCd, kernel::VolumeSlot::AuxLine}));
    // The listener refers to the local vector seen, so it has to be removed before the test ends.
    // The store that follows changes the volume and must no longer be reported.
    kernel::SharedHardware().RemoveListener(id);
    volume.Left = 0;
    EXPECT_EQ(Control(cd.Get(), IOCTL_AUX_STORE_VOLUME, &volume, 8, nullptr, 0).error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(seen.size(), 2u);
}

TEST(SharedHardware, ListenersMayChangeVolumesAndRemoveThemselves) {
    // An instance of its own, so these listeners and volumes do not touch the hardware that the
    // driver tests share.
    kernel::Hardware hardware;
    std::vector<kernel::VolumeSlot> seen;
    // Declared before the listener because the lambda captures it by reference. Its id becomes
    // known when AddListener returns, which is before the first change calls the lambda.
    int follower = 0;
    // The mixer's way: one change leads to another on the same hardware.
    follower = hardware.AddListener([&](kernel::VolumeSlot slot) {
        seen.push_back(slot);
        // Sets a volume from inside a listener call, so SetVolume must cope with being entered
        // again. The chain stops there, as WaveIn leads to no further change.
        if (slot == kernel::VolumeSlot::WaveOut) hardware.SetVolume(kernel::VolumeSlot::WaveIn, {1 << 16, 1 << 16});
        // Removes itself during its own call. RemoveListener waits for calls in progress, as the
        // next test shows, but must not wait for the one it is made from.
        if (slot == kernel::VolumeSlot::Synth) hardware.RemoveListener(follower);
    });
    hardware.SetVolume(kernel::VolumeSlot::WaveOut, {0, 0});
    EXPECT_EQ(seen, (std::vector<kernel::VolumeSlot>{kernel::VolumeSlot::WaveOut, kernel::VolumeSlot::WaveIn}));
    hardware.SetVolume(kernel::VolumeSlot::Synth, {0, 0});
    hardware.SetVolume(kernel::VolumeSlot::Synth, {2 << 16, 0});
    // WaveOut, WaveIn and the first Synth change. The second Synth change does set a new volume,
    // but by then the listener is gone.
    EXPECT_EQ(seen.size(), 3u);
    hardware.Reset();
    EXPECT_EQ(hardware.Volume(kernel::VolumeSlot::Synth).Left, kernel::kDefaultVolume.Left);
}

TEST(SharedHardware, RemoveListenerWaitsForACallInProgress) {
    kernel::Hardware hardware;
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    // Atomic because the remover thread reads it without holding the mutex.
    std::atomic<bool> finished{false};
    int id = hardware.AddListener([&](kernel::VolumeSlot) {
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        // The wait gives up the mutex, so the main thread can see inside and set release. The
        // condition is tested first, so a release that came early is not missed.
        changed.wait(lock, [&] { return release; });
        finished = true;
    });
    // SetVolume runs the listener on the calling thread and blocks with it, so it needs a thread
    // of its own.
    std::thread setter([&] { hardware.SetVolume(kernel::VolumeSlot::AuxCd, {0, 0}); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Holds the remover back until the listener is really running. Otherwise it could remove
        // the listener before any call had begun.
        changed.wait(lock, [&] { return inside; });
    }
    std::thread remover([&] {
        hardware.RemoveListener(id);
        // Holds in either order of the threads: if RemoveListener comes first it has to wait for
        // the call, and if release comes first the call may have ended already.
        EXPECT_TRUE(finished.load());  // it did not return while the call ran
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    // Both threads use locals of this test by reference, so they have to finish before it returns.
    remover.join();
    setter.join();
}

}  // namespace
