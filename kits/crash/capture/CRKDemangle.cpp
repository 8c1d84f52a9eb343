/*
 * Turns a mangled type name into readable text with a recursive-descent Demangler that writes
 * straight into the caller's buffer. type() is the entry point: it peels pointer, reference and
 * qualifier codes and hands off to nested names, std abbreviations, plain source names or
 * builtins, with template arguments parsed after each name. Every branch either consumes input and
 * appends text or returns false. CRKDemangleTypeName treats any false result, or unread trailing
 * input, as failure and overwrites the partial output with the mangled name.
 */
#include "kits/crash/capture/CRKDemangle.h"

#include <cstring>

namespace {

// A recursive-descent reader of the subset of the Itanium mangling that type names of thrown
// objects use, writing into the caller's buffer. Anything outside the subset (substitutions,
// function types, local names) fails, and the caller falls back to the mangled name.
class Demangler {
public:
    Demangler(const char* mangled, char* output, std::size_t size)
        : p_(mangled), out_(output), size_(size) {}

    // A parse that succeeds but leaves characters behind also fails. For example, "ii" reads one
    // "int" and stops at the second 'i'.
    bool run() {
        if (!type(0)) return false;
        return *p_ == '\0';
    }

private:
    // Each pointer, reference, qualifier or template level adds one to the depth. Input nested
    // more than 32 levels deep fails instead of recursing further.
    static constexpr int kMaxDepth = 32;  // nesting bounded: the stack is the crash-time stack

    // Appends as much as fits and keeps out_ terminated after every call, so size_ must be at
    // least 1. Example: with size_ 4, appending "abcdef" stores "abc" and drops the rest.
    void put(const char* text) {
        for (; *text != '\0'; ++text) {
            if (length_ + 1 < size_) out_[length_++] = *text;
        }
        out_[length_] = '\0';
    }

    static bool startsWith(const char* text, std::size_t count, const char* prefix) {
        std::size_t i = 0;
        // The prefix is matched only within the first count characters, so a shorter component is
        // never compared past its own end.
        for (; prefix[i] != '\0'; ++i) {
            if (i >= count || text[i] != prefix[i]) return false;
        }
        return true;
    }

    bool sourceName() {
        std::size_t count = 0;
        if (*p_ < '0' || *p_ > '9') return false;
        // The length limit of 4096 bounds both the accumulated count and the loop below, and keeps
        // count * 10 from overflowing.
        while (*p_ >= '0' && *p_ <= '9') {
            count = count * 10 + static_cast<std::size_t>(*p_ - '0');
            if (count > 4096) return false;
            ++p_;
        }
        // Checks that all count characters exist before any are copied. A length larger than the
        // remaining text therefore fails instead of reading past the terminator.
        for (std::size_t i = 0; i < count; ++i) {
            if (p_[i] == '\0') return false;
        }
        // Components starting with "_GLOBAL__N" are printed as "(anonymous namespace)" rather than
        // copied.
        if (startsWith(p_, count, "_GLOBAL__N")) {
            put("(anonymous namespace)");
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                const char c[2] = {p_[i], '\0'};
                put(c);
            }
        }
        p_ += count;
        return true;
    }

    // "St", "Sa" and the other abbreviations of std names; false (nothing consumed) otherwise.
    bool abbreviation(bool* isStdPrefix) {
        *isStdPrefix = false;
        if (p_[0] != 'S') return false;
        static constexpr struct {
            char code;
            const char* text;
        } kAbbreviations[] = {{'a', "std::allocator"}, {'b', "std::basic_string"},
                              {'s', "std::string"},    {'i', "std::istream"},
                              {'o', "std::ostream"},   {'d', "std::iostream"}};
        // "St" yields only the "std::" prefix, and the flag tells the caller to read the name that
        // follows. The other codes in the table stand for a complete name.
        if (p_[1] == 't') {
            p_ += 2;
            put("std::");
            *isStdPrefix = true;
            return true;
        }
        for (const auto& abbreviation : kAbbreviations) {
            if (p_[1] == abbreviation.code) {
                p_ += 2;
                put(abbreviation.text);
                return true;
            }
        }
        return false;
    }

    bool templateArguments(int depth) {
        // Having no 'I' is not an error: the name simply has no arguments and nothing is written.
        if (*p_ != 'I') return true;
        ++p_;
        put("<");
        bool first = true;
        // Arguments are joined with ", " and parsed one level deeper. Example: "St6vectorIiSaIiEE"
        // becomes "std::vector<int, std::allocator<int>>", with the inner "SaIiE" handled by a
        // nested call.
        while (*p_ != 'E') {
            if (*p_ == '\0') return false;
            if (!first) put(", ");
            first = false;
            if (*p_ == 'L') {
                if (!literal()) return false;
            } else if (!type(depth + 1)) {
                return false;
            }
        }
        ++p_;
        put(">");
        return true;
    }

    // L <builtin type> [n] <digits> E: an integer template argument.
    bool literal() {
        // Skips the 'L'. The single character after it is taken as the type code without being
        // checked, because only the digits are printed.
        ++p_;
        if (*p_ == '\0' || *p_ == 'E') return false;
        ++p_;  // the type code; the value reads the same
        // Example: "Lin3E" prints "-3", while "Li5E" prints "5".
        if (*p_ == 'n') {
            put("-");
            ++p_;
        }
        if (*p_ < '0' || *p_ > '9') return false;
        while (*p_ >= '0' && *p_ <= '9') {
            const char c[2] = {*p_++, '\0'};
            put(c);
        }
        if (*p_ != 'E') return false;
        ++p_;
        return true;
    }

    bool nestedName(int depth) {
        ++p_;  // 'N'
        bool first = true;
        // Components are joined with "::", and only the first may be a std abbreviation. Example:
        // "N3app5ErrorE" becomes "app::Error".
        while (*p_ != 'E') {
            if (*p_ == '\0') return false;
            if (!first) put("::");
            bool stdPrefix = false;
            if (first && abbreviation(&stdPrefix)) {
                if (stdPrefix) {
                    if (!sourceName()) return false;
                }
            } else if (!sourceName()) {
                return false;
            }
            first = false;
            if (!templateArguments(depth)) return false;
        }
        ++p_;
        // An empty "NE" has no components, so first stays true and the name fails.
        return !first;
    }

    bool builtin() {
        static constexpr struct {
            char code;
            const char* text;
        } kBuiltins[] = {{'v', "void"},
                         {'b', "bool"},
                         {'c', "char"},
                         {'a', "signed char"},
                         {'h', "unsigned char"},
                         {'s', "short"},
                         {'t', "unsigned short"},
                         {'i', "int"},
                         {'j', "unsigned int"},
                         {'l', "long"},
                         {'m', "unsigned long"},
                         {'x', "long long"},
                         {'y', "unsigned long long"},
                         {'n', "__int128"},
                         {'o', "unsigned __int128"},
                         {'f', "float"},
                         {'d', "double"},
                         {'e', "long double"},
                         {'w', "wchar_t"}};
        // A code not in the table fails, for example function types or vendor types.
        for (const auto& builtin : kBuiltins) {
            if (*p_ == builtin.code) {
                ++p_;
                put(builtin.text);
                return true;
            }
        }
        return false;
    }

    bool type(int depth) {
        if (depth > kMaxDepth) return false;
        // Qualifiers are written after the type they modify, so "PKc" becomes "char", then "char
        // const", then "char const*".
        switch (*p_) {
            case 'P':
                ++p_;
                if (!type(depth + 1)) return false;
                put("*");
                return true;
            case 'R':
                ++p_;
                if (!type(depth + 1)) return false;
                put("&");
                return true;
            case 'O':
                ++p_;
                if (!type(depth + 1)) return false;
                put("&&");
                return true;
            case 'K':
                ++p_;
                if (!type(depth + 1)) return false;
                put(" const");
                return true;
            case 'V':
                ++p_;
                if (!type(depth + 1)) return false;
                put(" volatile");
                return true;
            case 'N':
                return nestedName(depth);
            // Handles an abbreviation outside a nested name, such as "St13runtime_error", which
            // becomes "std::runtime_error". Any other 'S' form fails.
            case 'S': {
                bool stdPrefix = false;
                if (!abbreviation(&stdPrefix)) return false;
                if (stdPrefix && !sourceName()) return false;
                return templateArguments(depth);
            }
            default:
                // A name that starts with a digit is an unqualified name such as "5Error",
                // possibly followed by template arguments.
                if (*p_ >= '0' && *p_ <= '9') {
                    return sourceName() && templateArguments(depth);
                }
                return builtin();
        }
    }

    const char* p_;
    char* out_;
    std::size_t size_;
    std::size_t length_ = 0;
};

// Copies at most size - 1 characters and always terminates the result. Callers must pass a nonzero
// size.
void copyCut(const char* text, char* output, std::size_t size) {
    std::size_t length = std::strlen(text);
    if (length >= size) length = size - 1;
    std::memcpy(output, text, length);
    output[length] = '\0';
}

}  // namespace

bool CRKDemangleTypeName(const char* mangled, char* output, std::size_t size) noexcept {
    if (output == nullptr || size == 0) return false;
    // The output is emptied first so it holds a valid string even when mangled is null.
    output[0] = '\0';
    if (mangled == nullptr) return false;
    // GCC marks names of types with internal linkage with a leading '*'.
    if (*mangled == '*') ++mangled;
    // A partial result may be left in output after a failed run; copyCut below overwrites it from
    // the start.
    Demangler demangler(mangled, output, size);
    if (demangler.run()) return true;
    // The fallback copies the name after any '*' that was skipped above.
    copyCut(mangled, output, size);
    return false;
}
