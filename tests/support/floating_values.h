// Floating values that a driver meets as parameters and cells, each with the text it travels as: the
// fewest significant digits that read back as the value, bit for bit (in fixed notation every whole
// digit), in the notation of %g at 15 (double) or 8 (float) digits; a float's text is its own, not
// that of the double it widens to. With 15 (or 8) significant digits most of them would travel as
// other values (3.14159265358979, 0.3, 9.00719925474099e+15, REAL '0.010162232').
#pragma once

namespace quarry_test {

struct FloatingValue {
    double d;               // bound as SQL_C_DOUBLE
    const char *doubleText; // its text as DOUBLE and in a character literal
    float f;                // bound as SQL_C_FLOAT
    const char *floatText;  // its text as REAL and in a character literal
};

inline constexpr FloatingValue kFloatingValues[] = {
    {3.141592653589793, "3.141592653589793", 3.1415927f, "3.1415927"},
    {0.1 + 0.2, "0.30000000000000004", 0.3f, "0.3"},
    {1.0 / 3, "0.3333333333333333", 1.0f / 3, "0.33333334"},
    {123456789.12345678, "123456789.12345678", 123456789.0f, "1.2345679e+08"},
    // 2^53 + 1 and 2^24 + 1 round to the integer below: the last that each type holds exactly, not a
    // neighbour of it.
    {9007199254740993.0, "9.007199254740992e+15", 16777217.0f, "16777216"},
    {5e-324, "5e-324", 1e-45f, "1e-45"},
    {2.5e-310, "2.5e-310", 2.5e-40f, "2.5e-40"},
    {1.7976931348623157e308, "1.7976931348623157e+308", 3.4028235e38f, "3.4028235e+38"},
    {-1.7976931348623157e308, "-1.7976931348623157e+308", -3.4028235e38f, "-3.4028235e+38"},
    {-0.0, "-0", -0.0f, "-0"},
    {0.1f, "0.10000000149011612", 0.1f, "0.1"},
    {0.0101622315f, "0.010162231512367725", 0.0101622315f, "0.0101622315"},
    // Fixed notation writes every whole digit: from 2^25 on a float is its exact integer, a digit more
    // than the fewest that read back as it (77551030 is the same float).
    {77551032.0, "77551032", 77551032.0f, "77551032"},
};

} // namespace quarry_test
