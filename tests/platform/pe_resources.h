// The resources a PE image carries: its resource section's three levels (type, name,
// language) walked down to each resource's bytes. For the tests that compare a DLL's
// resources with the RES file the Linux build serves; every offset is checked against the
// file, so a damaged image is a failed read, not a crash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/resimage.h"

namespace peres {

class Image {
public:
    explicit Image(const std::vector<uint8_t>& file) : f_(file) {}

    // The resources in the order of the directory; false with `error` set when the image
    // is not a PE32 file or its resource section does not hold together.
    bool Read(std::vector<resimage::Resource>* out, std::string* error) {
        out->clear();
        uint32_t pe = 0, signature = 0, rva = 0, size = 0;
        uint16_t sections = 0, optionalSize = 0, magic = 0;
        if (!U32(0x3C, &pe) || !U32(pe, &signature) || signature != 0x4550 || !U16(pe + 6, &sections) ||
            !U16(pe + 20, &optionalSize) || !U16(pe + 24, &magic) || magic != 0x10B)
            return Fail(error, "not a PE32 image");
        const size_t optional = pe + 24;
        uint32_t directories = 0;
        if (!U32(optional + 92, &directories) || directories < 3 || !U32(optional + 96 + 16, &rva) ||
            !U32(optional + 96 + 20, &size))
            return Fail(error, "no data directories");
        if (rva == 0) return true;  // no resources
        sectionTable_ = optional + optionalSize;
        sections_ = sections;
        if (!Offset(rva, &base_)) return Fail(error, "resource directory outside every section");
        if (!Walk(0, 0, {}, {}, out)) return Fail(error, "resource directory does not hold together");
        return true;
    }

private:
    bool U16(size_t at, uint16_t* v) const {
        if (at > f_.size() || f_.size() - at < 2) return false;
        *v = static_cast<uint16_t>(f_[at] | (f_[at + 1] << 8));
        return true;
    }
    bool U32(size_t at, uint32_t* v) const {
        uint16_t lo, hi;
        if (!U16(at, &lo) || !U16(at + 2, &hi)) return false;
        *v = lo | (static_cast<uint32_t>(hi) << 16);
        return true;
    }
    static bool Fail(std::string* error, const char* what) {
        *error = what;
        return false;
    }
    // The file offset of a relative virtual address, through the section table.
    bool Offset(uint32_t rva, size_t* at) const {
        for (uint16_t i = 0; i < sections_; ++i) {
            const size_t s = sectionTable_ + 40u * i;
            uint32_t virtualSize, address, rawSize, raw;
            if (!U32(s + 8, &virtualSize) || !U32(s + 12, &address) || !U32(s + 16, &rawSize) || !U32(s + 20, &raw))
                return false;
            if (rva >= address && rva - address < rawSize) {
                *at = raw + (rva - address);
                return *at <= f_.size();
            }
        }
        return false;
    }
    bool EntryId(uint32_t name, resimage::Id* id) const {
        if (!(name & 0x80000000u)) {
            *id = resimage::Id::Number(static_cast<uint16_t>(name));
            return name <= 0xFFFF;
        }
        const size_t at = base_ + (name & 0x7FFFFFFFu);
        uint16_t length;
        if (!U16(at, &length)) return false;
        std::u16string s;
        for (uint16_t i = 0; i < length; ++i) {
            uint16_t c;
            if (!U16(at + 2 + 2u * i, &c)) return false;
            s.push_back(static_cast<char16_t>(c));
        }
        *id = resimage::Id::Name(std::move(s));
        return true;
    }
    // Level 0 lists types, 1 names, 2 languages, whose entries point at the data.
    bool Walk(uint32_t directory, int level, resimage::Id type, resimage::Id name,
              std::vector<resimage::Resource>* out) {
        if (level > 2) return false;
        const size_t at = base_ + directory;
        uint16_t named, numbered;
        if (!U16(at + 12, &named) || !U16(at + 14, &numbered)) return false;
        for (unsigned i = 0; i < unsigned{named} + numbered; ++i) {
            uint32_t idField, target;
            if (!U32(at + 16 + 8 * i, &idField) || !U32(at + 20 + 8 * i, &target)) return false;
            resimage::Id id;
            if (!EntryId(idField, &id)) return false;
            const bool subdirectory = (target & 0x80000000u) != 0;
            if (level < 2) {
                if (!subdirectory ||
                    !Walk(target & 0x7FFFFFFFu, level + 1, level == 0 ? id : type, level == 1 ? id : name, out))
                    return false;
                continue;
            }
            uint32_t dataRva, dataSize;
            size_t data;
            if (subdirectory || !id.isNumber || !U32(base_ + target, &dataRva) || !U32(base_ + target + 4, &dataSize) ||
                !Offset(dataRva, &data) || f_.size() - data < dataSize)
                return false;
            resimage::Resource r;
            r.type = type;
            r.name = name;
            r.language = id.number;
            r.data.assign(f_.begin() + static_cast<ptrdiff_t>(data), f_.begin() + static_cast<ptrdiff_t>(data + dataSize));
            r.fileOffset = data;
            out->push_back(std::move(r));
        }
        return true;
    }

    const std::vector<uint8_t>& f_;
    size_t sectionTable_ = 0;
    uint16_t sections_ = 0;
    size_t base_ = 0;
};

}  // namespace peres
