#pragma once
// The product's name and version, shown in the banner, answered to the
// version probe of a second copy and sent with error reports.
namespace app {

inline constexpr const char* kVersion = "0.9.0";
inline constexpr const char* kProductName = "Corvane";

}  // namespace app
