#pragma once
// A URL cache a caller may hand to a session configuration: its memory and disk capacities and
// the folder it would keep responses in. The kits' tasks never cache (the kit services' answers
// must be fresh), so a configuration only keeps the cache for whoever set it.
//
// Thread: a plain value, shared read-only once handed to a configuration.

#include <cstdint>
#include <string>

struct CRKURLCache {
    std::uint64_t memoryCapacity = 0;
    std::uint64_t diskCapacity = 0;
    std::string diskPath;  // empty: no folder of its own
};
