// corvex.sys: the card and the checks of a start. The card is the machine's, not the
// driver's: it is described under HKLM\Software\Corvex\Card with the keys of the simulated
// machine's card file (kernel/core/card.h): numbers and yes/no as REG_DWORD; chip.model,
// fm.device and the lists irq.free and dma.free as REG_SZ ("5, 7, 9" or "none"). What it does
// not name is the typical card's. It lives outside the service's key, which the driver's
// installation deletes.

#include "win32/sys/detect.h"

#include "kernel/core/detect.h"

namespace {

#define CARD_KEY L"\\Registry\\Machine\\Software\\Corvex\\Card"
#define VALUE_NAME_CHARS 64
#define TEXT_CHARS 128

// A value of a key, as the kernel reads it: its type and up to 128 characters of data.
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

template <typename Char>
void NameOf(UNICODE_STRING* name, WCHAR* buffer, const Char* from) {
    int i = 0;
    for (; from[i] != 0 && i < VALUE_NAME_CHARS - 1; ++i) buffer[i] = (WCHAR)from[i];
    buffer[i] = 0;
    RtlInitUnicodeString(name, buffer);
}

// False when the value is absent or longer than the room (a cut value would be another).
template <typename Char>
bool ReadValue(HANDLE key, const Char* valueName, Value* value) {
    if (key == nullptr) return false;
    WCHAR nameBuffer[VALUE_NAME_CHARS];
    UNICODE_STRING name;
    NameOf(&name, nameBuffer, valueName);
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR room[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(Value::data)];
    } answer;
    ULONG length = 0;
    if (!NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, &answer,
                                    sizeof answer, &length))) {
        return false;
    }
    value->type = answer.info.Type;
    value->size = answer.info.DataLength;
    if (value->size > sizeof value->data.text - sizeof(WCHAR)) return false;
    RtlZeroMemory(&value->data, sizeof value->data);
    RtlCopyMemory(&value->data, answer.info.Data, value->size);
    return true;
}

template <typename Char>
bool ReadNumber(HANDLE key, const Char* name, DWORD* number) {
    Value value;
    if (!ReadValue(key, name, &value) || value.type != REG_DWORD || value.size != sizeof(DWORD)) {
        return false;
    }
    *number = value.data.number;
    return true;
}

// ---- The card, key by key: numbers and yes/no as REG_DWORD, the rest as REG_SZ ------------------

bool CardFlag(void* context, const char* key, bool* flag) {
    DWORD number;
    if (!ReadNumber((HANDLE)context, key, &number)) return false;
    *flag = number != 0;
    return true;
}

bool CardNumber(void* context, const char* key, DWORD* number) {
    return ReadNumber((HANDLE)context, key, number);
}

bool CardText(void* context, const char* key, char16_t* text, size_t chars) {
    Value value;
    if (!ReadValue((HANDLE)context, key, &value) || (value.type != REG_SZ && value.type != REG_EXPAND_SZ)) {
        return false;
    }
    size_t length = 0;
    while (length < TEXT_CHARS && value.data.text[length] != 0) ++length;
    if (length >= chars) return false;
    // The kernel's WCHAR and the core's char16_t are both UTF-16 units.
    for (size_t i = 0; i < length; ++i) text[i] = (char16_t)value.data.text[i];
    text[length] = 0;
    return true;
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

void CardRead(CoreCard* card) {
    HANDLE key = OpenKey(CARD_KEY);
    const CoreCardSource source = {CardFlag, CardNumber, CardText, key};
    CoreReadCard(card, &source);
    if (key != nullptr) ZwClose(key);
}

NTSTATUS CardStartChecks(const CoreCard* card, PUNICODE_STRING registryPath) {
    WCHAR pathBuffer[512];
    UNICODE_STRING path = {0, sizeof pathBuffer - sizeof(WCHAR), pathBuffer};
    RtlZeroMemory(pathBuffer, sizeof pathBuffer);
    NTSTATUS status = RtlAppendUnicodeStringToString(&path, registryPath);
    if (NT_SUCCESS(status)) status = RtlAppendUnicodeToString(&path, L"\\Parameters\\Device0");
    if (!NT_SUCCESS(status)) return status;
    HANDLE key = OpenKey(pathBuffer);
    if (key == nullptr) return STATUS_ACCESS_DENIED;
    const CoreCardKey core = {CardKeyRead, CardKeyWrite, key};
    status = StatusOfStart(CoreStartChecks(card, &core));
    ZwClose(key);
    return status;
}
