#pragma once
// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes. Thread: one.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~ScratchDirectory() {
        std::error_code ec;
        // Give back permissions a test took away, so removal cannot fail on them. Not through a
        // symbolic link: chmod() would change what it points to (a built binary a test links in;
        // /dev/zero, which tests link to as a hostile file, left open to root alone by a run as
        // root, where a later run as a person fails to play it).
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code linkEc;
            if (!it->is_symlink(linkEc)) ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string sub(const std::string& relative) const { return path_ + "/" + relative; }
    // Writes content to relative (parents created) and answers the full path.
    std::string write(const std::string& relative, const std::string& content) const {
        const std::string p = sub(relative);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::string path_;
};

}  // namespace testsupport
