/*
 * Keeps a table of the loaded images, keyed by base address and path, and brings it up to the
 * loader's list on each poll. Each difference goes two ways: to the crash-time node table through
 * CRKBinaryImageStoreNode, and as a load or unload line appended to the binary-images file.
 * CRKBinaryImageInit clears everything and runs a forced poll under the mutex. It then sets the
 * polling flag and schedules the first periodic poll on the binary-images queue, which reschedules
 * itself while the flag stays set. CRKBinaryImagePoll runs the same poll between those, and the
 * mutex keeps it from overlapping the periodic one. The main-executable and UUID lookups read the
 * loader's list directly and leave the table alone.
 */
#include "kits/crash/CRKBinaryImageTracker.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kits/crash/CRKContextQueues.h"
#include "kits/crash/capture/CRKContext.h"
#include "kits/crash/capture/CRKCrashSafe.h"
#include "kits/crash/capture/CRKFile.h"
#include "kits/crash/capture/CRKSDKFileLog.h"
#include "platform/os/LoadedObjects.h"

namespace {

struct KnownImage {
    std::string path;
    CRKBinaryImageDetails details;
};

struct Tracker {
    std::mutex mutex;  // one poll at a time: the periodic one and any caller's
    platform::LoaderCounters counters;
    bool started = false;
    // By base and path: an image unloaded and another loaded at the same address between two
    // polls is an unload and a load, not the same image.
    std::map<std::pair<std::uint64_t, std::string>, KnownImage> images;
    std::atomic<bool> polling{false};
};

Tracker& tracker() {
    static Tracker* instance = new Tracker;  // lives for the process, like the table
    return *instance;
}

// Turns a loader entry into the table's record. The UUID string is the hex of the first 16 bytes
// of the build-id: a 20-byte build-id is cut to 16, and an 8-byte one is padded with zeros. An
// entry with no build-id gets the no-build-id UUID. The crash-info and compact-unwind addresses
// are always zero.
CRKBinaryImageDetails detailsOf(const platform::LoadedObject& object) {
    CRKBinaryImageDetails details;
    // Zeroing first leaves every field not set below at zero or false, encrypted among them.
    std::memset(&details, 0, sizeof details);
    if (object.buildId.empty()) {
        std::memcpy(details.uuidString, CRKBinaryImageNoBuildIdUUID, CRKBinaryImageUUIDStringSize);
    } else {
        std::uint8_t uuid[16] = {};
        std::memcpy(uuid, object.buildId.data(), std::min<std::size_t>(16, object.buildId.size()));
        CRKHexEncodeBuffer(uuid, sizeof uuid, details.uuidString);
    }
    details.node.baseAddress = object.base;
    details.node.size = object.size;
    details.node.ehFrameAddress = object.ehFrame;
    // The eh_frame header's address is the one kept as unwindInfoAddress.
    details.node.unwindInfoAddress = object.ehFrameHeader;
    details.node.crashInfoAddress = 0;
    details.node.compactUnwindAddress = 0;
    details.node.unwindDataStart = object.unwindDataStart;
    details.node.unwindDataEnd = object.unwindDataEnd;
    return details;
}

// One line of the record: load is true for a load and false for an unload, with a copy of the
// image as it was known at that poll.
struct Event {
    bool load;
    KnownImage image;
};

// Appends the lines of events to the report's file, opened for this burst alone.
void record(const std::vector<Event>& events) {
    const CRKContextReadOnly* context = CRKContextGetReadOnly();
    // An empty burst opens no file, and nothing is written until the context and its path exist.
    if (events.empty() || !context || !context->binaryImagesPath) return;
    CRKFile file;
    if (!CRKFileInitWithPath(&file, context->binaryImagesPath, false)) {
        CRK_LOG_WARN("Error: unable to open binary image log file\n");
        return;
    }
    for (const Event& event : events) {
        // An image with an empty path is recorded with a null path.
        CRKBinaryImageRecordEvent(&file,
                                  event.image.path.empty() ? nullptr : event.image.path.c_str(),
                                  event.image.details, event.load);
    }
    CRKFileClose(&file);
}

// Brings the table and the file up to the loader's list. The caller holds the mutex.
bool pollLocked(Tracker& state, bool force) {
    // After the first poll, and unless forced, counters equal to the last poll's mean nothing
    // changed: it answers false without listing the objects.
    if (!force && state.started && platform::loaderCounters() == state.counters) return false;
    platform::LoaderCounters counters;
    // The counters are read together with the list, so the next comparison is made against the
    // state this list reflects.
    const auto objects = platform::loadedObjects(&counters);
    std::map<std::pair<std::uint64_t, std::string>, KnownImage> now;
    for (const auto& object : objects) {
        // Images of size zero are left out of the table, the crash-time nodes and the file.
        if (object.size == 0) continue;
        now[{object.base, object.path}] = KnownImage{object.path, detailsOf(object)};
    }
    std::vector<Event> events;
    // Unloads come first, in the map's order (base, then path), and each one is removed from the
    // crash-time table.
    for (const auto& [key, image] : state.images) {
        if (now.count(key) == 0) {
            CRKBinaryImageStoreNode(image.details.node, false);
            events.push_back({false, image});
        }
    }
    // Loads in the loader's order, the executable first.
    for (const auto& object : objects) {
        const auto key = std::make_pair(std::uint64_t{object.base}, object.path);
        // An image already known under the same base and path makes no event, so a poll with
        // nothing new writes nothing.
        if (object.size == 0 || state.images.count(key) != 0) continue;
        const KnownImage& image = now[key];
        CRKBinaryImageStoreNode(image.details.node, true);
        events.push_back({true, image});
    }
    // The table, counters and started flag are updated before the file is written, so a failed
    // open still leaves the table current.
    state.images = std::move(now);
    state.counters = counters;
    state.started = true;
    record(events);
    // True when at least one load or unload was found.
    return !events.empty();
}

// Schedules one periodic poll, and nothing at all while the queue has not been made or polling is
// off. The task polls under the mutex, then calls this again, so the chain repeats every interval
// until the flag is cleared.
void schedulePoll() {
    auto queue = CRKContextBinaryImagesQueue();
    if (!queue || !tracker().polling.load()) return;
    queue->after(CRKBinaryImagePollInterval, [] {
        Tracker& state = tracker();
        {
            // The flag is read under the lock, so that no periodic poll runs once
            // CRKBinaryImageStopPolling() has returned.
            std::lock_guard lock(state.mutex);
            // A periodic task also does nothing while the table has never been filled.
            if (!state.polling.load() || !state.started) return;
            pollLocked(state, false);
        }
        // Rescheduling happens outside the lock. schedulePoll rereads the flag, so a stop that
        // lands between the poll and this call ends the chain.
        schedulePoll();
    });
}

}  // namespace

bool CRKBinaryImageInit() {
    const CRKContextReadOnly* context = CRKContextGetReadOnly();
    if (!context || !context->binaryImagesPath) {
        CRK_LOG_WARN("Error: Writable context is NULL\n");
        return false;
    }
    Tracker& state = tracker();
    {
        std::lock_guard lock(state.mutex);
        // The crash-time table, the map, the started flag and the old file are all reset under the
        // mutex, so no periodic poll can run in the middle.
        CRKBinaryImageClearTable();
        state.images.clear();
        state.started = false;
        if (!CRKUnlinkIfExists(context->binaryImagesPath)) {
            CRK_LOG_WARN("Unable to reset the binary image log file %s\n",
                         context->binaryImagesPath);
        }
        // With the map empty, this forced poll records every image loaded now as a load, into a
        // fresh file.
        pollLocked(state, true);
    }
    // The flag is set only after the first poll is done, and only then is the periodic chain
    // scheduled.
    state.polling.store(true);
    schedulePoll();
    return true;
}

bool CRKBinaryImagePoll() {
    Tracker& state = tracker();
    std::lock_guard lock(state.mutex);
    // Before CRKBinaryImageInit nothing is polled and the answer is false.
    if (!state.started) return false;
    return pollLocked(state, false);
}

void CRKBinaryImageStopPolling() {
    Tracker& state = tracker();
    std::lock_guard lock(state.mutex);  // waits for a poll in flight
    // A periodic task that starts after this returns sees the flag cleared and neither polls nor
    // reschedules.
    state.polling.store(false);
}

bool CRKBinaryImageRecordMainExecutable(CRKFile* file) {
    // The first loaded object is taken as the executable. With an empty list, the no-build-id UUID
    // and zero addresses are recorded.
    const auto objects = platform::loadedObjects();
    CRKBinaryImageDetails details;
    std::memset(&details, 0, sizeof details);
    std::memcpy(details.uuidString, CRKBinaryImageNoBuildIdUUID, CRKBinaryImageUUIDStringSize);
    if (!objects.empty()) details = detailsOf(objects.front());
    CRKFileWriteSectionStart(file, "executable");
    CRKFileWriteHashStart(file);
#if defined(__x86_64__)
    CRKFileWriteHashEntryString(file, "architecture", "x86_64");
#elif defined(__aarch64__)
    CRKFileWriteHashEntryString(file, "architecture", "arm64");
#else
    CRKFileWriteHashEntryString(file, "architecture", "unknown");
#endif
    CRKBinaryImageRecordDetails(file, details);
    CRKFileWriteHashEntryBoolean(file, "encrypted", details.encrypted);
    // ELF records no SDK or minimum system version.
    CRKFileWriteHashEntryString(file, "minimum_sdk_version", "0.0.0");
    CRKFileWriteHashEntryString(file, "built_sdk_version", "0.0.0");
    CRKFileWriteHashEnd(file);
    CRKFileWriteSectionEnd(file);
    return true;
}

bool CRKBinaryImageFindImageForUUID(const char* uuid, CRKBinaryImageDetails* details,
                                    std::string* path) {
    if (!uuid || !details) {
        CRK_LOG_WARN("null input\n");
        return false;
    }
    // The UUID of images without a build-id stands for no image at all.
    if (std::strncmp(uuid, CRKBinaryImageNoBuildIdUUID, CRKBinaryImageUUIDStringSize - 1) == 0) {
        return false;
    }
    // Searches the loader's current list rather than the table, so an image loaded since the last
    // poll can still be found; the first match wins.
    for (const auto& object : platform::loadedObjects()) {
        const CRKBinaryImageDetails candidate = detailsOf(object);
        if (std::strncmp(candidate.uuidString, uuid, CRKBinaryImageUUIDStringSize - 1) == 0) {
            *details = candidate;
            if (path) *path = object.path;
            return true;
        }
    }
    return false;
}
