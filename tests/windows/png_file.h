// A PNG file from 8-bit RGB pixels, for the dialog test's screenshot.
//
// Test support only: uncompressed (stored) deflate blocks, no library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmx::test {

// `rgb` holds height rows of width pixels, top row first, 3 bytes each.
bool WritePng(const std::string& path, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& rgb);

}  // namespace qmx::test
