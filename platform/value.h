// Dynamically typed values and their default text form.
#pragma once

namespace corvanev1 {
class Value;
}  // namespace corvanev1
