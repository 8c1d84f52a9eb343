#pragma once
// The few directory and attribute questions the events pipeline asks: what lies in the events
// directory, which of it has a given extension, how large a file is and when it was made. Paths
// are plain strings; a directory's entries come back as directory + "/" + name.
//
// Thread: any; nothing is kept between calls.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

class INSFileUtils {
public:
    using Date = std::chrono::system_clock::time_point;

    // Every entry of directory (files, subdirectories, hidden files), not recursing; empty (with
    // a log line) when it cannot be listed.
    static std::set<std::string> allFilesInDirectory(const std::string& directory);
    // The entries whose last extension is exactly extension (no dot, case-sensitive).
    static std::set<std::string> filesWithExtension(const std::string& extension,
                                                    const std::string& directory);
    // The size in bytes; 0 when it cannot be read.
    static std::uint64_t fileSizeAtURL(const std::string& path);
    static Date fileCreatedDateAtURL(const std::string& path, Date defaultDate);

    // "a/b.c" -> "c"; "" for none (a name that starts with its only dot has none either).
    static std::string pathExtension(const std::string& path);
    // "a/b.c" -> "b".
    static std::string baseName(const std::string& path);
    // "a/b.c" -> "b.c".
    static std::string lastPathComponent(const std::string& path);
    // "a/b.c", "gz" -> "a/b.gz".
    static std::string replacingPathExtension(const std::string& path, const std::string& extension);
};
