// The card checks of a service start.

#include "kernel/core/detect.h"

namespace {

// Checks the settings stored in the card's key against what the card reports, correcting those
// that can be moved and failing the start for the rest. Free interrupts and DMA channels are masks
// with one bit per number, and the limit is tested before the shift so that a large stored number
// cannot shift out of range. CoreNumberMask builds such masks from text, and CoreStartChecks runs
// the checks in order, stopping at the first failure.
bool IsFree(uint32_t mask, DWORD number, DWORD limit) {
    return number <= limit && (mask & (1u << number)) != 0;
}

// The interrupts the codec can be wired to, in the order the driver tries them.
const DWORD kIrqChoicesCorvex[] = {7, 9, 10, 11};
const DWORD kIrqChoicesLater[] = {5, 7, 9, 10, 11, 3};

// The first interrupt the codec can take that nothing else uses, or 0xFFFFFFFF.
DWORD FreeInterrupt(const CoreCard* card) {
    const DWORD* choices = kIrqChoicesLater;
    size_t count = sizeof kIrqChoicesLater / sizeof kIrqChoicesLater[0];
    if (card->model == CoreChipCorvex) {
        choices = kIrqChoicesCorvex;
        count = sizeof kIrqChoicesCorvex / sizeof kIrqChoicesCorvex[0];
    }
    // List order decides, not the lowest number: on the later chips 3 is taken only when 5, 7, 9,
    // 10 and 11 are all in use.
    for (size_t i = 0; i < count; ++i) {
        if (IsFree(card->freeIrqs, choices[i], CORE_IRQ_LIMIT)) return choices[i];
    }
    return 0xFFFFFFFFu;
}

// Records the reason in the key and hands back the start error, so a check can fail in one return
// statement.
DWORD Fail(const CoreCardKey* key, DWORD configurationError, DWORD startError) {
    key->Write(key->context, u"Configuration Error", configurationError);
    return startError;
}

}  // namespace

DWORD CoreStartChecks(const CoreCard* card, const CoreCardKey* key) {
    DWORD version = 0;
    // This branch returns before the resource checks, so a detection start leaves the port,
    // interrupt and DMA settings as they are.
    if (key->Read(key->context, u"LSI Version", &version) && version == CORE_NO_VERSION) {
        // A detection start: report the chip, or leave the mark when nothing answers.
        if (!card->present) return ERROR_DEV_NOT_EXIST;
        key->Write(key->context, u"LSI Version", card->version);
        return ERROR_SUCCESS;
    }

    if (!card->present) return Fail(key, CORE_CONFIG_ERROR_NO_CHIP, ERROR_DEV_NOT_EXIST);
    if (!card->responding) return Fail(key, CORE_CONFIG_ERROR_NOT_RESPONDING, ERROR_NOT_READY);

    DWORD port = 0;
    // A wrong port is corrected in the key and the start goes on. A setting that cannot be read is
    // skipped, here and in the checks below.
    if (key->Read(key->context, u"Port", &port) && port != card->codecPort) {
        key->Write(key->context, u"Port", card->codecPort);
    }

    DWORD irq = 0;
    if (key->Read(key->context, u"Interrupt", &irq) && !IsFree(card->freeIrqs, irq, CORE_IRQ_LIMIT)) {
        // With the default card, a stored interrupt of 3 is not free and is replaced by 5, the
        // first choice for its model.
        const DWORD moved = FreeInterrupt(card);
        if (moved == 0xFFFFFFFFu) return Fail(key, CORE_CONFIG_ERROR_NO_IRQ, ERROR_GEN_FAILURE);
        key->Write(key->context, u"Interrupt", moved);
    }

    DWORD dma = 0;
    // A DMA channel in use is not moved as an interrupt is; it ends the start.
    if (key->Read(key->context, u"DmaChannel", &dma) && !IsFree(card->freeDmas, dma, CORE_DMA_LIMIT)) {
        return Fail(key, CORE_CONFIG_ERROR_NO_DMA, ERROR_GEN_FAILURE);
    }
    DWORD dual = 0;
    DWORD dmaIn = 0;
    // The input channel is read and checked only when Dual DMA is exactly 1.
    if (key->Read(key->context, u"Dual DMA", &dual) && dual == 1 &&
        key->Read(key->context, u"DMA In", &dmaIn) && !IsFree(card->freeDmas, dmaIn, CORE_DMA_LIMIT)) {
        return Fail(key, CORE_CONFIG_ERROR_NO_DMA, ERROR_GEN_FAILURE);
    }
    return ERROR_SUCCESS;
}
