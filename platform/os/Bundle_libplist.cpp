/*
 * Builds Bundle objects from the file system. The constructor picks the nested Contents layout
 * when Contents/Info.plist exists, else the flat one, and reads the Info.plist through the
 * PropertyList reader. The main bundle lives in a heap-held shared pointer guarded by a mutex;
 * main() makes it lazily and setMainBundlePath() replaces it. A string table is tried as a
 * property list first, otherwise a small scanner parses the quoted key = value form.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/os/Bundle.h"

namespace platform {
namespace {

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string runningExecutablePath() {
    char buffer[4096];
    // readlink adds no terminator, so only the returned count of bytes is copied.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

std::string defaultMainBundlePath() {
    // An empty variable counts as unset. Without one, an executable at "/opt/app/bin/tool" gives
    // "/opt/app/bin", and an unreadable link gives ".".
    if (const char* env = std::getenv("ORVANE_BUNDLE_PATH"); env && *env) return env;
    std::string exe = runningExecutablePath();
    const auto slash = exe.rfind('/');
    return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

std::mutex& mainMutex() {
    // Allocated once and never freed, so it stays usable during static destruction.
    static std::mutex* m = new std::mutex();
    return *m;
}
std::shared_ptr<const Bundle>& mainBundle() {
    static auto* b = new std::shared_ptr<const Bundle>();
    return *b;
}

// "key" = "value"; lines with C escapes and comments.
std::optional<std::string> parseQuoted(const std::string& text, size_t& i) {
    // On success i ends just past the closing quote. \n, \t and \r are translated, any other
    // escaped character is kept as itself (\" gives "), and an unterminated string yields nothing.
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    std::string out;
    for (++i; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            ++i;
            return out;
        }
        if (c == '\\' && i + 1 < text.size()) {
            char e = text[++i];
            out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
        } else {
            out.push_back(c);
        }
    }
    return std::nullopt;
}

void skipBlanksAndComments(const std::string& text, size_t& i) {
    for (;;) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (text.compare(i, 2, "//") == 0) {
            i = text.find('\n', i);
            if (i == std::string::npos) i = text.size();
        } else if (text.compare(i, 2, "/*") == 0) {
            i = text.find("*/", i + 2);
            i = i == std::string::npos ? text.size() : i + 2;
        } else {
            return;
        }
    }
}

// Scans entries in order and returns the value of the first matching key. A malformed entry or the
// end of the text ends the search with nothing, and the ';' after an entry is optional.
std::optional<std::string> lookUpStringsText(const std::string& text, const std::string& key) {
    size_t i = 0;
    for (;;) {
        skipBlanksAndComments(text, i);
        auto k = parseQuoted(text, i);
        if (!k) return std::nullopt;
        skipBlanksAndComments(text, i);
        if (i >= text.size() || text[i] != '=') return std::nullopt;
        ++i;
        skipBlanksAndComments(text, i);
        auto v = parseQuoted(text, i);
        if (!v) return std::nullopt;
        skipBlanksAndComments(text, i);
        if (i < text.size() && text[i] == ';') ++i;
        if (*k == key) return v;
    }
}

}  // namespace

Bundle::Bundle(std::string path) : path_(std::move(path)) {
    // Only Contents/Info.plist decides the layout, so a flat bundle with a Contents directory but
    // no plist inside it stays flat.
    contentsPath_ = isFile(path_ + "/Contents/Info.plist") ? path_ + "/Contents" : path_;
    const std::string infoPath = contentsPath_ + "/Info.plist";
    if (!isFile(infoPath)) return;
    std::string error;
    info_ = readPropertyListFile(infoPath, &error);
    // A missing Info.plist leaves both info_ and infoError_ empty; only a present but unreadable
    // one records an error.
    if (!info_) infoError_ = "unreadable Info.plist at " + infoPath + ": " + error;
}

std::shared_ptr<const Bundle> Bundle::main() {
    std::lock_guard<std::mutex> lock(mainMutex());
    auto& b = mainBundle();
    if (!b) {
        auto made = std::make_shared<Bundle>(defaultMainBundlePath());
        made->isMain_ = true;
        b = made;
    }
    return b;
}

void Bundle::setMainBundlePath(const std::string& path) {
    // The new Bundle reads its Info.plist before the lock is taken. Holders of the previous main
    // bundle keep it alive through their own references.
    auto made = std::make_shared<Bundle>(path);
    made->isMain_ = true;
    std::lock_guard<std::mutex> lock(mainMutex());
    mainBundle() = made;
}

const PlistValue* Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    return info_ ? info_->find(key) : nullptr;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
    const auto* v = objectForInfoDictionaryKey("CFBundleIdentifier");
    if (v && v->asString()) return *v->asString();
    return std::nullopt;
}

std::string Bundle::resourcesPath() const {
    return contentsPath_ + "/Resources";
}

std::string Bundle::executablePath() const {
    if (isMain_) return runningExecutablePath();
    const auto* name = objectForInfoDictionaryKey("CFBundleExecutable");
    // A missing, non-string or '/'-containing name gives an empty path.
    if (!name || !name->asString() || name->asString()->find('/') != std::string::npos) return {};
    return contentsPath_ + "/MacOS/" + *name->asString();
}

std::optional<std::string> Bundle::pathForResource(const std::string& name,
                                                   const std::string& type) const {
    // Names containing ".." are refused, so a lookup cannot leave the Resources directory.
    if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
    std::string candidate = resourcesPath() + "/" + name;
    if (!type.empty()) candidate += "." + type;
    if (isFile(candidate)) return candidate;
    return std::nullopt;
}

std::string Bundle::localizedString(const std::string& key, const std::string& value,
                                    const std::string& table) const {
    const std::string fallback = value.empty() ? key : value;
    const std::string name = table.empty() ? "Localizable" : table;
    auto path = pathForResource(name, "strings");
    // The table defaults to "Localizable". Resources/<table>.strings is tried first, then
    // Resources/en.lproj/<table>.strings.
    if (!path) path = pathForResource("en.lproj/" + name, "strings");
    if (!path) return fallback;
    std::ifstream in(*path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (auto plist = parsePropertyList(text)) {
        const auto* entry = plist->find(key);
        return entry && entry->asString() ? *entry->asString() : fallback;
    }
    auto found = lookUpStringsText(text, key);
    return found ? *found : fallback;
}

}  // namespace platform
