// Wave input as an application records on a running clock: the clock moved on by a thread of
// its own while one thread queues buffers of random lengths and starts, stops, resets,
// closes and opens again at random. Every buffer given back holds in [0, dwBytesRecorded)
// the next recorded bytes of the input's signal (after a gap only where a stop, reset or
// close came between), nothing lands in a buffer after it came back, and no buffer that
// recorded anything is still queued when WIDM_STOP returns. Fixed seeds, bounded by counts.

#include "tests/wave/input_check.h"

namespace wavetest {
namespace {

using host::WaveBuffer;

struct RunCase {
    DWORD rate;
    WORD channels;
    WORD bits;
    unsigned seed;
};

std::string RunName(const ::testing::TestParamInfo<RunCase>& info) {
    const RunCase& c = info.param;
    return std::to_string(c.rate) + "Hz" + (c.channels == 1 ? "Mono" : "Stereo") + std::to_string(c.bits) +
           "BitSeed" + std::to_string(c.seed);
}

class InputRunTest : public WaveTest, public ::testing::WithParamInterface<RunCase> {
protected:
    static constexpr size_t kBuffers = 6;
    static constexpr size_t kLongest = 30000;

    void SetUp() override {
        WaveTest::SetUp();
        if (HasFatalFailure()) return;
        source_ = std::make_shared<SignalSource>();
        in_->SetSource(source_);
        const RunCase& c = GetParam();
        format_ = host::PcmFormat(c.rate, c.channels, c.bits);
        check_ = std::make_unique<RecordedRunCheck>(source_, format_.nBlockAlign);
        for (size_t i = 0; i < kBuffers; ++i) {
            pool_.push_back(&Buffer(0));
            free_.push_back(true);
        }
    }

    host::WaveStream* OpenChecked() {
        host::WaveStream* in = OpenIn(format_);
        if (in == nullptr) return nullptr;
        in->OnReturned([this](WAVEHDR* header) {
            check_->Returned(header);
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < pool_.size(); ++i) {
                if (&pool_[i]->header == header) free_[i] = true;
            }
        });
        return in;
    }

    // A buffer the application has (none is queued), or -1.
    int FreeBuffer() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < pool_.size(); ++i) {
            if (free_[i]) return static_cast<int>(i);
        }
        return -1;
    }
    std::vector<WaveBuffer*> Queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<WaveBuffer*> queued;
        for (size_t i = 0; i < pool_.size(); ++i) {
            if (!free_[i]) queued.push_back(pool_[i]);
        }
        return queued;
    }

    // Queues a free buffer with a random length: none, or 1 to kLongest bytes in whole blocks.
    void QueueOne(host::WaveStream* in, std::mt19937& random) {
        const int index = FreeBuffer();
        if (index < 0) return;
        WaveBuffer& buffer = *pool_[static_cast<size_t>(index)];
        check_->BeforeQueue(buffer);
        const size_t block = format_.nBlockAlign;
        buffer.Resize(random() % 8 == 0 ? 0 : block * (1 + random() % (kLongest / block)));
        std::fill(buffer.data.begin(), buffer.data.end(), kUnwritten);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_[static_cast<size_t>(index)] = false;
        }
        ++queued_;
        ASSERT_EQ(in->Queue(&buffer.header), MMSYSERR_NOERROR);
    }

    // A stop, reset or close with the check told that the recording may skip there.
    DWORD Command(const std::function<DWORD()>& send) {
        check_->CommandBegins();
        DWORD result = send();
        check_->CommandEnded();
        return result;
    }

    void ExpectAllBack() {
        EXPECT_EQ(Queued().size(), 0u) << "buffers still queued after the reset returned";
    }

    WAVEFORMATEX format_{};
    std::shared_ptr<SignalSource> source_;
    std::unique_ptr<RecordedRunCheck> check_;
    std::mutex mutex_;
    std::vector<WaveBuffer*> pool_;
    std::vector<bool> free_;  // guarded by mutex_: the application has the buffer
    size_t queued_ = 0;
};

TEST_P(InputRunTest, EveryBufferGivenBackHoldsTheNextRecordedBytes) {
    const RunCase& c = GetParam();
    const size_t block = format_.nBlockAlign;
    host::WaveStream* in = OpenChecked();
    ASSERT_NE(in, nullptr);
    std::mt19937 random(c.seed);
    FrameClock clock(c.seed * 7919u, c.rate);

    constexpr int kSteps = 600;
    int stops = 0, resets = 0, reopens = 0;
    for (int step = 0; step < kSteps && check_->FaultCount() == 0; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const unsigned roll = random() % 100;
        if (roll < 40) {
            ASSERT_NO_FATAL_FAILURE(QueueOne(in, random));
        } else if (roll < 52) {
            ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
        } else if (roll < 66) {
            ASSERT_EQ(Command([&] { return in->Send(WIDM_STOP); }), MMSYSERR_NOERROR);
            ++stops;
            const std::vector<WaveBuffer*> queued = Queued();
            for (WaveBuffer* buffer : queued) check_->StillQueuedAfterStop(*buffer, queued.size());
        } else if (roll < 82) {  // let it record a while, if it is recording
            const uint64_t target = in_->Status().positionBytes + (random() % 4000) * block;
            ASSERT_TRUE(WaitForDevice(*in_, "some recording", [&](const auto& status) {
                return status.positionBytes >= target || status.pendingRequests == 0 ||
                       status.state != WaveStateRecord;
            }));
        } else if (roll < 94) {
            ASSERT_EQ(Command([&] { return in->Reset(); }), MMSYSERR_NOERROR);
            ++resets;
            ExpectAllBack();
        } else {
            ASSERT_EQ(Command([&] {
                          DWORD result = in->Reset();
                          return result != MMSYSERR_NOERROR ? result : in->Close();
                      }),
                      MMSYSERR_NOERROR);
            ++reopens;
            ExpectAllBack();
            in = OpenChecked();
            ASSERT_NE(in, nullptr);
        }
    }
    ASSERT_EQ(Command([&] { return in->Reset(); }), MMSYSERR_NOERROR);
    ExpectAllBack();
    EXPECT_TRUE(check_->NoFaults());
    EXPECT_EQ(check_->Returned(), queued_) << "every buffer queued came back once";
    EXPECT_GT(check_->Bytes(), kLongest / 2) << "the steps recorded half a longest buffer at least";
    RecordProperty("buffers", static_cast<int>(check_->Returned()));
    RecordProperty("recorded", static_cast<int>(check_->Bytes()));
    std::printf("%zu buffers back, %llu bytes recorded of %llu made, %zu runs after a gap; %d stops, %d resets, "
                "%d reopens\n",
                check_->Returned(), static_cast<unsigned long long>(check_->Bytes()),
                static_cast<unsigned long long>(source_->Made()), check_->Gaps(), stops, resets, reopens);
}

std::vector<RunCase> RunCases() {
    const struct {
        DWORD rate;
        WORD channels;
        WORD bits;
    } kFormats[] = {{22050, 2, 16}, {8000, 1, 8}};
    std::vector<RunCase> cases;
    for (const auto& f : kFormats) {
        for (unsigned seed = 1; seed <= 6; ++seed) cases.push_back({f.rate, f.channels, f.bits, seed});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Runs, InputRunTest, ::testing::ValuesIn(RunCases()), RunName);

}  // namespace
}  // namespace wavetest
