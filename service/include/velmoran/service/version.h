/*
 * Compile-time constants for the service's name, release and API number.
 */
#pragma once

namespace velmoran::service {

inline constexpr const char* kServiceName = "dravimor-velmoran";
inline constexpr const char* kServiceVersion = "0.1.349";
inline constexpr int kApiVersion = 1;

}  // namespace velmoran::service
