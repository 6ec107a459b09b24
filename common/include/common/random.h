#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace common {

// Cryptographically secure bytes from the kernel (getrandom); aborts if the kernel refuses.
void random_bytes(std::span<std::uint8_t> out);

// Version-4 UUID, 36 characters, lower-case hexadecimal with hyphens.
std::string uuid_v4();

// `n` characters drawn uniformly from A-Z, a-z and 0-9.
std::string random_alnum(std::size_t n);

}  // namespace common
