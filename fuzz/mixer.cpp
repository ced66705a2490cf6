// The application's mixer structures and capability records: mxdMessage queries with
// fuzzed MIXERLINEW, MIXERLINECONTROLSW and MIXERCONTROLDETAILS (sizes, ids, flags,
// counts), and capability queries of every device at every size. Every record and array
// sits at the end of a guarded allocation of exactly the caller's size, so that reading or
// writing one byte past it faults. Every answer must be a code the message may answer.
#include <initializer_list>

#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMostBytes = 1 << 16;  // larger arrays than this are not tried

bool IsMixerResult(DWORD result) {
    for (DWORD allowed : {(DWORD)MMSYSERR_NOERROR, (DWORD)MMSYSERR_ERROR, (DWORD)MMSYSERR_BADDEVICEID, (DWORD)MMSYSERR_NOMEM,
                          (DWORD)MMSYSERR_NOTSUPPORTED, (DWORD)MMSYSERR_INVALPARAM, (DWORD)MMSYSERR_INVALFLAG,
                          (DWORD)MIXERR_INVALLINE, (DWORD)MIXERR_INVALCONTROL, (DWORD)MIXERR_INVALVALUE}) {
        if (result == allowed) return true;
    }
    return false;
}

// Room for a record whose first field is its own size: the caller's size, but at least
// that field (a caller cannot hand over less).
size_t RecordRoom(DWORD cbStruct) { return cbStruct < sizeof(DWORD) ? sizeof(DWORD) : cbStruct; }

void LineInfo(fuzz::Input& in, UINT device) {
    const DWORD cbStruct = in.Word() % (sizeof(MIXERLINEW) + 64);
    fuzz::GuardedBuffer buffer(RecordRoom(cbStruct));
    for (size_t i = 0; i < buffer.Size(); ++i) buffer.Data()[i] = in.Byte();
    MIXERLINEW* line = buffer.As<MIXERLINEW>();
    line->cbStruct = cbStruct;
    const DWORD flags = in.Dword();
    const DWORD result = mxdMessage(device, MXDM_GETLINEINFO, 0, reinterpret_cast<DWORD_PTR>(line), flags);
    FUZZ_CHECK(IsMixerResult(result), "MXDM_GETLINEINFO (cbStruct %u, flags %08X) answered %u", cbStruct,
               flags, result);
}

void LineControls(fuzz::Input& in, UINT device) {
    const DWORD cbStruct = in.Byte() % (sizeof(MIXERLINECONTROLSW) + 16);
    const DWORD flags = in.Dword();
    const DWORD lineId = in.Byte() & 0x80 ? in.Dword() : in.Byte() & 0x1F;
    const DWORD controlId = in.Byte() & 0x80 ? in.Dword() : in.Byte() & 0x3F;
    const DWORD controlType = in.Dword();
    const DWORD count = in.Byte() & 0x1F;
    const DWORD cbmxctrl = in.Word() % (sizeof(MIXERCONTROLW) + 64);
    // MIXER_GETLINECONTROLSF_ALL fills cControls elements; the others one.
    const size_t elements = (flags & MIXER_GETLINECONTROLSF_QUERYMASK) == MIXER_GETLINECONTROLSF_ALL ? count : 1;
    fuzz::GuardedBuffer array(elements * cbmxctrl);
    fuzz::GuardedBuffer buffer(RecordRoom(cbStruct));
    MIXERLINECONTROLSW* query = buffer.As<MIXERLINECONTROLSW>();
    query->cbStruct = cbStruct;
    // The fields the caller's size holds, in their order.
    const DWORD fields[] = {lineId, controlId, count, cbmxctrl};
    for (size_t i = 0; i < 4 && sizeof(DWORD) * (i + 2) <= cbStruct; ++i) {
        reinterpret_cast<DWORD*>(buffer.Data())[i + 1] = (i == 1 && (flags & 0xF) == 2) ? controlType : fields[i];
    }
    if (cbStruct >= offsetof(MIXERLINECONTROLSW, pamxctrl) + sizeof(void*)) {
        query->pamxctrl = array.As<MIXERCONTROLW>();
    }
    const DWORD result =
        mxdMessage(device, MXDM_GETLINECONTROLS, 0, reinterpret_cast<DWORD_PTR>(query), flags);
    FUZZ_CHECK(IsMixerResult(result), "MXDM_GETLINECONTROLS (cbStruct %u, flags %08X, %u x %u) answered %u",
               cbStruct, flags, count, cbmxctrl, result);
}

void ControlDetails(fuzz::Input& in, UINT device, bool set) {
    const DWORD cbStruct = in.Byte() % (sizeof(MIXERCONTROLDETAILS) + 16);
    const DWORD flags = in.Dword();
    const DWORD controlId = in.Byte() & 0x80 ? in.Dword() : in.Byte() & 0x3F;
    const DWORD channels = in.Byte() & 0x80 ? in.Dword() : in.Byte() & 0x03;
    const DWORD items = in.Byte() & 0x80 ? in.Dword() : in.Byte() & 0x0F;
    const DWORD cbDetails = in.Word() % (sizeof(MIXERCONTROLDETAILS_LISTTEXTW) + 16);
    // The array the caller owns: channels x items (items 0 counts as one) elements.
    const uint64_t bytes = uint64_t(channels) * (items ? items : 1) * cbDetails;
    if (bytes > kMostBytes) return;
    fuzz::GuardedBuffer array(static_cast<size_t>(bytes));
    for (size_t i = 0; i < array.Size(); ++i) array.Data()[i] = in.Byte();
    fuzz::GuardedBuffer buffer(RecordRoom(cbStruct));
    MIXERCONTROLDETAILS* details = buffer.As<MIXERCONTROLDETAILS>();
    details->cbStruct = cbStruct;
    const DWORD fields[] = {controlId, channels, items};
    for (size_t i = 0; i < 3 && sizeof(DWORD) * (i + 2) <= cbStruct; ++i) {
        reinterpret_cast<DWORD*>(buffer.Data())[i + 1] = fields[i];
    }
    if (cbStruct >= offsetof(MIXERCONTROLDETAILS, cbDetails) + sizeof(DWORD)) details->cbDetails = cbDetails;
    if (cbStruct >= offsetof(MIXERCONTROLDETAILS, paDetails) + sizeof(void*)) details->paDetails = array.Data();
    const UINT message = set ? MXDM_SETCONTROLDETAILS : MXDM_GETCONTROLDETAILS;
    const DWORD result = mxdMessage(device, message, 0, reinterpret_cast<DWORD_PTR>(details), flags);
    FUZZ_CHECK(IsMixerResult(result),
               "%s (cbStruct %u, flags %08X, control %u, %u x %u x %u) answered %u",
               set ? "MXDM_SETCONTROLDETAILS" : "MXDM_GETCONTROLDETAILS", cbStruct, flags, controlId,
               channels, items, cbDetails, result);
}

// A capability record of `size` bytes for each kind of device; only what fits is written.
void Capabilities(fuzz::Input& in) {
    const uint8_t kind = in.Byte() % 5;
    const UINT device = in.Byte() % 3;
    static const size_t kRecordSizes[] = {sizeof(WAVEOUTCAPSW), sizeof(WAVEINCAPSW), sizeof(MIDIOUTCAPSW),
                                          sizeof(AUXCAPSW), sizeof(MIXERCAPSW)};
    const size_t size = in.Byte() % (kRecordSizes[kind] + 9);
    fuzz::GuardedBuffer record(size);
    const DWORD_PTR p1 = reinterpret_cast<DWORD_PTR>(record.Data());
    DWORD result = 0;
    switch (kind) {
    case 0: result = wodMessage(device, WODM_GETDEVCAPS, 0, p1, size); break;
    case 1: result = widMessage(device, WIDM_GETDEVCAPS, 0, p1, size); break;
    case 2: result = modMessage(device, MODM_GETDEVCAPS, 0, p1, size); break;
    case 3: result = auxMessage(device, AUXDM_GETDEVCAPS, 0, p1, size); break;
    case 4: result = mxdMessage(device, MXDM_GETDEVCAPS, 0, p1, size); break;
    }
    FUZZ_CHECK(result == MMSYSERR_NOERROR || result == MMSYSERR_BADDEVICEID,
               "capabilities of kind %u device %u at %zu bytes answered %u", kind, device, size, result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Machine();
    fuzz::Input in(data, size);
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        const UINT device = (op & 0x80) ? 1 : 0;  // device 1 does not exist
        switch (op % 5) {
        case 0: LineInfo(in, device); break;
        case 1: LineControls(in, device); break;
        case 2: ControlDetails(in, device, false); break;
        case 3: ControlDetails(in, device, true); break;
        case 4: Capabilities(in); break;
        }
    }
    return 0;
}
