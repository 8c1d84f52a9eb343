/*
 * Provides path and directory helpers over platform file calls. Listings become full paths, and
 * the extension helpers look only at the last path component, taking a leading dot as no
 * extension. Failures give empty results or defaults instead of errors.
 */
#include "kits/analytics/INSFileUtils.h"

#include "kits/analytics/INSLogger.h"
#include "platform/os/Files.h"

std::set<std::string> INSFileUtils::allFilesInDirectory(const std::string& directory) {
    std::string error;
    const std::vector<std::string> names = platform::listDirectory(directory, &error);
    // Only an empty listing together with an error counts as a failure, which is logged and gives
    // an empty set. An empty directory gives an empty set silently.
    if (names.empty() && !error.empty()) {
        INSLogger::sharedLogger().log("Unable to read contents of %s: %s", directory.c_str(),
                                      error.c_str());
        return {};
    }
    std::set<std::string> paths;
    for (const std::string& name : names) paths.insert(directory + "/" + name);
    return paths;
}

std::set<std::string> INSFileUtils::filesWithExtension(const std::string& extension,
                                                       const std::string& directory) {
    std::set<std::string> matching;
    for (const std::string& path : allFilesInDirectory(directory)) {
        if (pathExtension(path) == extension) matching.insert(path);
    }
    return matching;
}

std::uint64_t INSFileUtils::fileSizeAtURL(const std::string& path) {
    // Gives 0 both for an empty file and for one whose size cannot be read.
    return platform::fileSize(path).value_or(0);
}

INSFileUtils::Date INSFileUtils::fileCreatedDateAtURL(const std::string& path, Date defaultDate) {
    return platform::fileCreationTime(path).value_or(defaultDate);
}

std::string INSFileUtils::lastPathComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string INSFileUtils::pathExtension(const std::string& path) {
    const std::string name = lastPathComponent(path);
    const size_t dot = name.find_last_of('.');
    // ".profile" has no extension and "a." an empty one; both give an empty string, as does a name
    // without a dot.
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string INSFileUtils::baseName(const std::string& path) {
    const std::string name = lastPathComponent(path);
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string INSFileUtils::replacingPathExtension(const std::string& path,
                                                 const std::string& extension) {
    const size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // The directory part keeps its slash and only the last extension is swapped, so
    // "logs/a.tar.gz" with "log" gives "logs/a.tar.log".
    return directory + baseName(path) + "." + extension;
}
