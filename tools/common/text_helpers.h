// Numbers and counts as the programs' lines write them, each in one place.
#pragma once

#include <string>

// "%g" of value: "30", "2.5", "1e+06".
std::string shortNumber(double value);

// A length of time as "%g s": "5 s", "0.5 s".
std::string secondsText(double seconds);

// count and the word that goes with it: "1 viewer", "3 viewers".
std::string counted(long long count, const char* one, const char* many);
