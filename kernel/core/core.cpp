// The kernel driver's platform-neutral core: the answers of the aux and synth devices and
// the synth device's port decoding.

#include "kernel/core/core.h"

// Answers device control requests from fixed identity data and from volumes reached through the
// shell's Get and Set callbacks, and turns port writes into register writes. A handler clears the
// answered count, checks the lengths its request depends on, and then passes its record to
// CoreAnswer, which copies it out and sets the count. The only state kept between calls is the
// decoder's pair of latches, which the caller owns.
void CoreZero(void* data, size_t size) {
    unsigned char* bytes = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

void CoreCopy(void* to, const void* from, size_t size) {
    unsigned char* out = static_cast<unsigned char*>(to);
    const unsigned char* in = static_cast<const unsigned char*>(from);
    for (size_t i = 0; i < size; ++i) out[i] = in[i];
}

// Cut to the room the caller gave, as a buffered request does.
DWORD CoreAnswer(CoreRequest* request, const void* record, size_t size) {
    // A short buffer is no error here: it gets the first bytes of the record and success. Handlers
    // that need room for the whole record must check before calling. With no room at all, the
    // output pointer is not touched.
    size_t length = size < request->outputLength ? size : request->outputLength;
    if (length != 0) CoreCopy(request->output, record, length);
    request->answered = length;
    return ERROR_SUCCESS;
}

namespace {

// The request's input as a record: false when it is shorter than the record.
bool ReadInput(const CoreRequest* request, void* record, size_t size) {
    // Longer input is accepted and its tail ignored. On failure the record stays unset, so callers
    // must return without using it.
    if (request->inputLength < size || request->input == nullptr) return false;
    CoreCopy(record, request->input, size);
    return true;
}

DWORD QueryVolume(const CoreVolumes* volumes, CoreVolumeSlot slot, CoreRequest* request) {
    if (request->outputLength < sizeof(KernelVolume)) return ERROR_INSUFFICIENT_BUFFER;
    KernelVolume volume = volumes->Get(volumes->context, slot);
    return CoreAnswer(request, &volume, sizeof volume);
}

}  // namespace

bool CoreSameVolume(const KernelVolume* a, const KernelVolume* b) {
    // 0x80001234 and 0x8000FFFF count as the same volume, since both have 0x8000 on top.
    return (a->Left >> 16) == (b->Left >> 16) && (a->Right >> 16) == (b->Right >> 16);
}

bool CoreReadInput(const CoreRequest* request, void* record, size_t size) { return ReadInput(request, record, size); }

// ---- The auxiliary devices ----------------------------------------------------------------

const CoreAuxInput kCoreAuxInputs[CORE_AUX_INPUTS] = {
    {"aux.line", u"CorvexAux1", 0x0052, 104, AUXCAPS_AUXIN, CoreSlotAuxLine},
    {"aux.cd", u"CorvexAux0", 0x0051, 105, AUXCAPS_CDAUDIO, CoreSlotAuxCd},
};

DWORD CoreAuxControl(const CoreAuxInput* input, const CoreVolumes* volumes,
                     CoreRequest* request) {
    // Cleared first, so that every error return, and a store, reports no answer bytes.
    request->answered = 0;
    switch (request->code) {
    case IOCTL_AUX_QUERY_CAPS: {
        if (request->outputLength < sizeof(AUXCAPSW)) return ERROR_INSUFFICIENT_BUFFER;
        AUXCAPSW caps;
        CoreZero(&caps, sizeof caps);
        caps.wMid = CORE_MANUFACTURER_ID;
        caps.wPid = input->productId;
        caps.vDriverVersion = CORE_DRIVER_VERSION;
        // The library shows the name of its own string table with this number.
        CoreCopy(caps.szPname, &input->nameId, sizeof input->nameId);
        caps.wTechnology = input->technology;
        caps.dwSupport = AUXCAPS_VOLUME | AUXCAPS_LRVOLUME;
        return CoreAnswer(request, &caps, sizeof caps);
    }
    case IOCTL_AUX_QUERY_VOLUME:
        return QueryVolume(volumes, input->slot, request);
    case IOCTL_AUX_STORE_VOLUME: {
        KernelVolume volume;
        if (!ReadInput(request, &volume, sizeof volume)) return ERROR_INVALID_PARAMETER;
        // The hardware has 16 bits a side; the lower halves carry nothing.
        volume.Left &= 0xFFFF0000u;
        volume.Right &= 0xFFFF0000u;
        // Set receives the masked value: a side sent as 0x8000FFFF arrives as 0x80000000.
        volumes->Set(volumes->context, input->slot, volume);
        return ERROR_SUCCESS;
    }
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// ---- The synth device ---------------------------------------------------------------------

DWORD CoreSynthControl(bool extended, const CoreVolumes* volumes, CoreRequest* request) {
    request->answered = 0;
    switch (request->code) {
    case IOCTL_SYNTH_QUERY_CAPS: {
        MIDIOUTCAPSW caps;
        CoreZero(&caps, sizeof caps);
        caps.wMid = CORE_MANUFACTURER_ID;
        caps.wPid = CORE_SYNTH_PRODUCT_ID;
        caps.vDriverVersion = CORE_DRIVER_VERSION;
        const DWORD nameId = CORE_SYNTH_NAME_STRING;
        // The number's raw bytes take the place of the first two characters of the name. On a
        // little-endian machine 103 reads as the character 0x0067 followed by a terminating zero.
        CoreCopy(caps.szPname, &nameId, sizeof nameId);
        caps.wTechnology = MOD_FMSYNTH;
        caps.wVoices = CORE_SYNTH_VOICES;
        caps.wNotes = CORE_SYNTH_VOICES;
        caps.wChannelMask = 0xFFFF;
        caps.dwSupport = MIDICAPS_VOLUME | MIDICAPS_LRVOLUME;
        // Unlike the aux caps query, this one has no length check, so a caller with little room
        // gets a cut record and success.
        return CoreAnswer(request, &caps, sizeof caps);
    }
    case IOCTL_SYNTH_STORE_VOLUME: {
        KernelVolume volume;
        if (!ReadInput(request, &volume, sizeof volume)) return ERROR_INVALID_PARAMETER;
        // Passed on with its lower halves intact, unlike an aux volume; CoreSameVolume ignores
        // them when a waiting request is compared.
        volumes->Set(volumes->context, CoreSlotSynth, volume);
        return ERROR_SUCCESS;
    }
    case IOCTL_SYNTH_QUERY_VOLUME: {
        KernelVolume volume = volumes->Get(volumes->context, CoreSlotSynth);
        return CoreAnswer(request, &volume, sizeof volume);
    }
    case IOCTL_SYNTH_ENGINE_PROBE:
        return extended ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

DWORD CoreSynthWaitAnswer(const CoreVolumes* volumes, CoreRequest* request) {
    request->answered = 0;
    KernelVolume known;
    if (!ReadInput(request, &known, sizeof known)) return ERROR_INVALID_PARAMETER;
    // Checked before the comparison, so a request that could not hold the answer fails at once
    // instead of being kept pending.
    if (request->outputLength < sizeof(KernelVolume)) return ERROR_INSUFFICIENT_BUFFER;
    KernelVolume current = volumes->Get(volumes->context, CoreSlotSynth);
    // A difference in the lower halves alone does not complete the request. The answered count is
    // still 0 here.
    if (CoreSameVolume(&known, &current)) return ERROR_IO_PENDING;
    return CoreAnswer(request, &current, sizeof current);
}

// Forgets the register numbers selected earlier, so later data writes no longer reach them.
void CoreFmReset(CoreFmDecoder* decoder) {
    decoder->latch[0] = 0;
    decoder->latch[1] = 0;
}

// Register numbers have nine bits, the ninth being the bank. Writing 0xA0 to the bank 1 index port
// latches 0x1A0, and a following 0x41 on the bank 1 data port yields register 0x1A0 with value
// 0x41. The latch survives a data write, so repeated data goes to the same register. When the
// result is false, reg and value are left untouched.
bool CoreFmTake(CoreFmDecoder* decoder, const FmPortWrite* record, uint16_t* reg,
                uint8_t* value) {
    const uint8_t byte = static_cast<uint8_t>(record->wValue & 0xFF);
    switch (record->wPort) {
    case FM_PORT_INDEX_BANK0: decoder->latch[0] = byte; return false;
    case FM_PORT_INDEX_BANK1: decoder->latch[1] = static_cast<uint16_t>(0x100 | byte); return false;
    case FM_PORT_DATA_BANK0: *reg = decoder->latch[0]; *value = byte; return true;
    case FM_PORT_DATA_BANK1: *reg = decoder->latch[1]; *value = byte; return true;
    default: return false;
    }
}

// A length of zero passes, as a write of no records.
bool CoreFmWholeRecords(size_t length) { return length % sizeof(FmPortWrite) == 0; }
