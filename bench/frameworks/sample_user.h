// The values of rpc_bench's SampleLocalUser(), which every framework here sends.
#pragma once

#include <cstdint>

namespace frameworks::sample {

constexpr std::int32_t kId = 1042;
constexpr std::int32_t kName = 1;  // the administrator
constexpr const char* kCustomName = "print-room-admin";
constexpr const char* kPassword = "S3cure!Passw0rd#2024";
constexpr const char* kFullName = "Margaret H. Lindqvist";
constexpr const char* kDescription = "Facility printer administrator";
constexpr const char* kEmailAddress = "m.lindqvist@example.org";
constexpr bool kEnabled = true;
constexpr bool kUseOtp = true;
constexpr bool kNetworkEnabled = true;
constexpr const char* kSamId = "EXAMPLE\\mlindqvist";

}  // namespace frameworks::sample
