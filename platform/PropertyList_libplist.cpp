/*
 * Converts between the PlistValue tree and libplist nodes. Parsing picks the binary or the XML
 * reader by the "bplist" prefix, then walks the node tree into PlistValue with a depth limit; a
 * unique_ptr frees the libplist tree. Writing builds a node tree from a PlistValue and turns it
 * into XML. Input is capped at 64 MiB, both while a file is read and when bytes are parsed. Errors
 * go through an optional string pointer, which may be null.
 */
#include <plist/plist.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/PropertyList.h"

namespace platform {
namespace {

// 64 MiB. readPropertyListFile checks it while reading, so an oversized file stops being read soon
// after the limit is passed.
constexpr size_t kMaxPropertyListBytes = 64u * 1024u * 1024u;
// The root has depth 0 and fromNode fails above 256, so at most 257 levels convert.
constexpr int kMaxDepth = 256;

// Deleter for PlistPtr, so the root libplist returns is freed on every return path.
struct PlistFree {
    void operator()(plist_t p) const {
        if (p) plist_free(p);
    }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Copies a node recursively. Any unsupported node type, or too deep a nesting anywhere inside,
// fails the whole conversion rather than dropping that item.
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
            char* s = nullptr;
            plist_get_string_val(node, &s);
            std::string v = s ? s : "";
            // The string libplist hands back is a copy and is released with free once copied; a
            // null result becomes the empty string.
            std::free(s);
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
            // Data carries an explicit length, so zero bytes inside it are kept.
            PlistValue::Data v(d, d + len);
            std::free(d);
            return PlistValue(std::move(v));
        }
        case PLIST_DATE: {
            int32_t sec = 0;
            int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // Seconds and microseconds are combined into one double: sec 10 and usec 500000 give
            // 10.5.
            return PlistValue(PlistValue::Date{sec + usec / 1e6});
        }
        case PLIST_ARRAY: {
            PlistValue::Array a;
            const uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) {
                auto item = fromNode(plist_array_get_item(node, i), depth + 1);
                // One element that fails makes the whole array fail.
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
                // A null item marks the end of the dictionary; free on key does nothing when key
                // is null.
                if (!item) {
                    std::free(key);
                    break;
                }
                auto value = fromNode(item, depth + 1);
                std::string k = key ? key : "";
                std::free(key);
                if (!value) {
                    // The iterator is freed on this early return as well as at the normal end.
                    std::free(it);
                    return std::nullopt;
                }
                // emplace keeps the first value when a key appears again.
                d.emplace(std::move(k), std::move(*value));
            }
            std::free(it);
            return PlistValue(std::move(d));
        }
        default:
            return std::nullopt;
    }
}

// The reverse of fromNode. The accessors are tried in a fixed order, and the first that holds a
// value decides the node type.
plist_t toNode(const PlistValue& v) {
    if (auto b = v.asBool()) return plist_new_bool(*b ? 1 : 0);
    if (auto i = v.asInteger()) return plist_new_uint(static_cast<uint64_t>(*i));
    if (auto r = v.asReal()) return plist_new_real(*r);
    if (auto s = v.asString()) return plist_new_string(s->c_str());
    if (auto d = v.asData()) {
        return plist_new_data(reinterpret_cast<const char*>(d->data()), d->size());
    }
    if (auto date = v.asDate()) {
        // Whole seconds by truncation toward zero, the remainder as microseconds: 10.5 gives 10
        // and 500000, and -1.5 gives -1 and -500000.
        const double whole =
            static_cast<double>(static_cast<int64_t>(date->secondsSinceReferenceDate));
        return plist_new_date(
            static_cast<int32_t>(whole),
            static_cast<int32_t>((date->secondsSinceReferenceDate - whole) * 1e6));
    }
    if (auto a = v.asArray()) {
        plist_t node = plist_new_array();
        for (const auto& item : *a) {
            // A child toNode cannot convert (it returns null) is left out, and the array is still
            // built.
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
    // Null for a value of no known kind; xmlPropertyList then returns empty text.
    return nullptr;
}

void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

// Null both when this value is not a dictionary and when the key is absent.
const PlistValue* PlistValue::find(const std::string& key) const {
    const auto* d = asDictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

// A loose truth test: numbers are true when non-zero, and strings are judged by their first
// significant character.
bool PlistValue::boolValue() const {
    if (auto b = asBool()) return *b;
    if (auto i = asInteger()) return *i != 0;
    if (auto r = asReal()) return *r != 0.0;
    if (auto s = asString()) {
        size_t i = 0;
        while (i < s->size() && std::isspace(static_cast<unsigned char>((*s)[i]))) ++i;
        // Leading blanks and one sign are skipped, then leading zeros. So "+007" is decided by its
        // "7", while "-000" and "" reach the end and are false.
        if (i < s->size() && ((*s)[i] == '+' || (*s)[i] == '-')) ++i;
        while (i < s->size() && (*s)[i] == '0') ++i;
        if (i >= s->size()) return false;
        const char c = (*s)[i];
        // True for Y, y, T, t or a digit from 1 to 9: "yes" and "true" are true, and "0.5" is
        // false because "." follows the zeros.
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

std::optional<PlistValue> parsePropertyList(std::string_view bytes, std::string* error) {
    // Checked here too, so bytes handed in directly are bounded, not only those that come from
    // readPropertyListFile.
    if (bytes.size() > kMaxPropertyListBytes) {
        setError(error, "property list too large");
        return std::nullopt;
    }
    // Input shorter than 8 bytes is refused before libplist sees it.
    if (bytes.size() < 8) {
        setError(error, "not a property list");
        return std::nullopt;
    }
    plist_t root = nullptr;
    // Binary property lists start with "bplist"; anything else goes to the XML reader.
    if (bytes.substr(0, 6) == "bplist") {
        // The 64 MiB cap keeps the size within the uint32_t the reader takes.
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    } else {
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    }
    // Owned from here on, so the tree is freed whether the conversion succeeds or not.
    PlistPtr owner(root);
    if (!root) {
        setError(error, "not a property list");
        return std::nullopt;
    }
    auto value = fromNode(root, 0);
    // fromNode gives no reason, so too deep a nesting and an unsupported type share one message.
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
    // Reads in 64 KiB blocks. The gcount test keeps the last, short block, for which read fails
    // although some bytes arrived.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<size_t>(in.gcount()));
        // Stops as soon as the running total passes the cap, so at most one block beyond 64 MiB is
        // held.
        if (bytes.size() > kMaxPropertyListBytes) {
            setError(error, "property list too large: " + path);
            return std::nullopt;
        }
    }
    // Reaching the end of the file sets only eof and fail; bad() means a real read error.
    if (in.bad()) {
        setError(error, "cannot read " + path);
        return std::nullopt;
    }
    return parsePropertyList(bytes, error);
}

std::string xmlPropertyList(const PlistValue& value) {
    PlistPtr root(toNode(value));
    // A value toNode cannot convert gives empty text.
    if (!root) return {};
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    std::string out = xml ? std::string(xml, length) : std::string();
    // The XML is released with libplist's own free function, not with std::free.
    if (xml) plist_to_xml_free(xml);
    return out;
}

}  // namespace platform
