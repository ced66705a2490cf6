// ALSA devices for the live tests on a machine with no sound card and no sound server,
// loaded by alsa-lib from a configuration of the test's own (tests/live/sound_servers.h):
//
// - `corvex_clock`, a PCM that keeps time as a card does, on the machine's monotonic clock,
//   and plays into nothing and records silence (ALSA's own `null` device takes and gives
//   everything at once). The `file` plugin in front of it keeps what is played and puts a
//   file's samples in place of the silence.
// - `corvex_empty`, a control device with no elements: RtAudio counts ALSA's default device
//   only when a control device of that name opens.
//
// The callbacks of one device come from one thread at a time: alsa-lib holds the device's
// lock around all but poll_revents, and RtAudio its stream's lock around every call.

#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <alsa/pcm_external.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string_view>

namespace {

// ---- The clock device ----------------------------------------------------------------------------
constexpr int64_t kNanosecondsPerSecond = 1000000000;

struct ClockDevice {
    snd_pcm_ioplug_t io{};
    int timer = -1;  // the poll descriptor: readable when a period's worth can be moved
    // Where the hardware pointer was when the device last started, and when.
    snd_pcm_uframes_t startFrame = 0;
    int64_t startNs = 0;
    // From the software parameters: the frames that wake a waiting program, the free space
    // (playback) or the waiting frames (capture) at which the device stops, the pointers' wrap.
    snd_pcm_uframes_t availMin = 1;
    snd_pcm_uframes_t stopThreshold = LONG_MAX;
    snd_pcm_uframes_t boundary = LONG_MAX;
};

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * kNanosecondsPerSecond + now.tv_nsec;
}

ClockDevice* Device(snd_pcm_ioplug_t* io) { return static_cast<ClockDevice*>(io->private_data); }

bool Running(const snd_pcm_ioplug_t* io) {
    return io->state == SND_PCM_STATE_RUNNING || io->state == SND_PCM_STATE_DRAINING;
}

// The frames the clock has passed since the device started, counted from where the hardware
// pointer was then (not wrapped: a test never plays near the boundary).
snd_pcm_uframes_t ClockFrame(const ClockDevice* device) {
    const int64_t elapsed = NowNs() - device->startNs;
    return device->startFrame + static_cast<snd_pcm_uframes_t>(elapsed * device->io.rate / kNanosecondsPerSecond);
}

// When the clock reaches `frame`: the first nanosecond at which ClockFrame gives it.
int64_t FrameNs(const ClockDevice* device, snd_pcm_uframes_t frame) {
    if (frame <= device->startFrame) return device->startNs;
    const int64_t frames = static_cast<int64_t>(frame - device->startFrame);
    return device->startNs + (frames * kNanosecondsPerSecond + device->io.rate - 1) / device->io.rate;
}

// Frames a program can move now if the hardware pointer is at `hw`: free space on playback,
// recorded frames on capture.
snd_pcm_uframes_t AvailAt(const ClockDevice* device, snd_pcm_uframes_t hw) {
    const snd_pcm_uframes_t appl = device->io.appl_ptr;
    if (device->io.stream == SND_PCM_STREAM_PLAYBACK) return device->io.buffer_size + hw - appl;
    return hw - appl;
}

// The clock frame at which `availMin` frames can be moved.
snd_pcm_uframes_t WakeFrame(const ClockDevice* device) {
    const snd_pcm_uframes_t appl = device->io.appl_ptr;
    if (device->io.stream == SND_PCM_STREAM_PLAYBACK) {
        return appl + device->availMin > device->io.buffer_size ? appl + device->availMin - device->io.buffer_size : 0;
    }
    return appl + device->availMin;
}

constexpr int64_t kNow = 1;    // an absolute time long past: the timer fires at once
constexpr int64_t kNever = 0;  // disarms the timer

// The timer fires at `ns`. Setting it clears an expiry not yet read, so the descriptor is
// readable exactly while a wake is due.
void ArmTimer(ClockDevice* device, int64_t ns) {
    itimerspec at{};
    at.it_value.tv_sec = ns / kNanosecondsPerSecond;
    at.it_value.tv_nsec = ns % kNanosecondsPerSecond;
    timerfd_settime(device->timer, TFD_TIMER_ABSTIME, &at, nullptr);
}

// Frames a program can move now.
snd_pcm_uframes_t Avail(const ClockDevice* device) {
    return AvailAt(device, Running(&device->io) ? ClockFrame(device) : device->io.hw_ptr);
}

// The descriptor is readable while a program waiting for `availMin` frames would go on:
// when the clock gets there on a running device, at once on an underrun or overrun and on a
// prepared playback device with room, never on a stopped device with nothing to move.
void ArmWake(ClockDevice* device) {
    if (device->io.state == SND_PCM_STATE_XRUN) {
        ArmTimer(device, kNow);
    } else if (Running(&device->io)) {
        ArmTimer(device, FrameNs(device, WakeFrame(device)));
    } else {
        ArmTimer(device, Avail(device) >= device->availMin ? kNow : kNever);
    }
}

int ClockStart(snd_pcm_ioplug_t* io) {
    ClockDevice* device = Device(io);
    device->startFrame = io->hw_ptr;
    device->startNs = NowNs();
    ArmTimer(device, FrameNs(device, WakeFrame(device)));
    return 0;
}

// A program waiting on the device wakes and finds it stopped.
int ClockStop(snd_pcm_ioplug_t* io) {
    ArmTimer(Device(io), kNow);
    return 0;
}

// Where the hardware is: where the clock is, until a playing device has played all it was
// given or a recording one has filled its free space up to the stop threshold, which is an
// underrun or an overrun as on a card. A draining device ends where its sound does.
snd_pcm_sframes_t ClockPointer(snd_pcm_ioplug_t* io) {
    ClockDevice* device = Device(io);
    if (!Running(io)) return static_cast<snd_pcm_sframes_t>(io->hw_ptr % device->boundary);
    snd_pcm_uframes_t hw = ClockFrame(device);
    const bool playback = io->stream == SND_PCM_STREAM_PLAYBACK;
    // (Past it already if the program let it run dry: then it stays where it was.)
    if (playback && io->state == SND_PCM_STATE_DRAINING && hw > io->appl_ptr) {
        hw = io->appl_ptr > io->hw_ptr ? io->appl_ptr : io->hw_ptr;
    }
    const snd_pcm_uframes_t avail = AvailAt(device, hw);
    if (io->state == SND_PCM_STATE_RUNNING && avail >= device->stopThreshold) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        ArmWake(device);
        return -EPIPE;
    }
    return static_cast<snd_pcm_sframes_t>(hw % device->boundary);
}

// What is played goes nowhere; what is recorded is silence.
snd_pcm_sframes_t ClockTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                                snd_pcm_uframes_t size) {
    if (io->stream == SND_PCM_STREAM_CAPTURE) snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
    return static_cast<snd_pcm_sframes_t>(size);
}

int ClockSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    ClockDevice* device = Device(io);
    snd_pcm_sw_params_get_avail_min(params, &device->availMin);
    snd_pcm_sw_params_get_stop_threshold(params, &device->stopThreshold);
    snd_pcm_sw_params_get_boundary(params, &device->boundary);
    if (device->availMin == 0) device->availMin = 1;
    return 0;
}

int ClockPrepare(snd_pcm_ioplug_t* io) {
    ClockDevice* device = Device(io);
    device->startFrame = 0;
    // (The state becomes PREPARED after this: a playback device has room at once.)
    ArmTimer(device, io->stream == SND_PCM_STREAM_PLAYBACK ? kNow : kNever);
    return 0;
}

int ClockPollRevents(snd_pcm_ioplug_t* io, struct pollfd* fds, unsigned int count, unsigned short* revents) {
    ClockDevice* device = Device(io);
    *revents = 0;
    if (count < 1 || (fds[0].revents & POLLIN) == 0) return 0;
    const unsigned short ready = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    if (io->state == SND_PCM_STATE_XRUN) {
        *revents = ready | POLLERR;
    } else if (Avail(device) >= device->availMin) {
        *revents = ready;
    } else {
        ArmWake(device);
    }
    return 0;
}

int ClockClose(snd_pcm_ioplug_t* io) {
    ClockDevice* device = Device(io);
    close(device->timer);
    delete device;
    return 0;
}

const snd_pcm_ioplug_callback_t kClockCallbacks = [] {
    snd_pcm_ioplug_callback_t callbacks{};
    callbacks.start = ClockStart;
    callbacks.stop = ClockStop;
    callbacks.pointer = ClockPointer;
    callbacks.transfer = ClockTransfer;
    callbacks.close = ClockClose;
    callbacks.sw_params = ClockSwParams;
    callbacks.prepare = ClockPrepare;
    callbacks.poll_revents = ClockPollRevents;
    return callbacks;
}();

// Any rate and channel count of 16-bit samples, in periods of 16 frames up to buffers of a
// second and more.
int ClockConstraints(snd_pcm_ioplug_t* io) {
    static const unsigned int kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned int kFormats[] = {SND_PCM_FORMAT_S16_LE};
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, kAccess);
    if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, kFormats);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 8 << 20);
    return err;
}

// ---- The empty control device --------------------------------------------------------------------
int EmptyCount(snd_ctl_ext_t*) { return 0; }
int EmptyList(snd_ctl_ext_t*, unsigned int, snd_ctl_elem_id_t*) { return -EINVAL; }
snd_ctl_ext_key_t EmptyFind(snd_ctl_ext_t*, const snd_ctl_elem_id_t*) { return SND_CTL_EXT_KEY_NOT_FOUND; }
int EmptyAttribute(snd_ctl_ext_t*, snd_ctl_ext_key_t, int*, unsigned int*, unsigned int*) { return -EINVAL; }
void EmptyClose(snd_ctl_ext_t* ext) { delete ext; }

const snd_ctl_ext_callback_t kEmptyCallbacks = [] {
    snd_ctl_ext_callback_t callbacks{};
    callbacks.close = EmptyClose;
    callbacks.elem_count = EmptyCount;
    callbacks.elem_list = EmptyList;
    callbacks.find_elem = EmptyFind;
    callbacks.get_attribute = EmptyAttribute;
    return callbacks;
}();

template <size_t N>
void Name(char (&field)[N], const char* text) {
    snprintf(field, N, "%s", text);
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(corvex_clock) {
    (void)root;
    snd_config_iterator_t i;
    snd_config_iterator_t next;
    snd_config_for_each(i, next, conf) {
        const char* id = nullptr;
        if (snd_config_get_id(snd_config_iterator_entry(i), &id) < 0) continue;
        const std::string_view key(id);
        if (key == "comment" || key == "type" || key == "hint") continue;
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    ClockDevice* device = new (std::nothrow) ClockDevice;
    if (device == nullptr) return -ENOMEM;
    device->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (device->timer < 0) {
        const int err = -errno;
        delete device;
        return err;
    }
    device->io.version = SND_PCM_IOPLUG_VERSION;
    device->io.name = "Corvex test clock";
    device->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    device->io.poll_fd = device->timer;
    device->io.poll_events = POLLIN;
    device->io.mmap_rw = 0;
    device->io.callback = &kClockCallbacks;
    device->io.private_data = device;
    int err = snd_pcm_ioplug_create(&device->io, name, stream, mode);
    if (err < 0) {
        close(device->timer);
        delete device;
        return err;
    }
    err = ClockConstraints(&device->io);
    if (err < 0) {
        snd_pcm_ioplug_delete(&device->io);
        return err;
    }
    *pcmp = device->io.pcm;
    return 0;
}
SND_PCM_PLUGIN_SYMBOL(corvex_clock)

SND_CTL_PLUGIN_DEFINE_FUNC(corvex_empty) {
    (void)root;
    (void)conf;
    snd_ctl_ext_t* ext = new (std::nothrow) snd_ctl_ext_t{};
    if (ext == nullptr) return -ENOMEM;
    ext->version = SND_CTL_EXT_VERSION;
    ext->card_idx = 0;
    Name(ext->id, "corvex");
    Name(ext->driver, "corvex");
    Name(ext->name, "Corvex test");
    Name(ext->longname, "Corvex test control device, no elements");
    Name(ext->mixername, "Corvex test");
    ext->poll_fd = -1;
    ext->callback = &kEmptyCallbacks;
    const int err = snd_ctl_ext_create(ext, name, mode);
    if (err < 0) {
        delete ext;
        return err;
    }
    *handlep = ext->handle;
    return 0;
}
SND_CTL_PLUGIN_SYMBOL(corvex_empty)

}  // extern "C"
