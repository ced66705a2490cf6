// The resource image of the Linux build: what tools/rc writes and the simulated module
// loader reads. Header-only so that the build tool needs no part of the platform library.
//
// Layout (version 1, all integers little-endian):
//   header   "CVXR" (4 bytes), u16 version, u16 flags (0), u32 resource count
//   resource id type, id name, u16 language, u16 reserved (0), u32 data size,
//            data, zero padding to a multiple of 4 bytes
//   id       u16 0xFFFF followed by the u16 number, or u16 length n (< 0xFFFF, > 0)
//            followed by n UTF-16 code units (the name, upper-cased as rc stores it)
// Every resource of one type, name and language appears once.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace resimage {

inline constexpr char kMagic[4] = {'C', 'V', 'X', 'R'};
inline constexpr uint16_t kVersion = 1;
inline constexpr uint16_t kOrdinalMark = 0xFFFF;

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
    std::vector<uint8_t> data;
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
    Put16(out, static_cast<uint16_t>(id.name.size()));
    for (char16_t c : id.name) Put16(out, static_cast<uint16_t>(c));
}
}  // namespace detail

inline std::vector<uint8_t> Write(const std::vector<Resource>& resources) {
    std::vector<uint8_t> out(kMagic, kMagic + 4);
    detail::Put16(out, kVersion);
    detail::Put16(out, 0);
    detail::Put32(out, static_cast<uint32_t>(resources.size()));
    for (const Resource& r : resources) {
        detail::PutId(out, r.type);
        detail::PutId(out, r.name);
        detail::Put16(out, r.language);
        detail::Put16(out, 0);
        detail::Put32(out, static_cast<uint32_t>(r.data.size()));
        out.insert(out.end(), r.data.begin(), r.data.end());
        while (out.size() % 4 != 0) out.push_back(0);
    }
    return out;
}

// ---- Reader ------------------------------------------------------------------------------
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
    bool GetBytes(size_t n, std::vector<uint8_t>* out) {
        if (size_ - pos_ < n) return false;
        out->assign(p_ + pos_, p_ + pos_ + n);
        pos_ += n;
        return true;
    }
    bool Skip(size_t n) {
        if (size_ - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    bool GetId(Id* id) {
        uint16_t w;
        if (!Get16(&w)) return false;
        if (w == kOrdinalMark) {
            id->isNumber = true;
            id->name.clear();
            return Get16(&id->number);
        }
        if (w == 0) return false;
        id->isNumber = false;
        id->number = 0;
        id->name.clear();
        for (uint16_t i = 0; i < w; ++i) {
            uint16_t c;
            if (!Get16(&c)) return false;
            id->name.push_back(static_cast<char16_t>(c));
        }
        return true;
    }
    size_t Position() const { return pos_; }

private:
    const uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
};

inline bool Read(const uint8_t* data, size_t size, std::vector<Resource>* resources,
                 std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what;
        return false;
    };
    resources->clear();
    if (size < 12 || std::memcmp(data, kMagic, 4) != 0) return fail("not a resource image");
    Reader r(data, size);
    r.Skip(4);
    uint16_t version = 0, flags = 0;
    uint32_t count = 0;
    r.Get16(&version);
    r.Get16(&flags);
    r.Get32(&count);
    if (version != kVersion)
        return fail("resource image version " + std::to_string(version) + " is not supported");
    for (uint32_t i = 0; i < count; ++i) {
        Resource res;
        uint16_t reserved = 0;
        uint32_t length = 0;
        if (!r.GetId(&res.type) || !r.GetId(&res.name) || !r.Get16(&res.language) ||
            !r.Get16(&reserved) || !r.Get32(&length) || !r.GetBytes(length, &res.data))
            return fail("resource image truncated in resource " + std::to_string(i));
        size_t pad = (4 - r.Position() % 4) % 4;
        if (!r.Skip(pad)) return fail("resource image truncated in resource " + std::to_string(i));
        resources->push_back(std::move(res));
    }
    if (r.Position() != size) return fail("resource image has trailing bytes");
    return true;
}

}  // namespace resimage
