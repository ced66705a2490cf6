// The resource file of the Linux build: the .res file that windres compiles from
// resources/corvex32.rc, which the simulated module loader reads. Header-only so that tests
// and tools can read and write one without the platform library.
//
// The standard 32-bit RES layout (all integers little-endian): a sequence of entries, each
// starting on a 4-byte boundary,
//   u32 data size, u32 header size (from the entry's start to its data),
//   type id, name id, zero padding to a 4-byte boundary,
//   u32 data version, u16 memory flags, u16 language, u32 version, u32 characteristics,
//   data, zero padding to a 4-byte boundary
//   id   u16 0xFFFF followed by the u16 number, or a NUL-terminated UTF-16 name
// The file starts with an empty entry (sizes 0 and 32, type and name number 0, the rest 0),
// which marks it as a 32-bit file; it is no resource. Every resource of one type, name and
// language appears once.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace resimage {

inline constexpr uint16_t kOrdinalMark = 0xFFFF;
// The size of the empty entry that opens the file, and of the fixed fields that end every
// entry's header.
inline constexpr size_t kEmptyEntrySize = 32;
inline constexpr size_t kHeaderTailSize = 16;

// A resource type or name: a number (MAKEINTRESOURCE) or a string.
struct Id {
    bool isNumber = true;
    uint16_t number = 0;
    std::u16string name;

    static Id Number(uint16_t n) { return Id{true, n, {}}; }
    static Id Name(std::u16string s) { return Id{false, 0, std::move(s)}; }
    bool operator==(const Id& o) const {
        return isNumber == o.isNumber && (isNumber ? number == o.number : name == o.name);
    }
};

struct Resource {
    Id type;
    Id name;
    uint16_t language = 0;
    // Carried through as the file has them; NT ignores the memory flags.
    uint16_t memoryFlags = 0x1030;  // MOVEABLE | PURE | DISCARDABLE, what windres writes
    uint32_t dataVersion = 0;
    uint32_t version = 0;
    uint32_t characteristics = 0;
    std::vector<uint8_t> data;
    // Where the data lies in the file it was read from (0 for a resource built in memory).
    size_t fileOffset = 0;
};

// ---- Text helpers shared by the tool and the platform ------------------------------------
// UTF-8 to UTF-16; false on malformed input (the output then holds what was decoded).
inline bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
    out->clear();
    size_t i = 0;
    bool ok = true;
    while (i < in.size()) {
        uint32_t c = static_cast<uint8_t>(in[i]);
        size_t extra = 0;
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            c &= 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            c &= 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            c &= 0x07;
            extra = 3;
        } else {
            ok = false;
            out->push_back(u'\uFFFD');
            ++i;
            continue;
        }
        bool bad = false;
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= in.size()) {
                bad = true;
                break;
            }
            uint8_t b = static_cast<uint8_t>(in[i + k]);
            if ((b & 0xC0) != 0x80) {
                bad = true;
                break;
            }
            c = (c << 6) | (b & 0x3F);
        }
        if (bad) {
            ok = false;
            out->push_back(u'\uFFFD');
            ++i;
            continue;
        }
        i += extra + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(c));
        }
    }
    return ok;
}

inline std::string Utf16ToUtf8(const char16_t* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

inline std::string Utf16ToUtf8(const std::u16string& s) { return Utf16ToUtf8(s.data(), s.size()); }

// Resource names compare without regard to ASCII letter case, as the Win32 loader does.
inline char16_t UpperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? c - 32 : c; }

// What tells one id from another for the loader: the number, or the name without regard to
// ASCII letter case.
inline std::u16string IdKey(const Id& id) {
    if (id.isNumber) return std::u16string(1, u'#') + static_cast<char16_t>(id.number);
    std::u16string key(1, u'$');
    for (char16_t c : id.name) key.push_back(UpperAscii(c));
    return key;
}

// ---- Writer ------------------------------------------------------------------------------
namespace detail {
inline void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutId(std::vector<uint8_t>& out, const Id& id) {
    if (id.isNumber) {
        Put16(out, kOrdinalMark);
        Put16(out, id.number);
        return;
    }
    for (char16_t c : id.name) Put16(out, static_cast<uint16_t>(c));
    Put16(out, 0);
}
inline void Align4(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}
inline void PutEntry(std::vector<uint8_t>& out, const Resource& r) {
    size_t start = out.size();
    Put32(out, static_cast<uint32_t>(r.data.size()));
    Put32(out, 0);  // the header size, known below
    PutId(out, r.type);
    PutId(out, r.name);
    Align4(out);
    Put32(out, r.dataVersion);
    Put16(out, r.memoryFlags);
    Put16(out, r.language);
    Put32(out, r.version);
    Put32(out, r.characteristics);
    uint32_t headerSize = static_cast<uint32_t>(out.size() - start);
    for (int i = 0; i < 4; ++i) out[start + 4 + i] = static_cast<uint8_t>(headerSize >> (8 * i));
    out.insert(out.end(), r.data.begin(), r.data.end());
    Align4(out);
}
}  // namespace detail

inline std::vector<uint8_t> Write(const std::vector<Resource>& resources) {
    std::vector<uint8_t> out;
    Resource empty;
    empty.type = Id::Number(0);
    empty.name = Id::Number(0);
    empty.memoryFlags = 0;
    detail::PutEntry(out, empty);
    for (const Resource& r : resources) detail::PutEntry(out, r);
    return out;
}

// ---- Reader ------------------------------------------------------------------------------
// Reads within [0, size) of one buffer; every read checks what is left, so no offset or
// length in the file can take it past the end.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), size_(size) {}
    bool Get16(uint16_t* v) {
        if (size_ - pos_ < 2) return false;
        *v = static_cast<uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    bool Get32(uint32_t* v) {
        uint16_t lo, hi;
        if (!Get16(&lo) || !Get16(&hi)) return false;
        *v = lo | (static_cast<uint32_t>(hi) << 16);
        return true;
    }
    // An id ends at the first NUL unit of a name; `limit` is where the header ends.
    bool GetId(Id* id, size_t limit) {
        // A header size smaller than the two sizes before it puts the limit behind us.
        if (pos_ > limit) return false;
        Reader r(p_, limit);
        r.pos_ = pos_;
        uint16_t w;
        if (!r.Get16(&w)) return false;
        if (w == kOrdinalMark) {
            id->isNumber = true;
            id->name.clear();
            if (!r.Get16(&id->number)) return false;
            pos_ = r.pos_;
            return true;
        }
        id->isNumber = false;
        id->number = 0;
        id->name.clear();
        while (w != 0) {
            id->name.push_back(static_cast<char16_t>(w));
            if (!r.Get16(&w)) return false;
        }
        pos_ = r.pos_;
        return true;
    }
    size_t Position() const { return pos_; }
    size_t Left() const { return size_ - pos_; }
    void Seek(size_t pos) { pos_ = pos; }  // pos <= size, checked by the caller

private:
    const uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
};

// An id for a message of one line: control characters of a name are written as \xNN.
inline std::string DescribeId(const Id& id) {
    if (id.isNumber) return std::to_string(id.number);
    std::string out = "\"";
    for (char16_t c : id.name) {
        if (c < 0x20 || c == 0x7F) {
            static const char kHex[] = "0123456789ABCDEF";
            out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
        } else {
            out += Utf16ToUtf8(&c, 1);
        }
    }
    return out + "\"";
}

// Reads a whole RES file into `resources`, in file order, without the opening empty entry.
// False, with a message naming the entry and its offset, for anything that is not a
// well-formed file: the file is outside input.
inline bool Read(const uint8_t* data, size_t size, std::vector<Resource>* resources,
                 std::string* error) {
    resources->clear();
    size_t entry = 0;
    auto fail = [&](const std::string& what) {
        if (error) *error = "entry at offset " + std::to_string(entry) + ": " + what;
        resources->clear();
        return false;
    };
    static const uint8_t kEmptyEntry[kEmptyEntrySize] = {0, 0, 0, 0, 32, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF};
    if (size < kEmptyEntrySize || std::memcmp(data, kEmptyEntry, kEmptyEntrySize) != 0) {
        if (error) *error = "not a 32-bit resource file (it does not start with the empty entry)";
        return false;
    }
    std::set<std::tuple<std::u16string, std::u16string, uint16_t>> seen;
    Reader r(data, size);
    // The last entry's padding may be missing: the file then ends with its data.
    for (entry = kEmptyEntrySize; entry < size; entry = (r.Position() + 3) & ~size_t{3}) {
        r.Seek(entry);
        Resource res;
        uint32_t dataSize = 0, headerSize = 0;
        if (!r.Get32(&dataSize) || !r.Get32(&headerSize)) return fail("truncated header");
        if (headerSize > size - entry) return fail("header size " + std::to_string(headerSize) +
                                                   " runs past the end of the file");
        size_t headerEnd = entry + headerSize;
        if (!r.GetId(&res.type, headerEnd) || !r.GetId(&res.name, headerEnd))
            return fail("type or name runs past the end of the header");
        size_t tail = (r.Position() + 3) & ~size_t{3};
        if (tail > headerEnd || headerEnd - tail < kHeaderTailSize)
            return fail("header size " + std::to_string(headerSize) + " is too small for its fields");
        if (headerSize % 4 != 0) return fail("header size " + std::to_string(headerSize) + " is not a multiple of 4");
        r.Seek(tail);
        r.Get32(&res.dataVersion);
        r.Get16(&res.memoryFlags);
        r.Get16(&res.language);
        r.Get32(&res.version);
        r.Get32(&res.characteristics);
        if ((res.type.isNumber && res.type.number == 0) || (!res.type.isNumber && res.type.name.empty()))
            return fail("resource type " + DescribeId(res.type) + " is not a type");
        if ((res.name.isNumber && res.name.number == 0) || (!res.name.isNumber && res.name.name.empty()))
            return fail("resource name " + DescribeId(res.name) + " is not a name");
        r.Seek(headerEnd);
        if (dataSize > r.Left())
            return fail("data size " + std::to_string(dataSize) + " runs past the end of the file");
        res.fileOffset = headerEnd;
        res.data.assign(data + headerEnd, data + headerEnd + dataSize);
        r.Seek(headerEnd + dataSize);
        if (!seen.insert({IdKey(res.type), IdKey(res.name), res.language}).second)
            return fail("resource " + DescribeId(res.type) + "/" + DescribeId(res.name) + " language " +
                        std::to_string(res.language) + " appears twice");
        resources->push_back(std::move(res));
    }
    return true;
}

}  // namespace resimage
