// Single-precision values as the program's messages write them.
#pragma once

#include <string>

namespace qel_mlp_e2e {

// The shortest decimal that reads back as the same single: positional with a fractional part
// ("1.0", "-0.0", "0.3125"), in exponent form when the magnitude is below 0.0001 but not zero,
// or at least 1e16 ("2e-5", "1.5e-7", "1e16"); "NaN", "inf" and "-inf" otherwise.
[[nodiscard]] std::string float_text(float value);

}  // namespace qel_mlp_e2e
