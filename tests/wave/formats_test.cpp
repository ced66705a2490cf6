// Wave input in every format the device takes and with every kind of buffer length, on a
// clock that runs on a thread of its own: whatever the stops, starts and resets, a buffer
// given back holds in [0, dwBytesRecorded) one unbroken run of recorded bytes, later than
// anything given back before, and no buffer the stop cut is still queued when WIDM_STOP
// returns.

#include "tests/wave/input_check.h"

namespace wavetest {
namespace {

using host::WaveBuffer;

struct FormatCase {
    DWORD rate;
    WORD channels;
    WORD bits;
    // 0 none, 1 one block, 2 not a multiple of the read size, 3 longer than several reads
    int length;
};

std::string CaseName(const ::testing::TestParamInfo<FormatCase>& info) {
    static const char* const kLengths[] = {"Empty", "OneBlock", "OddLength", "SeveralReads"};
    const FormatCase& c = info.param;
    return std::to_string(c.rate) + "Hz" + (c.channels == 1 ? "Mono" : "Stereo") + std::to_string(c.bits) + "Bit" +
           kLengths[c.length];
}

class InputFormatTest : public WaveTest, public ::testing::WithParamInterface<FormatCase> {
protected:
    void SetUp() override {
        WaveTest::SetUp();
        if (HasFatalFailure()) return;
        source_ = std::make_shared<SignalSource>();
        in_->SetSource(source_);
    }

    size_t Length(size_t block) const {
        switch (GetParam().length) {
            case 0: return 0;
            case 1: return block;
            case 2: return ((WAVE_REQUEST_SIZE + 777) / block) * block + block;  // one read and a piece
            default: return ((4 * WAVE_REQUEST_SIZE + 3001) / block) * block;
        }
    }

    // A stop, reset or close with the check told that the recording may skip there.
    DWORD Command(const std::function<DWORD()>& send) {
        check_->CommandBegins();
        DWORD result = send();
        check_->CommandEnded();
        return result;
    }

    std::shared_ptr<SignalSource> source_;
    std::unique_ptr<RecordedRunCheck> check_;
};

TEST_P(InputFormatTest, EveryBufferGivenBackHoldsOneUnbrokenRunLaterThanTheOneBefore) {
    const FormatCase& c = GetParam();
    const WAVEFORMATEX format = host::PcmFormat(c.rate, c.channels, c.bits);
    const size_t block = format.nBlockAlign;
    const size_t length = Length(block);
    check_ = std::make_unique<RecordedRunCheck>(source_, block);
    auto openChecked = [&] {
        auto* in = OpenIn(format);
        if (in != nullptr) in->OnReturned([this](WAVEHDR* header) { check_->Returned(header); });
        return in;
    };
    auto* in = openChecked();
    ASSERT_NE(in, nullptr);
    std::vector<WaveBuffer*> buffers;
    for (int i = 0; i < 4; ++i) {
        WaveBuffer& buffer = Buffer(length);
        std::fill(buffer.data.begin(), buffer.data.end(), kUnwritten);
        buffers.push_back(&buffer);
    }
    auto queueAll = [&] {
        for (WaveBuffer* buffer : buffers) {
            check_->BeforeQueue(*buffer);
            ASSERT_EQ(in->Queue(&buffer->header), MMSYSERR_NOERROR);
        }
    };
    const unsigned seed = c.rate + c.channels * 7 + c.bits * 13 + c.length * 101;
    std::mt19937 random(seed);
    FrameClock clock(seed, c.rate);
    size_t expected = 0;
    ASSERT_NO_FATAL_FAILURE(queueAll());
    constexpr int kSteps = 60;
    for (int step = 0; step < kSteps && check_->FaultCount() == 0; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        switch (random() % 5) {
            case 0:
            case 1: {  // record a little, then stop
                ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
                const uint64_t target = in_->Status().positionBytes + (random() % 4000) * block;
                ASSERT_TRUE(WaitForDevice(*in_, "some recording", [&](const auto& status) {
                    return status.positionBytes >= target || status.pendingRequests == 0;
                }));
                ASSERT_EQ(Command([&] { return in->Send(WIDM_STOP); }), MMSYSERR_NOERROR);
                const size_t back = in->ReturnedCount() - expected;
                for (size_t i = back; i < buffers.size(); ++i) {
                    check_->StillQueuedAfterStop(*buffers[i], buffers.size() - back);
                }
                break;
            }
            case 2:  // start and leave it recording
                ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
                break;
            case 3:  // the round ends: everything back, in order, and queued again
                ASSERT_EQ(Command([&] { return in->Reset(); }), MMSYSERR_NOERROR);
                expected += buffers.size();
                ASSERT_EQ(in->ReturnedCount(), expected);
                ASSERT_NO_FATAL_FAILURE(queueAll());
                break;
            default: {  // close and open again
                ASSERT_EQ(Command([&] {
                              DWORD result = in->Reset();
                              return result != MMSYSERR_NOERROR ? result : in->Close();
                          }),
                          MMSYSERR_NOERROR);
                expected += buffers.size();
                in = openChecked();
                ASSERT_NE(in, nullptr);
                expected = 0;
                ASSERT_NO_FATAL_FAILURE(queueAll());
                break;
            }
        }
    }
    ASSERT_EQ(Command([&] { return in->Reset(); }), MMSYSERR_NOERROR);
    EXPECT_TRUE(check_->NoFaults());
    EXPECT_LE(check_->Bytes(), source_->Made());
    if (c.length != 0) {
        EXPECT_GT(check_->Bytes(), length) << "the steps recorded more than a buffer";
    }
}

std::vector<FormatCase> AllCases() {
    const struct {
        DWORD rate;
        WORD channels;
        WORD bits;
    } kFormats[] = {{8000, 1, 8},  {8000, 2, 16}, {11025, 2, 8},  {16000, 1, 16},
                    {22050, 2, 16}, {22050, 1, 8}, {44100, 2, 16}, {48000, 1, 8}, {48000, 2, 16}};
    std::vector<FormatCase> cases;
    for (const auto& f : kFormats) {
        for (int length = 0; length < 4; ++length) cases.push_back({f.rate, f.channels, f.bits, length});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, InputFormatTest, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace wavetest
