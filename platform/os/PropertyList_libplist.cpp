#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/os/PropertyList.h"

namespace platform {
namespace {

constexpr size_t kMaxPropertyListBytes = 64u * 1024u * 1024u;
constexpr int kMaxDepth = 256;

struct PlistFree {
    void operator()(plist_t p) const {
        if (p) plist_free(p);
    }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::optional<PlistValue> fromNode(plist_t node, int depth) {
    if (!node || depth > kMaxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return PlistValue(v != 0);
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return PlistValue(static_cast<std::int64_t>(v));
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return PlistValue(v);
        }
        case PLIST_STRING: {
            // Read with its length: libplist asserts, ending the process, when a string whose
            // bytes hold a NUL is copied out as text, and a file can slip such a string past the
            // binary check above (an object it reads differently from libplist).
            uint64_t length = 0;
            const char* s = plist_get_string_ptr(node, &length);
            std::string v = s ? std::string(s, static_cast<size_t>(length)) : std::string();
            if (const size_t nul = v.find('\0'); nul != std::string::npos) v.resize(nul);
            return PlistValue(std::move(v));
        }
        case PLIST_KEY: {
            char* s = nullptr;
            plist_get_key_val(node, &s);
            std::string v = s ? s : "";
            std::free(s);
            return PlistValue(std::move(v));
        }
        case PLIST_DATA: {
            char* d = nullptr;
            uint64_t len = 0;
            plist_get_data_val(node, &d, &len);
            PlistValue::Data v(d, d + len);
            std::free(d);
            return PlistValue(std::move(v));
        }
        case PLIST_DATE: {
            int32_t sec = 0;
            int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return PlistValue(PlistValue::Date{sec + usec / 1e6});
        }
        case PLIST_ARRAY: {
            PlistValue::Array a;
            const uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) {
                auto item = fromNode(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                a.push_back(std::move(*item));
            }
            return PlistValue(std::move(a));
        }
        case PLIST_DICT: {
            PlistValue::Dictionary d;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (!item) {
                    std::free(key);
                    break;
                }
                auto value = fromNode(item, depth + 1);
                std::string k = key ? key : "";
                std::free(key);
                if (!value) {
                    std::free(it);
                    return std::nullopt;
                }
                d.emplace(std::move(k), std::move(*value));
            }
            std::free(it);
            return PlistValue(std::move(d));
        }
        default:
            return std::nullopt;
    }
}

// libplist builds and frees nested containers recursively, one stack frame per level, so a
// hostile file nested deeply enough (a few megabytes) overflows the stack inside it. The
// nesting is measured here first, without recursion, and deep input never reaches libplist.
bool xmlNestingWithin(std::string_view xml, int limit) {
    int depth = 0;
    for (size_t i = xml.find('<'); i != std::string_view::npos; i = xml.find('<', i + 1)) {
        std::string_view tag = xml.substr(i + 1);
        const bool closing = !tag.empty() && tag.front() == '/';
        if (closing) tag.remove_prefix(1);
        size_t name = 0;
        if (tag.substr(0, 5) == "array") {
            name = 5;
        } else if (tag.substr(0, 4) == "dict") {
            name = 4;
        } else {
            continue;
        }
        const size_t end = tag.find('>', name);
        if (end == std::string_view::npos) break;  // unterminated: libplist refuses it
        const char next = tag[name];
        if (next != '>' && next != '/' && !std::isspace(static_cast<unsigned char>(next))) {
            continue;  // another element whose name starts the same way
        }
        if (closing) {
            --depth;
        } else if (tag[end - 1] != '/' && ++depth > limit) {
            return false;
        }
    }
    return true;
}

std::uint64_t bigEndian(const unsigned char* p, size_t bytes) {
    std::uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// Where the objects of a binary property list lie, from its 32-byte trailer. Anything that
// does not fit the file is left for libplist to refuse: read() answers nothing, and object()
// false, where a check here cannot go on.
struct BinaryLayout {
    static constexpr size_t kTrailer = 32;
    const unsigned char* data;
    size_t objectsEnd;
    size_t offsetSize;
    size_t refSize;
    std::uint64_t count;
    std::uint64_t top;
    std::uint64_t table;

    static std::optional<BinaryLayout> read(std::string_view bytes) {
        if (bytes.size() < 8 + kTrailer) return std::nullopt;
        BinaryLayout layout{};
        layout.data = reinterpret_cast<const unsigned char*>(bytes.data());
        layout.objectsEnd = bytes.size() - kTrailer;
        const unsigned char* trailer = layout.data + layout.objectsEnd;
        layout.offsetSize = trailer[6];
        layout.refSize = trailer[7];
        layout.count = bigEndian(trailer + 8, 8);
        layout.top = bigEndian(trailer + 16, 8);
        layout.table = bigEndian(trailer + 24, 8);
        if (layout.offsetSize < 1 || layout.offsetSize > 8 || layout.table > layout.objectsEnd ||
            layout.count > (layout.objectsEnd - layout.table) / layout.offsetSize) {
            return std::nullopt;
        }
        return layout;
    }

    // An object's type (the marker's high half), its length (the low half, or the integer that
    // follows for 15) and where its contents start.
    bool object(std::uint64_t index, int* type, std::uint64_t* length, size_t* start) const {
        const std::uint64_t offset = bigEndian(data + table + index * offsetSize, offsetSize);
        if (offset < 8 || offset >= objectsEnd) return false;
        const unsigned char marker = data[offset];
        *type = marker >> 4;
        std::uint64_t n = marker & 0x0f;
        size_t p = static_cast<size_t>(offset) + 1;
        if (n == 0x0f) {
            if (p >= objectsEnd || (data[p] >> 4) != 1) return false;
            const size_t width = size_t{1} << (data[p] & 0x0f);
            if (width > 8 || width > objectsEnd - p - 1) return false;
            n = bigEndian(data + p + 1, width);
            p += 1 + width;
        }
        *length = n;
        *start = p;
        return true;
    }
};

// Whether no string of a binary property list (a value or a dictionary key, ASCII or UTF-16)
// holds a NUL character. libplist keeps such a string whole but asserts, ending the process,
// when its text is asked for; the file is refused before that instead.
bool binaryStringsWithoutNul(std::string_view bytes) {
    const auto layout = BinaryLayout::read(bytes);
    if (!layout) return true;
    for (std::uint64_t object = 0; object < layout->count; ++object) {
        int type = 0;
        std::uint64_t n = 0;
        size_t p = 0;
        if (!layout->object(object, &type, &n, &p) || (type != 0x5 && type != 0x6)) continue;
        const size_t unit = type == 0x5 ? 1 : 2;
        if (n > (layout->objectsEnd - p) / unit) continue;
        for (size_t i = 0; i < n; ++i) {
            const unsigned char* c = layout->data + p + i * unit;
            if (c[0] == 0 && (unit == 1 || c[1] == 0)) return false;
        }
    }
    return true;
}

// The longest chain of containers in a binary property list, walked with an explicit stack and
// remembered per object, so shared and cyclic references cost no more than the objects do.
// Anything malformed is left for libplist to refuse.
bool binaryNestingWithin(std::string_view bytes, int limit) {
    const auto layout = BinaryLayout::read(bytes);
    if (!layout || layout->refSize < 1 || layout->refSize > 8 || layout->count == 0 ||
        layout->top >= layout->count) {
        return true;
    }
    const unsigned char* data = layout->data;
    const size_t refSize = layout->refSize;
    const std::uint64_t count = layout->count;
    const std::uint64_t top = layout->top;
    // Where an object's references start and how many it has (none for a non-container).
    auto references = [&](std::uint64_t object, size_t* start) -> std::uint64_t {
        int type = 0;
        std::uint64_t n = 0;
        size_t p = 0;
        if (!layout->object(object, &type, &n, &p)) return 0;
        if (type != 0xa && type != 0xc && type != 0xd) return 0;
        if (type == 0xd) n *= 2;  // keys, then values
        if (n > (layout->objectsEnd - p) / refSize) return 0;
        *start = p;
        return n;
    };
    // height: how many objects the longest chain from an object holds, itself included.
    std::vector<int> height(static_cast<size_t>(count), 0);  // 0: not walked yet
    std::vector<bool> open(static_cast<size_t>(count), false);
    struct Frame {
        std::uint64_t object;
        size_t start;
        std::uint64_t total;
        std::uint64_t next;
        int tallestChild;
    };
    std::vector<Frame> stack;
    auto enter = [&](std::uint64_t object) {
        size_t start = 0;
        const std::uint64_t total = references(object, &start);
        open[static_cast<size_t>(object)] = true;
        stack.push_back(Frame{object, start, total, 0, 0});
    };
    const auto chainLimit = static_cast<size_t>(limit) + 1;
    enter(top);
    while (!stack.empty()) {
        if (stack.size() > chainLimit) return false;
        Frame& frame = stack.back();
        if (frame.next == frame.total) {
            const auto object = static_cast<size_t>(frame.object);
            height[object] = frame.tallestChild + 1;
            open[object] = false;
            stack.pop_back();
            if (!stack.empty()) {
                stack.back().tallestChild = std::max(stack.back().tallestChild, height[object]);
            }
            continue;
        }
        const std::uint64_t child = bigEndian(data + frame.start + frame.next * refSize, refSize);
        ++frame.next;
        if (child >= count) continue;
        const auto index = static_cast<size_t>(child);
        if (open[index]) return false;  // a cycle
        if (height[index] == 0) {
            enter(child);
            continue;
        }
        // Walked before, from elsewhere: it is as deep here as its height says.
        if (stack.size() + static_cast<size_t>(height[index]) > chainLimit) return false;
        frame.tallestChild = std::max(frame.tallestChild, height[index]);
    }
    return true;
}

plist_t toNode(const PlistValue& v) {
    if (auto b = v.asBool()) return plist_new_bool(*b ? 1 : 0);
    if (auto i = v.asInteger()) return plist_new_uint(static_cast<uint64_t>(*i));
    if (auto r = v.asReal()) return plist_new_real(*r);
    if (auto s = v.asString()) return plist_new_string(s->c_str());
    if (auto d = v.asData()) {
        return plist_new_data(reinterpret_cast<const char*>(d->data()), d->size());
    }
    if (auto date = v.asDate()) {
        // libplist holds whole seconds in 32 bits: a date beyond them (one read from a file
        // with a negative fraction below the earliest second, say) is kept at the nearest
        // one it holds.
        double seconds = date->secondsSinceReferenceDate;
        if (!(seconds >= std::numeric_limits<int32_t>::min())) {
            seconds = std::numeric_limits<int32_t>::min();  // NaN too
        } else if (seconds > std::numeric_limits<int32_t>::max()) {
            seconds = std::numeric_limits<int32_t>::max();
        }
        const double whole = std::trunc(seconds);
        return plist_new_date(static_cast<int32_t>(whole),
                              static_cast<int32_t>((seconds - whole) * 1e6));
    }
    if (auto a = v.asArray()) {
        plist_t node = plist_new_array();
        for (const auto& item : *a) {
            if (plist_t child = toNode(item)) plist_array_append_item(node, child);
        }
        return node;
    }
    if (auto d = v.asDictionary()) {
        plist_t node = plist_new_dict();
        for (const auto& [key, item] : *d) {
            if (plist_t child = toNode(item)) plist_dict_set_item(node, key.c_str(), child);
        }
        return node;
    }
    return nullptr;
}

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

const PlistValue* PlistValue::find(const std::string& key) const {
    const auto* d = asDictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

bool PlistValue::boolValue() const {
    if (auto b = asBool()) return *b;
    if (auto i = asInteger()) return *i != 0;
    if (auto r = asReal()) return *r != 0.0;
    if (auto s = asString()) {
        size_t i = 0;
        while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) ++i;
        if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) ++i;
        while (i < s->size() && (*s)[i] == '0') ++i;
        if (i >= s->size()) return false;
        const char c = (*s)[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

std::optional<PlistValue> parsePropertyList(std::string_view bytes, std::string* error) {
    if (bytes.size() > kMaxPropertyListBytes) {
        setError(error, "property list too large");
        return std::nullopt;
    }
    if (bytes.size() < 8) {
        setError(error, "not a property list");
        return std::nullopt;
    }
    const bool binary = bytes.substr(0, 6) == "bplist";
    if (!(binary ? binaryNestingWithin(bytes, kMaxDepth) : xmlNestingWithin(bytes, kMaxDepth))) {
        setError(error, "property list nested too deeply");
        return std::nullopt;
    }
    // An XML text never holds a NUL byte; libplist would keep it inside a string.
    if (binary ? !binaryStringsWithoutNul(bytes) : bytes.find('\0') != std::string_view::npos) {
        setError(error, "property list holds a string with a NUL character");
        return std::nullopt;
    }
    plist_t root = nullptr;
    if (binary) {
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    } else {
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    }
    PlistPtr owner(root);
    if (!root) {
        setError(error, "not a property list");
        return std::nullopt;
    }
    auto value = fromNode(root, 0);
    if (!value) setError(error, "property list holds unsupported or too deeply nested values");
    return value;
}

std::optional<PlistValue> readPropertyListFile(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        setError(error, "cannot open " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<size_t>(in.gcount()));
        if (bytes.size() > kMaxPropertyListBytes) {
            setError(error, "property list too large: " + path);
            return std::nullopt;
        }
    }
    if (in.bad()) {
        setError(error, "cannot read " + path);
        return std::nullopt;
    }
    return parsePropertyList(bytes, error);
}

std::string xmlPropertyList(const PlistValue& value) {
    PlistPtr root(toNode(value));
    if (!root) return {};
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    std::string out = xml ? std::string(xml, length) : std::string();
    if (xml) plist_to_xml_free(xml);
    return out;
}

}  // namespace platform
