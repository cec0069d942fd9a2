// Named places where a test can stop an operation as if the process had died there: the work
// before the point is done, nothing after it runs. Unset outside tests, where Hit is one load.
#pragma once

#include <functional>
#include <string_view>

namespace orvalis::faults {

// Whether the operation must stop at this point (a test asked for it).
bool Hit(std::string_view point);

// Installs the test's choice of points to stop at; an empty function stops nowhere.
void SetForTests(std::function<bool(std::string_view point)> stopAt);

}  // namespace orvalis::faults
