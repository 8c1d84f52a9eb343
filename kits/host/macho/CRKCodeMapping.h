/*
 * Holds a code mapping's location as a URL fixed at construction, plus an integer source that
 * starts at 0 and can be set later. mappingWithURL builds the same object behind a shared pointer.
 */
#pragma once
// Names a code-mapping source by its location. A plain value; thread: any.

#include <cstdint>
#include <memory>
#include <string>

class CRKCodeMapping {
public:
    static std::shared_ptr<CRKCodeMapping> mappingWithURL(const std::string& url) {
        return std::make_shared<CRKCodeMapping>(url);
    }
    explicit CRKCodeMapping(std::string url) : url_(std::move(url)) {}

    const std::string& URL() const { return url_; }
    std::int32_t source() const { return source_; }
    void setSource(std::int32_t source) { source_ = source; }
    const std::string& sourceName() const { return sourceName_; }

private:
    std::string url_;
    std::int32_t source_ = 0;
    std::string sourceName_;
};
