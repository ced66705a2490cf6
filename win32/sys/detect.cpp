// corvex.sys: the card checks of a start. The card is the machine's, not the driver's: it is
// described under HKLM\Software\Corvex\Card with the keys of the simulated machine's card
// file (numbers and yes/no as REG_DWORD; chip.model and the lists irq.free and dma.free as
// REG_SZ, "5, 7, 9" or "none"); what it does not name is the typical card's. It lives outside
// the service's key, which the driver's installation deletes.

#include "win32/sys/detect.h"

#include "kernel/core/detect.h"

namespace {

#define CARD_KEY L"\\Registry\\Machine\\Software\\Corvex\\Card"
// The count includes the terminating zero, so a name keeps at most 63 units.
#define VALUE_NAME_CHARS 64
#define TEXT_CHARS 64

// A value of a key, as the kernel reads it: its type and up to 64 characters of data.
struct Value {
    ULONG type;
    // Length as the registry reports it, which can exceed the bytes copied into data.
    ULONG size;
    union {
        DWORD number;
        // One unit more than is ever copied, so that the text ends in a zero even when the stored
        // data has none.
        WCHAR text[TEXT_CHARS + 1];
    } data;
};

// Returns a handle the caller must release with ZwClose, or null when the key can't be opened for
// whatever reason. The right to set values is asked for because CardKeyWrite writes through a
// handle opened here.
HANDLE OpenKey(const WCHAR* path) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ | KEY_SET_VALUE, &attributes))) return nullptr;
    return key;
}

// The resulting string points into `buffer` and does not own it, so the buffer must live as long
// as the name is in use.
void NameOf(UNICODE_STRING* name, WCHAR* buffer, const char16_t* from) {
    int i = 0;
    for (; from[i] != 0 && i < VALUE_NAME_CHARS - 1; ++i) buffer[i] = (WCHAR)from[i];
    buffer[i] = 0;
    RtlInitUnicodeString(name, buffer);
}

// A null key, a missing value and a value too long for the answer buffer all give false; the last
// because the query's overflow warning does not count as success.
bool ReadValue(HANDLE key, const char16_t* valueName, Value* value) {
    if (key == nullptr) return false;
    WCHAR nameBuffer[VALUE_NAME_CHARS];
    UNICODE_STRING name;
    NameOf(&name, nameBuffer, valueName);
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        // The record ends in a variable-length data area, so the extra bytes give the value room
        // behind the header.
        UCHAR room[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(Value::data)];
    } answer;
    ULONG length = 0;
    if (!NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, &answer,
                                    sizeof answer, &length))) {
        return false;
    }
    value->type = answer.info.Type;
    value->size = answer.info.DataLength;
    RtlZeroMemory(&value->data, sizeof value->data);
    // Copies at most 128 of the 130 text bytes; the zeroing before it leaves the last unit as
    // terminator.
    RtlCopyMemory(&value->data, answer.info.Data,
                  value->size < sizeof value->data.text - sizeof(WCHAR) ? value->size
                                                                       : sizeof value->data.text - sizeof(WCHAR));
    return true;
}

// Leaves `number` untouched on failure, which is how ReadCard keeps its defaults for values that
// are missing or of the wrong type.
bool ReadNumber(HANDLE key, const char16_t* name, DWORD* number) {
    Value value;
    if (!ReadValue(key, name, &value) || value.type != REG_DWORD || value.size != sizeof(DWORD)) {
        return false;
    }
    *number = value.data.number;
    return true;
}

bool ReadText(HANDLE key, const char16_t* name, Value* value) {
    return ReadValue(key, name, value) && (value->type == REG_SZ || value->type == REG_EXPAND_SZ);
}

// Exact and case-sensitive: "Corvex" against "Corvex2" stops at the zero facing '2' and is
// unequal.
bool SameText(const WCHAR* a, const WCHAR* b) {
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// The kernel's WCHAR and the core's char16_t are both UTF-16 units.
const char16_t* Text16(const Value& value) { return reinterpret_cast<const char16_t*>(value.data.text); }

void ReadFlag(HANDLE key, const char16_t* name, bool* flag) {
    DWORD number;
    if (ReadNumber(key, name, &number)) *flag = number != 0;
}

// The defaults go in first and each value found replaces its own field, so a missing key or value
// leaves the typical card's setting.
void ReadCard(CoreCard* card) {
    CoreDefaultCard(card);
    HANDLE key = OpenKey(CARD_KEY);
    if (key == nullptr) return;
    ReadFlag(key, u"chip.present", &card->present);
    ReadFlag(key, u"chip.responding", &card->responding);
    ReadNumber(key, u"chip.version", &card->version);
    ReadNumber(key, u"port.codec", &card->codecPort);
    Value text;
    if (ReadText(key, u"chip.model", &text)) {
        // A model text that matches none of the three leaves the default model in place.
        if (SameText(text.data.text, L"Corvex")) card->model = CoreChipCorvex;
        if (SameText(text.data.text, L"Corvex2")) card->model = CoreChipCorvex2;
        if (SameText(text.data.text, L"Corvex3")) card->model = CoreChipCorvex3;
    }
    if (ReadText(key, u"irq.free", &text)) card->freeIrqs = CoreNumberMask(Text16(text), CORE_IRQ_LIMIT);
    if (ReadText(key, u"dma.free", &text)) card->freeDmas = CoreNumberMask(Text16(text), CORE_DMA_LIMIT);
    ZwClose(key);
}

bool CardKeyRead(void* context, const char16_t* name, DWORD* value) {
    return ReadNumber((HANDLE)context, name, value);
}

void CardKeyWrite(void* context, const char16_t* valueName, DWORD value) {
    WCHAR nameBuffer[VALUE_NAME_CHARS];
    UNICODE_STRING name;
    NameOf(&name, nameBuffer, valueName);
    ZwSetValueKey((HANDLE)context, &name, 0, REG_DWORD, &value, sizeof value);
}

// Unlike StatusOf in corvex_sys.cpp, this gives an absent card its own status, which DriverEntry
// then returns.
NTSTATUS StatusOfStart(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_DEV_NOT_EXIST: return STATUS_NO_SUCH_DEVICE;
    case ERROR_NOT_READY: return STATUS_DEVICE_NOT_READY;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    default: return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

NTSTATUS CardStartChecks(PUNICODE_STRING registryPath) {
    CoreCard card;
    ReadCard(&card);

    WCHAR pathBuffer[512];
    // The maximum length holds back one unit of the zeroed buffer, because OpenKey reads the path
    // up to a terminating zero.
    UNICODE_STRING path = {0, sizeof pathBuffer - sizeof(WCHAR), pathBuffer};
    RtlZeroMemory(pathBuffer, sizeof pathBuffer);
    NTSTATUS status = RtlAppendUnicodeStringToString(&path, registryPath);
    if (NT_SUCCESS(status)) status = RtlAppendUnicodeToString(&path, L"\\Parameters\\Device0");
    if (!NT_SUCCESS(status)) return status;
    // DriverEntry creates this key before it calls here; a failed open is reported as denied
    // access, whatever its cause.
    HANDLE key = OpenKey(pathBuffer);
    if (key == nullptr) return STATUS_ACCESS_DENIED;
    const CoreCardKey core = {CardKeyRead, CardKeyWrite, key};
    // The core reaches the key only through the two callbacks and this handle, so the handle stays
    // open until the checks return.
    status = StatusOfStart(CoreStartChecks(&card, &core));
    ZwClose(key);
    return status;
}
