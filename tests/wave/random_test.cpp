// Long random sequences of writes, loops, pauses, restarts, breaks, resets and closes on
// the virtual clock. After every step: every header given back once, in queue order,
// done and no longer queued; the sink holds exactly the play order so far; the kernel's
// position agrees. At the end no request block and no handle is left over.

#include <random>

#include "tests/wave/wave_fixture.h"

namespace wavetest {
namespace {

using host::WaveBuffer;

// What one write (or one loop block of writes) should sound like.
struct Item {
    std::vector<std::vector<uint8_t>> buffers;  // one for a plain buffer, the block for a loop
    bool loop = false;
    DWORD passes = 1;          // passes a loop plays unless it is broken
    bool mayBeBroken = false;  // a break came while it was queued and not yet over
    size_t Length() const {
        size_t length = 0;
        for (const auto& buffer : buffers) length += buffer.size();
        return length;
    }
};

// Everything played between two resets (or since the open).
struct Epoch {
    std::vector<Item> items;
    size_t sinkStart = 0;
    bool reset = false;
};

// Whether sink[pos..] can be what items[i..] play. A sink may end anywhere while the
// epoch is still playing; once all of its buffers are back it must end with the last.
class PlayOrder {
public:
    PlayOrder(const std::vector<uint8_t>& sink, size_t end, bool complete)
        : sink_(sink), end_(end), complete_(complete) {}

    bool Matches(const std::vector<Item>& items, size_t i, size_t pos) const {
        if (pos == end_) {
            // All played: only buffers without data may be left.
            if (!complete_) return true;
            for (size_t j = i; j < items.size(); ++j) {
                if (items[j].Length() != 0) return false;
            }
            return true;
        }
        if (i == items.size()) return false;
        const Item& item = items[i];
        std::vector<uint8_t> pass;
        for (const auto& buffer : item.buffers) pass.insert(pass.end(), buffer.begin(), buffer.end());
        if (!item.loop) {
            size_t matched = Prefix(pass, pos);
            if (matched < pass.size()) return pos + matched == end_ && !complete_;
            return Matches(items, i + 1, pos + pass.size());
        }
        // A loop plays between one pass and all of them; unbroken, all of them.
        size_t at = pos;
        for (DWORD played = 1; played <= item.passes; ++played) {
            size_t matched = Prefix(pass, at);
            if (matched < pass.size()) return at + matched == end_ && !complete_;
            at += pass.size();
            if ((item.mayBeBroken || played == item.passes) && Matches(items, i + 1, at)) return true;
        }
        return false;
    }

private:
    // How many bytes of `bytes` the sink holds from `pos` on, up to the first difference.
    size_t Prefix(const std::vector<uint8_t>& bytes, size_t pos) const {
        size_t n = 0;
        while (n < bytes.size() && pos + n < end_ && sink_[pos + n] == bytes[n]) ++n;
        return n;
    }
    const std::vector<uint8_t>& sink_;
    size_t end_;
    bool complete_;
};

class RandomStreamTest : public WaveTest, public ::testing::WithParamInterface<unsigned> {
protected:
    void Reopen() {
        stream_ = OpenOut();
        ASSERT_NE(stream_, nullptr);
        seenReturned_ = 0;
        queued_.clear();
        positionBase_ = sink_->Size();
        NewEpoch();
    }

    void NewEpoch() {
        epochs_.push_back(Epoch{});
        epochs_.back().sinkStart = sink_->Size();
    }

    std::vector<uint8_t> RandomBytes(size_t size) {
        std::vector<uint8_t> bytes(size);
        for (auto& byte : bytes) byte = static_cast<uint8_t>(random_());
        return bytes;
    }

    size_t RandomSize() {
        unsigned kind = random_() % 20;
        if (kind == 0) return 0;
        if (kind < 7) return 1 + random_() % 200;
        if (kind < 15) return 200 + random_() % 9000;
        return 9000 + random_() % 21000;
    }

    WAVEHDR* Write(const std::vector<uint8_t>& bytes, DWORD flags, DWORD loops) {
        WaveBuffer& buffer = Buffer(bytes.size(), flags, loops);
        std::copy(bytes.begin(), bytes.end(), buffer.data.begin());
        DWORD result = stream_->Queue(&buffer.header);
        EXPECT_EQ(result, MMSYSERR_NOERROR) << host::WaveResultName(result);
        queued_.push_back(&buffer.header);
        return &buffer.header;
    }

    void WritePlain() {
        Item item;
        item.buffers.push_back(RandomBytes(RandomSize()));
        Write(item.buffers[0], 0, 0);
        epochs_.back().items.push_back(std::move(item));
    }

    void WriteLoop() {
        Item item;
        item.loop = true;
        DWORD loops = random_() % 5;
        item.passes = std::max<DWORD>(loops, 1);
        size_t count = 1 + random_() % 3;
        for (size_t i = 0; i < count; ++i) item.buffers.push_back(RandomBytes(1 + random_() % 24000));
        for (size_t i = 0; i < count; ++i) {
            DWORD flags = (i == 0 ? WHDR_BEGINLOOP : 0) | (i + 1 == count ? WHDR_ENDLOOP : 0);
            Write(item.buffers[i], flags, i == 0 ? loops : 0);
        }
        epochs_.back().items.push_back(std::move(item));
    }

    void BreakLoop() {
        EXPECT_EQ(stream_->Send(WODM_BREAKLOOP), MMSYSERR_NOERROR);
        for (auto& epoch : epochs_) {
            for (auto& item : epoch.items) item.mayBeBroken = item.mayBeBroken || item.loop;
        }
    }

    void Reset() {
        EXPECT_EQ(stream_->Reset(), MMSYSERR_NOERROR);
        epochs_.back().reset = true;
        positionBase_ = sink_->Size();
        NewEpoch();
    }

    void TryClose() {
        bool empty = seenReturned_ == queued_.size();
        DWORD result = stream_->Close();
        if (!empty) {
            EXPECT_EQ(result, WAVERR_STILLPLAYING);
            return;
        }
        EXPECT_EQ(result, MMSYSERR_NOERROR);
        Reopen();
    }

    // The checks that hold after every step.
    void Check(const std::string& step) {
        SCOPED_TRACE(step);
        Settle(stream_);
        std::vector<WAVEHDR*> returned = stream_->Returned();
        ASSERT_LE(returned.size(), queued_.size());
        for (size_t i = 0; i < returned.size(); ++i) {
            ASSERT_EQ(returned[i], queued_[i]) << "buffer " << i << " came back out of order or twice";
            ASSERT_EQ(returned[i]->dwFlags & (WHDR_DONE | WHDR_INQUEUE | WHDR_COMPLETE), static_cast<DWORD>(WHDR_DONE))
                << "buffer " << i << ": " << FlagNames(returned[i]->dwFlags);
        }
        for (size_t i = returned.size(); i < queued_.size(); ++i) {
            ASSERT_EQ(queued_[i]->dwFlags & (WHDR_DONE | WHDR_INQUEUE), static_cast<DWORD>(WHDR_INQUEUE))
                << "buffer " << i << " still queued: " << FlagNames(queued_[i]->dwFlags);
        }
        seenReturned_ = returned.size();

        std::vector<uint8_t> sink = sink_->Bytes();
        for (size_t e = 0; e < epochs_.size(); ++e) {
            const Epoch& epoch = epochs_[e];
            size_t end = e + 1 < epochs_.size() ? epochs_[e + 1].sinkStart : sink.size();
            bool complete = !epoch.reset && e + 1 == epochs_.size() && seenReturned_ == queued_.size();
            PlayOrder order(sink, end, complete);
            ASSERT_TRUE(order.Matches(epoch.items, 0, epoch.sinkStart))
                << "the sink of epoch " << e << " is not the play order (" << end - epoch.sinkStart << " bytes)";
        }

        MMTIME time{};
        time.wType = TIME_BYTES;
        ASSERT_EQ(stream_->Send(WODM_GETPOS, reinterpret_cast<DWORD_PTR>(&time), sizeof(time)), MMSYSERR_NOERROR);
        ASSERT_EQ(time.u.cb, sink.size() - positionBase_);
    }

    std::mt19937 random_;
    host::WaveStream* stream_ = nullptr;
    std::vector<WAVEHDR*> queued_;
    size_t seenReturned_ = 0;
    size_t positionBase_ = 0;
    std::vector<Epoch> epochs_;
};

TEST_P(RandomStreamTest, EveryBufferComesBackOnceInOrderAndTheSinkHoldsThePlayOrder) {
    random_.seed(GetParam());
    size_t handles = sim::LiveHandles();
    Reopen();
    size_t blocks = sim::HeapLiveBlocks();  // the client record exists from here on

    const int kSteps = 400;
    for (int step = 0; step < kSteps && !HasFatalFailure(); ++step) {
        unsigned choice = random_() % 100;
        std::string what;
        if (choice < 25) {
            what = "write";
            WritePlain();
        } else if (choice < 40) {
            what = "loop";
            WriteLoop();
        } else if (choice < 70) {
            what = "play";
            Play(stream_, random_() % 12000);
        } else if (choice < 75) {
            what = "pause";
            EXPECT_EQ(stream_->Send(WODM_PAUSE), MMSYSERR_NOERROR);
        } else if (choice < 82) {
            what = "restart";
            EXPECT_EQ(stream_->Send(WODM_RESTART), MMSYSERR_NOERROR);
        } else if (choice < 90) {
            what = "break";
            BreakLoop();
        } else if (choice < 95) {
            what = "reset";
            Reset();
        } else {
            what = "close";
            TryClose();
        }
        Check("step " + std::to_string(step) + " (" + what + ")");
    }
    ASSERT_FALSE(HasFatalFailure());

    // Play out what is left, then close: everything is back, nothing is left over.
    EXPECT_EQ(stream_->Send(WODM_RESTART), MMSYSERR_NOERROR);
    for (int i = 0; i < 1000 && seenReturned_ < queued_.size() && !HasFatalFailure(); ++i) {
        Play(stream_, 40960);
        Check("playing out");
    }
    EXPECT_EQ(seenReturned_, queued_.size());
    Check("played out");
    EXPECT_EQ(stream_->Close(), MMSYSERR_NOERROR);
    EXPECT_EQ(sim::HeapLiveBlocks(), blocks);
    TerminateWave();
    stream_->Abandon();
    EXPECT_EQ(sim::LiveHandles(), handles);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStreamTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u));

}  // namespace
}  // namespace wavetest
