// Card descriptions of a state folder (card.txt): any text either passes the card file's
// check (the one the command's state folder goes through) or is refused with the line and
// the reason; what passes prints back to text that passes to the same card; and the machine
// starts on that card or says why it cannot: when its kernel driver runs, the library
// loads, answers every device family's count and capabilities, frees, and the driver stops
// again. Text the check refuses never reaches a machine, as it never does in the command.
#include <string>

#include "fuzz/fuzz_support.h"

namespace {

void QueryEveryDevice() {
    WAVEOUTCAPSW wave;
    MIDIOUTCAPSW midi;
    AUXCAPSW aux;
    MIXERCAPSW mixer;
    const struct {
        DWORD(WINAPI* entry)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
        UINT count, caps;
        void* record;
        DWORD size;
    } kFamilies[] = {
        {wodMessage, WODM_GETNUMDEVS, WODM_GETDEVCAPS, &wave, sizeof(WAVEOUTCAPSW)},
        {widMessage, WIDM_GETNUMDEVS, WIDM_GETDEVCAPS, &wave, sizeof(WAVEINCAPSW)},
        {modMessage, MODM_GETNUMDEVS, MODM_GETDEVCAPS, &midi, sizeof(midi)},
        {auxMessage, AUXDM_GETNUMDEVS, AUXDM_GETDEVCAPS, &aux, sizeof(aux)},
        {mxdMessage, MXDM_GETNUMDEVS, MXDM_GETDEVCAPS, &mixer, sizeof(mixer)},
    };
    for (const auto& family : kFamilies) {
        const DWORD count = family.entry(0, family.count, 0, 0, 0);
        FUZZ_CHECK(count < 16, "message %u counts %u devices", family.count, count);
        for (UINT device = 0; device < count; ++device) {
            const DWORD result = family.entry(device, family.caps, 0,
                                              reinterpret_cast<DWORD_PTR>(family.record), family.size);
            FUZZ_CHECK(result == MMSYSERR_NOERROR, "capabilities %u of device %u answered %u", family.caps,
                       device, result);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kernel::CardDescription card;
    std::string error;
    if (!kernel::ParseCardText(text, &card, &error)) {
        FUZZ_CHECK(error.rfind("line ", 0) == 0, "a refused card names its line: %s", error.c_str());
        return 0;
    }
    kernel::CardDescription again;
    FUZZ_CHECK(kernel::ParseCardText(card.Text(), &again, &error) && again.Text() == card.Text(),
               "the card changed on its way through its text: %s\n%s", error.c_str(), card.Text().c_str());

    if (!support::SetUpKernelMachine(text, true, true, &error)) {
        FUZZ_CHECK(!error.empty(), "a machine that does not start says why");
        kernel::Reset();
        return 0;
    }
    kernel::SetRequestLogEnabled(false);
    {
        auto driver = support::LoadLinkedDriver(&error);
        FUZZ_CHECK(driver != nullptr, "the library does not load: %s", error.c_str());
        if (driver->LoadResult() == 1) QueryEveryDevice();
    }
    FUZZ_CHECK(kernel::StopDriver(&error), "the kernel driver does not stop: %s", error.c_str());
    kernel::Reset();
    return 0;
}
