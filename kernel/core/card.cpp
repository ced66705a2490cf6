// The card as the kernel driver finds it (see card.h).

#include "kernel/core/card.h"

#include "kernel/core/wave.h"

namespace {

bool SameKey(const char* a, const char* b) {
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

bool SameText(const char16_t* a, const char16_t* b) {
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

size_t Length(const char16_t* text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

void CopyText(char16_t* to, const char16_t* from, size_t chars) {
    size_t i = 0;
    for (; from[i] != 0 && i + 1 < chars; ++i) to[i] = from[i];
    to[i] = 0;
}

// A device name becomes part of the device's object name: letters, digits and _ only, so
// that it names a device and no path.
bool IsDeviceName(const char16_t* name) {
    if (name[0] == 0) return false;
    for (; *name != 0; ++name) {
        const char16_t c = *name;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_') return false;
    }
    return true;
}

// Room for a text value: a device name, a model, a list of every ISA interrupt with room
// to spare.
#define CARD_TEXT_CHARS 128

void ReadFlag(const CoreCardSource* source, const char* key, bool* flag) {
    bool value;
    if (source->Flag(source->context, key, &value)) *flag = value;
}

void ReadNumber(const CoreCardSource* source, const char* key, DWORD low, DWORD high, DWORD* number) {
    DWORD value;
    if (source->Number(source->context, key, &value) && value >= low && value <= high) *number = value;
}

// A text value of the key, cut to the room; false when the card names none.
bool ReadText(const CoreCardSource* source, const char* key, char16_t text[CARD_TEXT_CHARS]) {
    text[0] = 0;
    return source->Text(source->context, key, text, CARD_TEXT_CHARS);
}

}  // namespace

uint32_t CoreNumberMask(const char16_t* text, DWORD limit) {
    uint32_t mask = 0;
    while (*text != 0) {
        while (*text == ' ' || *text == '\t' || *text == ',') ++text;
        unsigned base = 10;
        if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text += 2;
        }
        DWORD number = 0;
        bool digits = false;
        bool tooLarge = false;
        for (;; ++text) {
            unsigned digit;
            if (*text >= '0' && *text <= '9') {
                digit = static_cast<unsigned>(*text - '0');
            } else if (base == 16 && *text >= 'a' && *text <= 'f') {
                digit = static_cast<unsigned>(*text - 'a' + 10);
            } else if (base == 16 && *text >= 'A' && *text <= 'F') {
                digit = static_cast<unsigned>(*text - 'A' + 10);
            } else {
                break;
            }
            digits = true;
            number = number * base + digit;
            if (number > limit) tooLarge = true;  // and stays so, however long the number runs
        }
        // Only a whole number names an entry: "7x" or "1 2" is no number.
        while (*text == ' ' || *text == '\t') ++text;
        const bool whole = *text == 0 || *text == ',';
        if (digits && whole && !tooLarge) mask |= 1u << number;
        while (*text != 0 && *text != ',') ++text;
    }
    return mask;
}

void CoreDefaultCard(CoreCard* card) {
    CoreZero(card, sizeof *card);
    card->present = true;
    card->responding = true;
    card->model = CoreChipCorvex2;
    card->version = 0x20;
    card->codecPort = 0x530;
    card->freeIrqs = (1u << 5) | (1u << 7) | (1u << 9) | (1u << 10) | (1u << 11);
    card->freeDmas = (1u << 0) | (1u << 1) | (1u << 3);
    card->fm = true;
    card->fmExtended = true;
    CopyText(card->fmDevice, CORE_SYNTH_DEVICE_NAME, CORE_DEVICE_NAME_CHARS);
    for (int i = 0; i < CORE_AUX_INPUTS; ++i) card->aux[i] = true;
    card->mixer = true;
    card->mixerZvPort = false;
    card->waveOut = true;
    card->waveIn = true;
    card->wavePitch = false;
    card->waveRate = false;
    card->waveToneHz = CORE_WAVE_TONE_HZ;
}

void CoreReadCard(CoreCard* card, const CoreCardSource* source) {
    CoreDefaultCard(card);
    ReadFlag(source, "chip.present", &card->present);
    ReadFlag(source, "chip.responding", &card->responding);
    ReadNumber(source, "chip.version", 0, 0xFF, &card->version);
    ReadNumber(source, "port.codec", 0, CORE_PORT_LIMIT, &card->codecPort);
    char16_t text[CARD_TEXT_CHARS];
    if (ReadText(source, "chip.model", text)) {
        if (SameText(text, u"Corvex")) card->model = CoreChipCorvex;
        if (SameText(text, u"Corvex2")) card->model = CoreChipCorvex2;
        if (SameText(text, u"Corvex3")) card->model = CoreChipCorvex3;
    }
    if (ReadText(source, "irq.free", text)) card->freeIrqs = CoreNumberMask(text, CORE_IRQ_LIMIT);
    if (ReadText(source, "dma.free", text)) card->freeDmas = CoreNumberMask(text, CORE_DMA_LIMIT);

    ReadFlag(source, "fm.present", &card->fm);
    ReadFlag(source, "fm.extended", &card->fmExtended);
    if (ReadText(source, "fm.device", text) && IsDeviceName(text) && Length(text) < CORE_DEVICE_NAME_CHARS) {
        CopyText(card->fmDevice, text, CORE_DEVICE_NAME_CHARS);
    }
    for (int i = 0; i < CORE_AUX_INPUTS; ++i) ReadFlag(source, kCoreAuxInputs[i].cardKey, &card->aux[i]);
    ReadFlag(source, "mixer", &card->mixer);
    ReadFlag(source, "mixer.zvport", &card->mixerZvPort);
    ReadFlag(source, "wave.out", &card->waveOut);
    ReadFlag(source, "wave.in", &card->waveIn);
    ReadFlag(source, "wave.pitch", &card->wavePitch);
    ReadFlag(source, "wave.rate", &card->waveRate);
    ReadNumber(source, "wave.tone", 1, 0xFFFF, &card->waveToneHz);
}

bool CoreCardHasInput(const CoreCard* card, const char* cardKey) {
    if (cardKey == nullptr) return true;
    for (int i = 0; i < CORE_AUX_INPUTS; ++i) {
        if (SameKey(kCoreAuxInputs[i].cardKey, cardKey)) return card->aux[i];
    }
    return true;
}
