#pragma once
// Bytes as the kits send them: lower-case hex, SHA-1 as hex text, UUIDs as text (fresh random
// ones too), and the walk over the contiguous pieces of a body.
//
// No state and no locks. Thread: any.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

void HSTHexEncodeByte(std::uint8_t byte, char* output);
// Writes 2n digits and a terminator into output (2n+1 characters).
void HSTHexEncodeBuffer(const void* bytes, size_t count, char* output);
std::string HSTHexStringFromData(std::string_view data);
std::string HSTSHA1HexOfBytes(const void* bytes, std::uint32_t length);
std::string HSTSHA1HexOfData(std::string_view data);
std::string HSTHexStringFromUUIDBytes(const std::uint8_t* uuid16);
// A new random UUID: 36 characters, upper-case, 8-4-4-4-12.
std::string HSTGenerateUUIDString();

// Calls block once per contiguous piece of data with the piece's bytes, its location within the
// whole and its length; the block may set stop to end early. A single buffer is one piece (also
// when it is empty).
using HSTByteRangeBlock =
    std::function<void(const void* bytes, size_t location, size_t length, bool& stop)>;
void HSTEnumerateDataByteRanges(std::string_view data, const HSTByteRangeBlock& block);
void HSTEnumerateDataByteRanges(const std::vector<std::string_view>& pieces,
                                const HSTByteRangeBlock& block);
