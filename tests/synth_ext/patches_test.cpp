// The patch set: the committed resource, the converter that builds it, and the engine's
// loading of it (once per process, with a message when it is missing).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/sim/resimage.h"
#include "platform/sim/ui_agent.h"
#include "synth_ext/tamro.h"
#include "tests/midi/fm_test.h"

namespace fmtest {
namespace {

// A file of this process in the temporary folder.
std::string TempPath(const std::string& name) {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // files.
    return testing::TempDir() + std::to_string(getpid()) + "-" + name;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    // A file that cannot be opened gives an empty vector and no error, so callers notice it by the
    // size or the comparison.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kCommittedSet = std::string(CORVEX_SOURCE_DIR) + "/resources/fmpatches.bin";

TEST(PatchSet, CommittedSetHasTheGivenRecords) {
    std::vector<uint8_t> set = ReadAll(kCommittedSet);
    ASSERT_EQ(set.size(), 7168u);
    // A record is 28 bytes, and 256 of them make 7168. Bytes 0 to 9 are two operators of five
    // register values each (0x20, 0x40, 0x60, 0x80, 0xE0); bytes 22, 24 and 26 hold b0, c0 and the
    // marker. Record 170 is the first empty one.
    const struct {
        int index;
        uint8_t ops[10];
        uint8_t b0, c0, marker;
    } fixed[] = {
        {0, {0x01, 0x8F, 0xF2, 0xF4, 0x00, 0x01, 0x06, 0xF2, 0xF7, 0x00}, 0x10, 0x38, 2},
        {78, {0x62, 0x99, 0x57, 0x07, 0x00, 0xA1, 0x00, 0x56, 0x07, 0x00}, 0x10, 0x3B, 2},
        {128, {0x10, 0x44, 0xF8, 0x77, 0x02, 0x11, 0x00, 0xF3, 0x06, 0x00}, 0x10, 0x38, 2},
        {170, {0}, 0x00, 0x00, 0},
    };
    for (const auto& f : fixed) {
        uint8_t expected[28] = {};
        std::memcpy(expected, f.ops, 10);
        expected[22] = f.b0;
        expected[24] = f.c0;
        expected[26] = f.marker;
        EXPECT_EQ(std::memcmp(&set[f.index * 28], expected, 28), 0) << "record " << f.index;
    }
    for (int p = 0; p < 256; ++p) {
        const uint8_t* r = &set[p * 28];
        if (p < 170) {
            EXPECT_EQ(r[26], 2) << "record " << p;
            // The engine's pan and balance masks can clear these two output bits but not set them,
            // so a patch without them would stay silent at any pan.
            EXPECT_EQ(r[24] & 0x30, 0x30) << "record " << p << ": both outputs";
            EXPECT_EQ(r[22], 0x10) << "record " << p;
            for (int b : {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 23, 25, 27}) {
                EXPECT_EQ(r[b], 0) << "record " << p << " byte " << b;
            }
        } else {
            for (int b = 0; b < 28; ++b) ASSERT_EQ(r[b], 0) << "record " << p << " byte " << b;
        }
    }
}

#ifdef CORVEX_FMBANK_TOOL
TEST(PatchSet, ConverterRebuildsTheCommittedSetByteForByte) {
    std::string banks;
    for (const std::string& dir : {std::string(CORVEX_SOURCE_DIR) + "/../shared/data/opl-banks",
                                   std::string("/usr/share/sounds/opl3")}) {
        if (std::filesystem::exists(dir + "/std.sb") && std::filesystem::exists(dir + "/drums.sb")) {
            banks = dir;
            break;
        }
    }
    // Without the source banks there is nothing to convert, so the test is skipped and does not
    // fail.
    if (banks.empty()) GTEST_SKIP() << "no std.sb/drums.sb (apt-get install alsa-tools)";
    std::string out = TempPath("fmpatches-rebuilt.bin");
    std::string command = std::string(CORVEX_FMBANK_TOOL) + " --banks '" + banks + "' -o '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(ReadAll(out), ReadAll(kCommittedSet));
    // The same comparison through the tool's own check mode, which answers by exit status; its
    // error output is dropped.
    std::string check = std::string(CORVEX_FMBANK_TOOL) + " --banks '" + banks + "' --check '" +
                        kCommittedSet + "' 2>/dev/null";
    EXPECT_EQ(std::system(check.c_str()), 0);
}
#endif

using PatchLoadTest = FmTest;

TEST_F(PatchLoadTest, TheEngineCopiesTheResource) {
    ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
    ASSERT_NE(glpPatch, nullptr);
    std::vector<uint8_t> set = ReadAll(kCommittedSet);
    EXPECT_EQ(std::memcmp(glpPatch, set.data(), set.size()), 0);
    TamroPatch* first = glpPatch;
    glpPatch[5].b[0] = 0x5A;  // a mark that a second load would overwrite
    Close();
    ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
    // The same address and the surviving mark together show that neither the close nor the second
    // open replaced the copy.
    EXPECT_EQ(glpPatch, first);
    EXPECT_EQ(glpPatch[5].b[0], 0x5A) << "loaded once per process";
    EXPECT_TRUE(sim::MessageBoxLog().empty());
}

// No memory for the set: the open still succeeds, silently, and the engine writes no
// registers for notes, volume or pan until a later open has the set.
TEST_F(PatchLoadTest, WithoutMemoryForTheSetTheEngineIsMuteUntilALaterOpenLoadsIt) {
    // The failure is armed for this open alone and switched off right after it, so that the later
    // open can load the set.
    sim::GlobalFailNth(1);
    EXPECT_MMR(MMSYSERR_NOERROR, Open());
    sim::GlobalFailNth(0);
    EXPECT_EQ(glpPatch, nullptr);
    EXPECT_TRUE(sim::MessageBoxLog().empty());

    // The same messages run twice: without the set, where no register may be written, and with it,
    // where the trace must not be empty. The second run shows that the first was mute for want of
    // the set, not because the messages write nothing anyway.
    const auto play = [] {
        EXPECT_MMR(MMSYSERR_NOERROR, Short(0x90, 60, 127));  // note on
        EXPECT_MMR(MMSYSERR_NOERROR, Short(0xB0, 7, 40));    // channel volume
        EXPECT_MMR(MMSYSERR_NOERROR, Short(0xB0, 10, 0));    // pan
        EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_SETVOLUME, 0x40004000));
        EXPECT_MMR(MMSYSERR_NOERROR, Short(0x90, 64, 127));  // applies the synth volume
    };
    Forget();
    play();
    EXPECT_TRUE(Trace().empty()) << Trace().size() << " register writes";

    Close();
    EXPECT_MMR(MMSYSERR_NOERROR, Open());
    ASSERT_NE(glpPatch, nullptr) << "tried again at the next open";
    std::vector<uint8_t> set = ReadAll(kCommittedSet);
    EXPECT_EQ(std::memcmp(glpPatch, set.data(), set.size()), 0);
    Forget();
    play();
    EXPECT_FALSE(Trace().empty());
    EXPECT_TRUE(sim::MessageBoxLog().empty());
}

// A library image without the patch set.
class MissingPatchesTest : public FmTest {
protected:
    // SetUp loads the driver itself, from the stripped image, so the base class must not load one
    // first.
    bool LoadLibraryAtSetUp() const override { return false; }
    void SetUp() override {
        FmTest::SetUp();
        std::vector<uint8_t> image, stripped;
        std::string error;
        ASSERT_TRUE(sim::ReadResourceImage(CORVEX_RESOURCE_IMAGE, &image, &error)) << error;
        std::vector<resimage::Resource> resources, kept;
        ASSERT_TRUE(resimage::Read(image.data(), image.size(), &resources, &error)) << error;
        for (auto& r : resources) {
            if (!(r.type == resimage::Id::Number(256))) kept.push_back(std::move(r));
        }
        // Had nothing been dropped, the driver would find its patches and the test would prove
        // nothing. Elements moved into kept still count in resources.size().
        ASSERT_LT(kept.size(), resources.size());
        path_ = TempPath("corvex32-nopatches.res");
        stripped = resimage::Write(kept);
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // flushed and closed before the driver is given its path.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(stripped.data()), static_cast<std::streamsize>(stripped.size()));
        driver_ = host::Driver::FromEntryPoints(support::LinkedEntryPoints(), path_, &error);
        ASSERT_NE(driver_, nullptr) << error;
        ASSERT_EQ(driver_->LoadResult(), 1);
        // Boxes shown while loading are dropped, so that the test counts those of the open.
        sim::ClearMessageBoxLog();
    }
    void TearDown() override {
        // The device is closed while the driver still exists, then the driver goes, and the base
        // class cleans up last.
        if (opened_) Close();
        driver_.reset();
        FmTest::TearDown();
    }
    std::string path_;
    std::unique_ptr<host::Driver> driver_;
};

TEST_F(MissingPatchesTest, OpenSaysSoOnceAndPlaysSilently) {
    EXPECT_MMR(MMSYSERR_NOERROR, Open());
    auto boxes = sim::MessageBoxLog();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(sim::Utf8(boxes[0].caption), "HALVIK Corvex Driver Alert");
    EXPECT_EQ(sim::Utf8(boxes[0].text),
              "The Corvex driver cannot located any synthesizer patches. MIDI will not work "
              "until you re-run setup.");
    EXPECT_EQ(boxes[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(boxes[0].owner, nullptr);

    Forget();
    ASSERT_EQ(Short(0x90, 60, 127), 0u);
    std::vector<Reg> trace = Trace();
    ASSERT_EQ(trace.size(), 14u) << "the note is programmed, with an empty patch";
    // Index 3 is operator 0's attack and decay, after the key-off, 0x020 and 0x040. Unlike a
    // failed allocation, which leaves no patches and no writes, a missing resource leaves zeroed
    // patches that are programmed as usual.
    EXPECT_EQ(trace[3], (Reg{0x060, 0x00})) << "attack rate 0: silent";

    Close();
    EXPECT_MMR(MMSYSERR_NOERROR, Open());
    // The log is not cleared between the opens, so a second box would make this 2.
    EXPECT_EQ(sim::MessageBoxLog().size(), 1u) << "said once per process";
}

}  // namespace
}  // namespace fmtest
